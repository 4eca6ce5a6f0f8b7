#include "ssh/connect.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <cstdlib>

#include "base/log.hpp"
#include "base/posix.hpp"
#include "ssh/pipeline.hpp"
#include "ssh/readahead.hpp"
#include "util/format.hpp"
#include "util/uuid.hpp"
#include "util/utf8.hpp"
#include "util/time.hpp"

namespace kavrin {

using ssh::Clock;
using ssh::ConnState;

// ---- Request records ------------------------------------------------------------------------------

namespace {
std::optional<std::string> opt_text(const Json& obj, std::string_view key) {
  const Json* v = json::opt_field(obj, key);
  if (!v) return std::nullopt;
  return json::as_string(*v);
}

std::optional<uint64_t> opt_u64(const Json& obj, std::string_view key) {
  const Json* v = json::opt_field(obj, key);
  if (!v) return std::nullopt;
  return json::as_unsigned(*v, UINT64_MAX, "u64");
}

uint16_t port_of(const Json& obj) {
  return static_cast<uint16_t>(json::as_unsigned(json::field(obj, "port"), 65535, "u16"));
}

// A member that is present must be a sequence; absent means empty, null is refused.
std::vector<Json> list_of(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return {};
  if (!it->is_array()) json::invalid_type(*it, "a sequence");
  return std::vector<Json>(it->begin(), it->end());
}
}  // namespace

Credentials Credentials::from_json(const Json& v) {
  json::expect_object(v, "internally tagged enum Credentials");
  std::string tag = json::as_string(json::field(v, "type"));
  Credentials c;
  if (tag == "password") {
    c.type = Type::Password;
    c.password = json::as_string(json::field(v, "password"));
  } else if (tag == "privateKey") {
    c.type = Type::PrivateKey;
    c.private_key = json::as_string(json::field(v, "privateKey"));
    c.passphrase = opt_text(v, "passphrase");
  } else if (tag == "identityFile") {
    c.type = Type::IdentityFile;
    c.path = json::as_string(json::field(v, "path"));
    c.passphrase = opt_text(v, "passphrase");
  } else if (tag == "agent") {
    c.type = Type::Agent;
  } else {
    throw DecodeError("unknown variant `" + tag +
                      "`, expected one of `password`, `privateKey`, `identityFile`, `agent`");
  }
  return c;
}

JumpHop JumpHop::from_json(const Json& v) {
  json::expect_object(v, "struct JumpHop");
  JumpHop h;
  h.host = json::as_string(json::field(v, "host"));
  h.port = port_of(v);
  h.username = json::as_string(json::field(v, "username"));
  h.credentials = Credentials::from_json(json::field(v, "credentials"));
  return h;
}

ConnectRequest ConnectRequest::from_json(const Json& v) {
  json::expect_object(v, "struct ConnectRequest");
  ConnectRequest r;
  r.host = json::as_string(json::field(v, "host"));
  r.port = port_of(v);
  r.username = json::as_string(json::field(v, "username"));
  r.credentials = Credentials::from_json(json::field(v, "credentials"));
  for (const auto& j : list_of(v, "jumps")) r.jumps.push_back(JumpHop::from_json(j));
  for (const auto& j : list_of(v, "acceptFingerprints")) r.accept_fingerprints.push_back(json::as_string(j));
  r.accept_fingerprint = opt_text(v, "acceptFingerprint");
  r.connect_timeout_seconds = opt_u64(v, "connectTimeoutSeconds");
  r.keepalive_seconds = opt_u64(v, "keepaliveSeconds");
  r.profile_id = opt_text(v, "profileId");
  r.resume_session_id = opt_text(v, "resumeSessionId");
  return r;
}

std::vector<std::string> ConnectRequest::accepted_list() const {
  auto out = accept_fingerprints;
  if (accept_fingerprint && std::find(out.begin(), out.end(), *accept_fingerprint) == out.end())
    out.push_back(*accept_fingerprint);
  return out;
}

bool is_password_prompt(std::string_view prompt) {
  std::string low(prompt);
  for (auto& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return low.find("password") != std::string::npos || low.find("passphrase") != std::string::npos;
}

std::string session_id_for(const ConnectRequest& req) {
  if (req.resume_session_id) {
    auto t = trim(*req.resume_session_id);
    if (!t.empty()) return std::string(t);
  }
  return new_uuid();
}

// ---- Hop steps on the reactor ---------------------------------------------------------------------

namespace {

constexpr std::string_view kTarget = "kavrin_lib::ssh";

struct Hop {
  std::string host;
  uint16_t port;
  std::string username;
  Credentials credentials;
};

std::string timeout_text(uint64_t s) { return format("no response within {}s", s); }

Clock::time_point deadline_after(uint64_t seconds) {
  // A deadline too far away to represent never passes.
  constexpr uint64_t kMax = 100ull * 365 * 24 * 3600;
  return Clock::now() + std::chrono::seconds(std::min(seconds, kMax));
}

template <typename S, typename T>
struct Shared {
  std::shared_ptr<S> s;
  std::optional<T> operator()() { return (*s)(); }
};

struct TimeoutError {
  std::string host;
  uint16_t port;
  uint64_t seconds;
  std::exception_ptr operator()() const {
    return std::make_exception_ptr(CoreError::connect(host, port, timeout_text(seconds)));
  }
};

bool looks_like_io(std::string_view text) {
  for (auto w : {"Socket error", "Connection reset", "Connection refused", "Broken pipe", "closed by remote",
                 "Connection closed", "Socket exception"})
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

// Sets up the libssh session of a hop on a connected descriptor.
struct SetupSession {
  std::shared_ptr<ssh::Chain> chain;
  std::shared_ptr<ConnState> conn;
  Hop hop;
  int fd;
  void operator()() {
    // The hop owns the socket from here on: releasing the chain closes it, however the connect ends.
    conn->own_socket(fd);
    if (chain->hops.empty() || chain->hops.back() != conn) chain->hops.push_back(conn);
    ssh_session s = ssh_new();
    if (!s) throw CoreError::ssh("could not create an SSH session");
    conn->session = s;
    int port = hop.port;
    int verbosity = SSH_LOG_WARNING;
    int one = 1;
    bool no = false;
    uint64_t rekey_bytes = 1ull << 30;
    uint32_t rekey_seconds = 3600;
    socket_t sock = fd;
    ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s, SSH_OPTIONS_HOST, hop.host.c_str());
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, hop.username.c_str());
    ssh_options_set(s, SSH_OPTIONS_NODELAY, &one);
    ssh_options_set(s, SSH_OPTIONS_REKEY_DATA, &rekey_bytes);
    ssh_options_set(s, SSH_OPTIONS_REKEY_TIME, &rekey_seconds);
    // Host keys are ours to check against known_hosts.json; OpenSSH's files are never consulted.
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    ssh_options_set(s, SSH_OPTIONS_FD, &sock);
    ssh_set_blocking(s, 0);
    ssh::readahead::adopt(fd);  // libssh alone reads the socket from here on
  }
};

struct HandshakeStep {
  std::shared_ptr<ssh::Chain> chain;
  std::shared_ptr<ConnState> conn;
  Hop hop;
  bool added = false;
  std::optional<bool> operator()() {
    int rc = ssh_connect(conn->session);
    if (!added) {
      added = true;
      ssh_event_add_session(chain->reactor->event(), conn->session);
    }
    if (rc == SSH_AGAIN) return std::nullopt;
    if (rc == SSH_OK) {
      // libssh turns its socket blocking once connected and then sends its whole output buffer in
      // one call. Behind a jump host that socket is our socket pair, read by this same thread: a
      // blocking send larger than the pair's buffer would wait for ever. Non-blocking, the send
      // takes what fits and libssh sends the rest on the next write-readiness. (A TCP socket stays
      // as libssh wants it: there a send that finds no room at all fails the connection.)
      if (conn->via) {
        int fd = ssh_get_fd(conn->session);
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      }
      return true;
    }
    std::string text = ssh::error_text(conn->session);
    if (looks_like_io(text)) throw CoreError::connect(hop.host, hop.port, text);
    throw CoreError::ssh(text);
  }
};

// Opens the direct-tcpip channel to the next hop and bridges it to a socket pair; answers the end the
// next hop's session uses.
struct ForwardStep {
  std::shared_ptr<ssh::Chain> chain;
  std::shared_ptr<ConnState> via, conn;
  Hop hop;
  ssh_channel ch = nullptr;
  std::optional<int> operator()() {
    if (!via->session || via->dead) fail("the jump host's connection is closed");
    if (!ch) ch = ssh_channel_new(via->session);
    if (!ch) fail(ssh::error_text(via->session));
    int rc = ssh_channel_open_forward(ch, hop.host.c_str(), hop.port, "127.0.0.1", 0);
    if (rc == SSH_AGAIN) return std::nullopt;
    if (rc != SSH_OK) {
      std::string text = ssh::error_text(via->session);
      ssh_channel_free(ch);
      ch = nullptr;
      fail(text);
    }
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
      int err = errno;  // before libssh's free can change it
      ssh_channel_free(ch);
      ch = nullptr;
      posix::throw_errno(err);
    }
    // In the chain now, so that releasing it closes the pair and the channel even if the hop's
    // session is never set up.
    chain->hops.push_back(conn);
    conn->own_socket(sv[1]);
    conn->via = via;
    conn->hop_channel = std::exchange(ch, nullptr);
    conn->pair_fd = sv[0];
    conn->to_fd = ssh_connector_new(via->session);
    if (!conn->to_fd) throw CoreError::ssh(ssh::error_text(via->session));
    ssh_connector_set_in_channel(conn->to_fd, conn->hop_channel, SSH_CONNECTOR_STDINOUT);
    ssh_connector_set_out_fd(conn->to_fd, sv[0]);
    ssh_event_add_connector(chain->reactor->event(), conn->to_fd);
    ssh::start_hop_pump(*conn, chain->reactor->event());
    return sv[1];
  }
  [[noreturn]] void fail(const std::string& why) {
    throw CoreError::connect(hop.host, hop.port, format("jump host could not reach {}:{} ({})", hop.host, hop.port, why));
  }
};

struct KeyFacts {
  std::string fingerprint, key_type;
};

KeyFacts server_key_facts(ssh_session s) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK || !key) throw CoreError::ssh(ssh::error_text(s));
  unsigned char* hash = nullptr;
  size_t len = 0;
  KeyFacts f;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) == 0) {
    char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
    if (fp) {
      f.fingerprint = fp;
      ssh_string_free_char(fp);
    }
    ssh_clean_pubkey_hash(&hash);
  }
  auto t = ssh_key_type(key);
  const char* name = nullptr;
  if (t == SSH_KEYTYPE_ECDSA_P256 || t == SSH_KEYTYPE_ECDSA_P384 || t == SSH_KEYTYPE_ECDSA_P521)
    name = ssh_pki_key_ecdsa_name(key);
  if (!name) name = ssh_key_type_to_char(t);
  f.key_type = name ? name : "unknown";
  ssh_key_free(key);
  if (f.fingerprint.empty()) throw CoreError::ssh("could not compute the server's key fingerprint");
  return f;
}

// The handler's check: a stored matching key passes; a new or changed key passes only when the user
// accepted its fingerprint for this attempt, and is then stored.
struct CheckHostKey {
  std::shared_ptr<ConnState> conn;
  std::shared_ptr<KnownHostStore> known;
  Hop hop;
  std::vector<std::string> accepted;
  void operator()() {
    auto f = server_key_facts(conn->session);
    auto rec = known->get(hop.host, hop.port);
    if (rec && rec->fingerprint == f.fingerprint) return;
    bool ok = std::find(accepted.begin(), accepted.end(), f.fingerprint) != accepted.end();
    if (ok) {
      known->upsert(KnownHostRecord{hop.host, hop.port, f.key_type, f.fingerprint, timefmt::now_rfc3339()});
      return;
    }
    if (rec) throw CoreError::host_key_mismatch(hop.host, hop.port, rec->fingerprint, f.fingerprint, f.key_type);
    throw CoreError::host_key_unknown(hop.host, hop.port, f.fingerprint, f.key_type);
  }
};

// One user-authentication request, repeated while libssh answers SSH_AUTH_AGAIN.
struct AuthCall {
  enum class What { Password, KbdStart, KbdContinue, PublicKey, Agent };
  std::shared_ptr<ConnState> conn;
  What what;
  std::string user, secret;
  std::shared_ptr<ssh_key_struct> key;
  bool agent_as_auth_error = false;
  std::optional<int> operator()() {
    ssh_session s = conn->session;
    if (!s) throw CoreError::ssh("the connection to the server is closed");
    int rc = SSH_AUTH_ERROR;
    switch (what) {
      case What::Password: rc = ssh_userauth_password(s, nullptr, secret.c_str()); break;
      case What::KbdStart: rc = ssh_userauth_kbdint(s, nullptr, ""); break;
      case What::KbdContinue: rc = ssh_userauth_kbdint(s, nullptr, nullptr); break;
      case What::PublicKey: rc = ssh_userauth_publickey(s, nullptr, key.get()); break;
      case What::Agent: rc = ssh_userauth_agent(s, nullptr); break;
    }
    if (rc == SSH_AUTH_AGAIN) return std::nullopt;
    if (rc == SSH_AUTH_ERROR) {
      if (what == What::Agent) throw CoreError::auth(user, ssh::error_text(s));
      throw CoreError::ssh(ssh::error_text(s));
    }
    return rc;
  }
};

struct ReadRound {
  std::shared_ptr<ConnState> conn;
  InteractiveRequest operator()() const {
    ssh_session s = conn->session;
    InteractiveRequest r;
    if (const char* n = ssh_userauth_kbdint_getname(s)) r.name = n;
    if (const char* i = ssh_userauth_kbdint_getinstruction(s)) r.instruction = i;
    int n = ssh_userauth_kbdint_getnprompts(s);
    for (int i = 0; i < n; ++i) {
      char echo = 0;
      const char* p = ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
      r.prompts.push_back({p ? p : "", echo != 0});
    }
    return r;
  }
};

struct SetAnswers {
  std::shared_ptr<ConnState> conn;
  std::vector<std::string> answers;
  void operator()() const {
    ssh_session s = conn->session;
    int n = ssh_userauth_kbdint_getnprompts(s);
    // libssh sends exactly one answer a prompt: missing ones go as empty texts, extra ones are dropped.
    for (int i = 0; i < n; ++i) {
      const std::string& a = static_cast<size_t>(i) < answers.size() ? answers[static_cast<size_t>(i)] : std::string();
      ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), a.c_str());
    }
  }
};

struct RemainingMethods {
  std::shared_ptr<ConnState> conn;
  std::string operator()() const {
    int m = conn->session ? ssh_userauth_list(conn->session, nullptr) : 0;
    static const std::pair<int, const char*> names[] = {
        {SSH_AUTH_METHOD_NONE, "None"},           {SSH_AUTH_METHOD_PASSWORD, "Password"},
        {SSH_AUTH_METHOD_PUBLICKEY, "PublicKey"}, {SSH_AUTH_METHOD_HOSTBASED, "HostBased"},
        {SSH_AUTH_METHOD_INTERACTIVE, "KeyboardInteractive"}, {SSH_AUTH_METHOD_GSSAPI_MIC, "GssapiWithMic"},
    };
    std::string out;
    for (auto& [bit, name] : names) {
      if (!(m & bit)) continue;
      if (!out.empty()) out += ", ";
      out += name;
    }
    return out;
  }
};

struct ReadBanner {
  std::shared_ptr<ConnState> conn;
  std::optional<std::string> operator()() const {
    char* b = conn->session ? ssh_get_issue_banner(conn->session) : nullptr;
    if (!b) return std::nullopt;
    std::string text = b;
    ssh_string_free_char(b);
    return text;
  }
};

struct Establish {
  std::shared_ptr<ConnState> conn;
  uint64_t keepalive;
  void operator()() const {
    conn->established = true;
    conn->keepalive = std::chrono::seconds(std::min<uint64_t>(keepalive, 1u << 30));
    if (keepalive) conn->next_keepalive = Clock::now() + conn->keepalive;
  }
};

struct ReleaseChain {
  std::shared_ptr<ssh::Chain> chain;
  void operator()() const { chain->release_all(true); }
};

struct WatchChain {
  std::shared_ptr<ssh::Chain> chain;
  void operator()() const { ssh::Chain::watch(chain); }
};

// The sign-in requests of this hop go out behind its service request (ssh/pipeline).
struct AllowPipeline {
  std::shared_ptr<ConnState> conn;
  void operator()() const {
    if (conn->session) ssh::pipeline::allow(conn->session);
  }
};

// Opened together as soon as the target has signed us in (libssh opens no channel before): the
// environment probe's channel, and one for whatever opens next (the first command, terminal or SFTP
// client), which then finds its channel confirmed instead of waiting a round trip for it.
struct OpenEarlySessions {
  std::shared_ptr<ConnState> conn;
  void operator()() const {
    for (int i = 0; i < 2; ++i) {
      ssh_channel ch = ssh_channel_new(conn->session);
      if (!ch) return;
      if (ssh_channel_open_session(ch) == SSH_ERROR) {
        ssh_channel_free(ch);
        return;
      }
      conn->early_sessions.push_back(ch);
      ++conn->opening;
    }
  }
};

// KAVRIN_SSH_EARLY_OPENS=0 in the environment: every channel is opened when it is asked for.
bool early_opens_on() {
  static const bool on = [] {
    const char* v = std::getenv("KAVRIN_SSH_EARLY_OPENS");
    return !v || std::string_view(v) != "0";
  }();
  return on;
}

// An early session channel nobody took within this long is closed: it holds one of the server's
// channels per connection (OpenSSH allows 10).
constexpr auto kEarlyChannelLife = std::chrono::seconds(10);

struct ExpireEarly {
  std::weak_ptr<ConnState> conn;
  Clock::time_point until;
  bool operator()(ssh::Reactor::Poller& self) const {
    auto c = conn.lock();
    if (!c || !c->session || c->early_sessions.empty()) return true;
    if (Clock::now() < until) {
      self.wake_at = until;
      return false;
    }
    while (ssh_channel ch = c->take_early_session()) {
      ssh_channel_free(ch);
      --c->opening;
    }
    return true;
  }
};

struct ScheduleExpiry {
  std::shared_ptr<ssh::Reactor> reactor;
  std::shared_ptr<ConnState> conn;
  void operator()() const {
    ssh::Reactor::Poller p;
    p.step = ExpireEarly{conn, Clock::now() + kEarlyChannelLife};
    p.wake_at = Clock::now() + kEarlyChannelLife;
    reactor->add_poller(std::move(p));
  }
};

// ---- Blocking helpers -----------------------------------------------------------------------------

struct AgentProbe {
  // Empty `error` and the identity count, or the failure's hint.
  struct Result {
    std::string error;
    uint32_t count = 0;
  };
  Result operator()() const {
    Result r;
    const char* path = std::getenv("SSH_AUTH_SOCK");
    if (!path || !*path) {
      r.error = "No SSH agent available: SSH_AUTH_SOCK is not set";
      return r;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      r.error = "No SSH agent available: " + os_error_text(std::error_code(errno, std::generic_category()));
      if (fd >= 0) ::close(fd);
      return r;
    }
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const unsigned char req[5] = {0, 0, 0, 1, 11};  // SSH2_AGENTC_REQUEST_IDENTITIES
    unsigned char head[9];
    bool ok = ::write(fd, req, sizeof req) == 5;
    size_t got = 0;
    while (ok && got < sizeof head) {
      auto n = ::read(fd, head + got, sizeof head - got);
      if (n <= 0) ok = false;
      else got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (!ok || head[4] != 12) {  // SSH2_AGENT_IDENTITIES_ANSWER
      r.error = "Agent refused to list identities: the agent did not answer the request";
      return r;
    }
    r.count = (uint32_t(head[5]) << 24) | (uint32_t(head[6]) << 16) | (uint32_t(head[7]) << 8) | head[8];
    return r;
  }
};

struct ReadKeyFile {
  std::string path;
  struct Result {
    int err = 0;  // errno of the failure, 0 on success
    bool not_utf8 = false;
    std::string text;
  };
  Result operator()() const {
    Result r;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      r.err = errno;
      return r;
    }
    char buf[8192];
    for (;;) {
      auto n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        r.err = errno;
        break;
      }
      if (n == 0) break;
      r.text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!r.err && utf8_lossy(r.text) != r.text) r.not_utf8 = true;
    return r;
  }
};

struct ImportKey {
  std::string text;
  std::optional<std::string> passphrase;
  std::shared_ptr<ssh_key_struct> operator()() const {
    ssh_key key = nullptr;
    int rc = ssh_pki_import_privkey_base64(text.c_str(), passphrase ? passphrase->c_str() : nullptr, nullptr,
                                           nullptr, &key);
    if (rc != SSH_OK || !key) return nullptr;
    return std::shared_ptr<ssh_key_struct>(key, ssh_key_free);
  }
};

// ---- Authentication -------------------------------------------------------------------------------

struct HopContext {
  std::shared_ptr<ssh::Chain> chain;
  std::shared_ptr<ConnState> conn;
  Hop hop;
  uint64_t timeout_s;
  InteractivePrompter prompter;

  ssh::Reactor& r() const { return *chain->reactor; }
  // Every network round of authentication is bounded: a server that goes silent fails the connect.
  // gcc12-coro: not a coroutine, so the step is built outside any co_await.
  Task<int> call(AuthCall c) const {
    Shared<AuthCall, int> step{std::make_shared<AuthCall>(std::move(c))};
    return r().until<int>(std::move(step), deadline_after(timeout_s), TimeoutError{hop.host, hop.port, timeout_s});
  }
};

Task<int> authenticate_key(const HopContext& h, std::string text, std::optional<std::string> passphrase) {
  bool had_passphrase = passphrase.has_value();
  ImportKey import{std::move(text), std::move(passphrase)};
  auto key = co_await Runtime::get().run_blocking(std::move(import));
  if (!key)
    throw CoreError::key(had_passphrase ? "could not decode the private key, or the passphrase is wrong"
                                        : "could not decode the private key (an encrypted key needs its passphrase)");
  // libssh picks rsa-sha2-512 or -256 from the server's server-sig-algs for RSA keys, which come
  // after the key exchange: only other keys sign without waiting for them.
  if (ssh::pipeline::signs_without_server_algorithms(key.get())) {
    AllowPipeline allow{h.conn};
    co_await h.r().run(std::move(allow));
  }
  AuthCall call{h.conn, AuthCall::What::PublicKey, h.hop.username, {}, key};
  co_return co_await h.call(std::move(call));
}

Task<int> authenticate_agent(const HopContext& h) {
  AgentProbe ask;
  auto probe = co_await Runtime::get().run_blocking(ask);
  if (!probe.error.empty()) throw CoreError::auth(h.hop.username, probe.error);
  if (probe.count == 0)
    throw CoreError::auth(h.hop.username, "The SSH agent holds no usable identities. Run `ssh-add` first.");
  AuthCall call{h.conn, AuthCall::What::Agent, h.hop.username, {}, nullptr};
  co_return co_await h.call(std::move(call));
}

Task<int> authenticate_password(const HopContext& h, const std::string& password) {
  AllowPipeline allow{h.conn};
  co_await h.r().run(std::move(allow));
  AuthCall pw{h.conn, AuthCall::What::Password, h.hop.username, password, nullptr};
  int rc = co_await h.call(std::move(pw));
  if (rc == SSH_AUTH_SUCCESS) co_return rc;
  AuthCall start{h.conn, AuthCall::What::KbdStart, h.hop.username, {}, nullptr};
  rc = co_await h.call(std::move(start));
  int rounds = 0;
  bool password_used = false;
  while (rc == SSH_AUTH_INFO) {
    if (++rounds > 6) throw CoreError::auth(h.hop.username, "The server kept asking for more answers.");
    ReadRound read{h.conn};
    auto round = co_await h.r().run(std::move(read));
    std::vector<std::string> answers;
    if (round.prompts.empty()) {
    } else if (round.prompts.size() == 1 && !password_used && is_password_prompt(round.prompts[0].prompt)) {
      answers.push_back(password);
      password_used = true;
    } else {
      round.host = h.hop.host;
      round.port = h.hop.port;
      round.username = h.hop.username;
      answers = co_await h.prompter(std::move(round));
    }
    SetAnswers set{h.conn, std::move(answers)};
    co_await h.r().run(std::move(set));
    AuthCall more{h.conn, AuthCall::What::KbdContinue, h.hop.username, {}, nullptr};
    rc = co_await h.call(std::move(more));
  }
  co_return rc;
}

Task<int> authenticate_identity_file(const HopContext& h, const std::string& path,
                                     std::optional<std::string> passphrase) {
  ReadKeyFile read{path};
  auto file = co_await Runtime::get().run_blocking(std::move(read));
  if (file.err == ENOENT) {
    std::optional<int> rc;
    try {
      rc = co_await authenticate_agent(h);
    } catch (const CoreError&) {
    }
    if (!rc)
      throw CoreError::key(
          format("Identity file {} is missing, and the SSH agent held no key this server accepted.", path));
    co_return *rc;
  }
  if (file.err)
    throw CoreError::key(
        format("Could not read identity file {}: {}", path, os_error_text(std::error_code(file.err, std::generic_category()))));
  if (file.not_utf8) throw CoreError::key(format("Could not read identity file {}: stream did not contain valid UTF-8", path));
  co_return co_await authenticate_key(h, std::move(file.text), std::move(passphrase));
}

Task<void> authenticate_hop(const HopContext& h) {
  const auto& c = h.hop.credentials;
  int rc = SSH_AUTH_DENIED;
  switch (c.type) {
    case Credentials::Type::Password: rc = co_await authenticate_password(h, c.password); break;
    case Credentials::Type::PrivateKey: rc = co_await authenticate_key(h, c.private_key, c.passphrase); break;
    case Credentials::Type::IdentityFile: rc = co_await authenticate_identity_file(h, c.path, c.passphrase); break;
    case Credentials::Type::Agent: rc = co_await authenticate_agent(h); break;
  }
  if (rc == SSH_AUTH_SUCCESS) co_return;
  RemainingMethods list{h.conn};
  auto methods = co_await h.r().run(std::move(list));
  throw CoreError::auth(h.hop.username, "Server still offers: " + methods);
}

// ---- TCP ------------------------------------------------------------------------------------------

// Closes the connect attempt when the deadline passes first. Shared state: the handler may run
// after the waiting task has moved on.
struct ConnectTimeout {
  std::shared_ptr<asio::ip::tcp::socket> sock;
  std::shared_ptr<bool> fired;
  void operator()(const asio::error_code& ec) const {
    if (ec) return;
    *fired = true;
    asio::error_code ignored;
    sock->cancel(ignored);
  }
};

Task<int> tcp_connect(const Hop& hop, Clock::time_point deadline, uint64_t timeout_s) {
  auto ex = co_await asio::this_coro::executor;
  if (Clock::now() >= deadline) throw CoreError::connect(hop.host, hop.port, timeout_text(timeout_s));
  std::vector<asio::ip::tcp::endpoint> eps;
  asio::error_code ec;
  auto addr = asio::ip::make_address(hop.host, ec);
  if (!ec) {
    eps.emplace_back(addr, hop.port);
  } else {
    asio::ip::tcp::resolver res(ex);
    auto [rec, results] =
        co_await res.async_resolve(hop.host, std::to_string(hop.port), asio::experimental::as_tuple(asio::use_awaitable));
    if (rec) throw CoreError::connect(hop.host, hop.port, os_error_text(rec));
    for (auto& e : results) eps.push_back(e.endpoint());
  }
  auto sock = std::make_shared<asio::ip::tcp::socket>(ex);
  auto fired = std::make_shared<bool>(false);
  asio::steady_timer timer(ex);
  timer.expires_at(deadline);
  timer.async_wait(ConnectTimeout{sock, fired});
  auto [cec, ep] = co_await asio::async_connect(*sock, eps, asio::experimental::as_tuple(asio::use_awaitable));
  timer.cancel();
  if (*fired) throw CoreError::connect(hop.host, hop.port, timeout_text(timeout_s));
  if (cec) throw CoreError::connect(hop.host, hop.port, os_error_text(cec));
  sock->set_option(asio::ip::tcp::no_delay(true), ec);
  // Close-on-exec from the start: a child started meanwhile (a local shell) must not keep the
  // connection open.
  int fd = ::fcntl(sock->native_handle(), F_DUPFD_CLOEXEC, 0);
  int dup_errno = errno;
  // Taken out of the runtime's epoll set before it is closed. epoll forgets a socket only once its
  // last descriptor is closed, and asio's close leaves that to the close: the copy libssh reads kept
  // the registration, and every packet that arrived woke a worker thread for nothing.
  int original = sock->release(ec);
  if (original >= 0) ::close(original);
  if (fd < 0) posix::throw_errno(dup_errno);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  co_return fd;
}

}  // namespace

// ---- The chain ------------------------------------------------------------------------------------

Task<std::shared_ptr<SshSession>> connect_chain(ConnectRequest req, std::shared_ptr<KnownHostStore> known,
                                                InteractivePrompter prompter) {
  uint64_t timeout_s = req.connect_timeout_seconds.value_or(15);
  uint64_t keepalive_s = req.keepalive_seconds.value_or(30);
  auto accepted = req.accepted_list();
  std::vector<Hop> hops;
  for (auto& j : req.jumps) hops.push_back(Hop{j.host, j.port, j.username, j.credentials});
  hops.push_back(Hop{req.host, req.port, req.username, req.credentials});

  auto chain = std::make_shared<ssh::Chain>();
  chain->reactor = ssh::Reactor::create();
  chain->signal = std::make_shared<DisconnectSignal>();
  auto& reactor = *chain->reactor;
  WatchChain watch{chain};
  co_await reactor.run(std::move(watch));

  std::exception_ptr failure;
  std::optional<std::string> banner;
  try {
    for (size_t i = 0; i < hops.size(); ++i) {
      const Hop& hop = hops[i];
      auto conn = std::make_shared<ConnState>();
      int fd;
      // The first hop's deadline covers TCP and the handshake; a later hop's channel open gets its
      // own bound, and its handshake a fresh one.
      auto deadline = deadline_after(timeout_s);
      if (i == 0) {
        fd = co_await tcp_connect(hop, deadline, timeout_s);
      } else {
        Shared<ForwardStep, int> step{std::make_shared<ForwardStep>(ForwardStep{chain, chain->hops.back(), conn, hop})};
        TimeoutError late{hop.host, hop.port, timeout_s};
        fd = co_await reactor.until<int>(std::move(step), deadline, std::move(late));
        deadline = deadline_after(timeout_s);
      }
      // Every argument below is a named object: see HopContext::call.
      SetupSession setup{chain, conn, hop, fd};
      co_await reactor.run(std::move(setup));
      Shared<HandshakeStep, bool> shake{std::make_shared<HandshakeStep>(HandshakeStep{chain, conn, hop})};
      TimeoutError late{hop.host, hop.port, timeout_s};
      co_await reactor.until<bool>(std::move(shake), deadline, std::move(late));
      CheckHostKey check{conn, known, hop, accepted};
      co_await reactor.run(std::move(check));
      HopContext ctx{chain, conn, hop, timeout_s, prompter};
      co_await authenticate_hop(ctx);
      if (i + 1 == hops.size() && early_opens_on()) {
        OpenEarlySessions open{conn};
        co_await reactor.run(std::move(open));
      }
      Establish up{conn, keepalive_s};
      co_await reactor.run(std::move(up));
    }
    ReadBanner read{chain->hops.back()};
    banner = co_await reactor.run(std::move(read));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      ReleaseChain release{chain};
      co_await reactor.run(std::move(release));
    } catch (const CoreError&) {
    }
    chain->reactor->stop();
    std::rethrow_exception(failure);
  }

  SessionInfo info;
  info.id = session_id_for(req);
  info.profile_id = req.profile_id;
  info.host = req.host;
  info.port = req.port;
  info.username = req.username;
  info.banner = banner;
  info.connected_at = timefmt::now_rfc3339();
  info.jump_count = req.jumps.size();
  auto session = std::make_shared<SshSession>(std::move(info), chain, std::make_shared<RemoteForwardTable>());
  // The probe gets the connect deadline too: a server that never answers it leaves the environment
  // empty instead of holding the connect.
  co_await session->probe_environment(std::chrono::seconds(std::min<uint64_t>(timeout_s, 1u << 30)));
  ScheduleExpiry expiry{chain->reactor, chain->hops.back()};
  co_await reactor.run(std::move(expiry));
  co_return session;
}

}  // namespace kavrin
