/*
 * Runs commands, channels and port forwards over a chain of SSH connections, handing the libssh
 * work to the chain's reactor. A caller is a coroutine that gives the reactor a step object, which
 * is called again until it returns a value or throws; an empty optional means "not yet". A hook
 * run on the reactor's turns notices a dead hop, marks the hops behind it dead too and fires the
 * disconnect signal. Closing goes in a fixed order: attachments, libssh objects, the signal, and
 * last the reactor.
 */
#include "ssh/session.hpp"

#include "base/call_bound.hpp"

#include <libssh/server.h>  // ssh_send_keepalive is declared here, for clients too

#include <asio/experimental/as_tuple.hpp>
#include <charconv>
#include <csignal>

#include "base/log.hpp"
#include "util/utf8.hpp"
#include "util/format.hpp"

namespace kavrin {

static constexpr std::string_view kTarget = "kavrin_lib::ssh";

// ---- Records --------------------------------------------------------------------------------------

Json RemoteEnvironment::to_json() const {
  Json j = Json::object();
  j["hostname"] = hostname;
  j["os"] = os;
  j["kernel"] = kernel;
  j["homeDir"] = home_dir;
  j["shell"] = shell;
  j["cpuCores"] = cpu_cores;
  return j;
}

Json SessionSnapshot::to_json() const {
  Json j = Json::object();
  j["id"] = info.id;
  j["profileId"] = info.profile_id ? Json(*info.profile_id) : Json(nullptr);
  j["host"] = info.host;
  j["port"] = info.port;
  j["username"] = info.username;
  j["banner"] = info.banner ? Json(*info.banner) : Json(nullptr);
  j["connectedAt"] = info.connected_at;
  j["jumpCount"] = info.jump_count;
  j["environment"] = environment.to_json();
  return j;
}

Json ExecOutput::to_json() const {
  Json j = Json::object();
  j["stdout"] = stdout_text;
  j["stderr"] = stderr_text;
  j["exitCode"] = exit_code;
  return j;
}

// The newline is put in only when both texts have something left after trimming: "ok\n" and
// "warn\n" give "ok\nwarn", while an empty side adds nothing.
std::string join_command_output(std::string_view out, std::string_view err) {
  auto o = trim(out), e = trim(err);
  if (o.empty()) return std::string(e);
  if (e.empty()) return std::string(o);
  return std::string(o) + "\n" + std::string(e);
}

namespace {
// The views point into `text`, which must outlive them. Blank lines are kept, since
// parse_environment goes by position, but a final newline adds no line: "a\r\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    auto line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Accepts digits with at most one leading plus, so "+8" is 8, while "", "-1" and "8x" give
// nothing. The digit check lets 4294967296 through, and from_chars then reports it as out of
// range.
std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

// Fields are taken by line number, in the order kEnvironmentScript prints them. Output that was
// cut short leaves the remaining texts empty, and a missing or unreadable processor count becomes
// 1.
RemoteEnvironment parse_environment(std::string_view out) {
  auto lines = split_lines(out);
  auto at = [&](size_t i) { return i < lines.size() ? std::string(trim(lines[i])) : std::string(); };
  RemoteEnvironment env;
  env.home_dir = at(0);
  env.shell = at(1);
  env.hostname = at(2);
  env.kernel = at(3);
  env.os = at(4);
  env.cpu_cores = parse_u32(at(5)).value_or(1);
  return env;
}

// Follows the shell convention of 128 plus the signal number: "KILL" and "SIGKILL" both give 137
// where SIGKILL is 9. The prefix is cut because SSH sends signal names without it.
int32_t signal_exit_code(std::string_view name) {
  static const std::pair<std::string_view, int> table[] = {
      {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"ILL", SIGILL},   {"TRAP", SIGTRAP},
      {"ABRT", SIGABRT}, {"BUS", SIGBUS},   {"FPE", SIGFPE},   {"KILL", SIGKILL}, {"USR1", SIGUSR1},
      {"SEGV", SIGSEGV}, {"USR2", SIGUSR2}, {"PIPE", SIGPIPE}, {"ALRM", SIGALRM}, {"TERM", SIGTERM},
  };
  if (name.starts_with("SIG")) name.remove_prefix(3);
  for (auto& [n, v] : table)
    if (n == name) return 128 + v;
  return 128 + SIGTERM;  // an unnamed signal still must not look like success
}

// ---- DisconnectSignal -----------------------------------------------------------------------------

void DisconnectSignal::fire() {
  {
    std::lock_guard lk(mu_);
    // Whichever of fire() and close() comes first decides the outcome for good; the later one
    // changes nothing and wakes nobody.
    if (fired_ || closed_) return;
    fired_ = true;
  }
  // Waiters are woken after the mutex is released, as each of them takes it again to read the
  // flags.
  notify_.notify_waiters();
}

void DisconnectSignal::close() {
  {
    std::lock_guard lk(mu_);
    if (fired_ || closed_) return;
    closed_ = true;
  }
  notify_.notify_waiters();
}

// Answers true for a lost connection and false for a deliberate close. The outcome stays set, so a
// call made after the event returns without waiting.
Task<bool> DisconnectSignal::wait() {
  for (;;) {
    // The ticket is taken before the flags are read, so a notification that falls between the
    // check and the wait is not missed.
    auto t = notify_.ticket();
    {
      std::lock_guard lk(mu_);
      if (fired_) co_return true;
      if (closed_) co_return false;
    }
    co_await notify_.wait(t);
  }
}

// ---- Chain ----------------------------------------------------------------------------------------

namespace ssh {

void Chain::watch(const std::shared_ptr<Chain>& chain) {
  // The chain holds the reactor and the reactor holds this hook, so a strong reference here would
  // keep both alive for ever.
  std::weak_ptr<Chain> weak = chain;
  chain->reactor->add_turn_hook([weak](Clock::time_point now) {
    auto c = weak.lock();
    if (!c || c->ended) return;
    bool behind_dead = false;
    for (auto& h : c->hops) {
      if (h->session) flush_channels(*h);
      // An open refused while channels were held sets this flag, and the cap becomes the number
      // open now: refused with 10 open, the cap is 10. It is at least 1, because the last channel
      // may have closed meanwhile and a cap of 0 means no cap to OpenStep.
      if (h->cap_dirty) {
        h->cap_dirty = false;
        h->channel_cap = std::max(1u, h->open_count);
      }
      // A hop still connecting or signing in is not judged here; its session may not report itself
      // connected yet.
      if (!h->established) continue;
      bool dead = behind_dead || !h->session || !ssh_is_connected(h->session) ||
                  (ssh_get_status(h->session) & (SSH_CLOSED | SSH_CLOSED_ERROR));
      // A later hop's traffic runs through a channel of the one before it, so the end of that
      // channel ends this hop even while libssh still calls its session connected.
      if (h->hop_channel && (ssh_channel_is_closed(h->hop_channel) || ssh_channel_is_eof(h->hop_channel))) dead = true;
      // The change to dead is handled once, so the hop's channels are told of the loss a single
      // time. Hops are walked from the first to the target, which lets behind_dead carry the loss
      // outward within the same turn.
      if (dead && !h->dead) {
        c->lost.store(true);
        h->dead = true;
        lose_channels(*h);
      }
      if (h->dead) {
        behind_dead = true;
        continue;
      }
      if (h->keepalive.count() > 0) {
        // A due keep-alive is put off, not skipped, while a global request awaits its reply,
        // because libssh could not tell the two replies apart. next_keepalive stays in the past
        // until then, so it goes out on a later turn.
        if (now >= h->next_keepalive && !h->global_busy) {
          ssh_send_keepalive(h->session);
          h->keepalive_sent = now;
          h->next_keepalive = now + h->keepalive;
        }
        c->reactor->wake_at(h->next_keepalive);
      }
    }
    // Whatever ended the chain (the target itself, or a hop it runs through), the session is over.
    if (!c->hops.empty() && c->hops.back()->dead) {
      // Set before the signal fires; from the next turn on the hook returns at its first check and
      // leaves the hops alone.
      c->ended = true;
      if (c->signal) c->signal->fire();
    }
  });
}

void Chain::release_all(bool send_disconnect) {
  // Keeps the watch hook away from the hops released below, and keeps a deliberate end from being
  // announced as a lost connection.
  ended = true;
  // Goes from the target back to the first hop, since each later connection needs the earlier ones
  // to carry its disconnect message.
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    auto& h = *it;
    if (send_disconnect && h->session && !h->dead && ssh_is_connected(h->session)) ssh_disconnect(h->session);
    h->release(reactor->event());
  }
}

}  // namespace ssh

// ---- SshSession -----------------------------------------------------------------------------------

// ---- Remote forwards ------------------------------------------------------------------------------

bool RemoteForwardTable::insert(const Key& key, const void* owner, Receiver receive) {
  // A key already taken keeps its entry and owner, and the caller gets false.
  std::lock_guard lk(lock_);
  return entries_.emplace(key, Entry{owner, std::move(receive)}).second;
}

void RemoteForwardTable::remove(const Key& key, const void* owner) {
  std::lock_guard lk(lock_);
  auto it = entries_.find(key);
  // The owner is compared so that a tunnel that ends late cannot remove an entry another tunnel
  // has since registered under the same key.
  if (it != entries_.end() && it->second.owner == owner) entries_.erase(it);
}

RemoteForwardTable::Receiver RemoteForwardTable::route(const std::string& address, uint32_t port) {
  std::lock_guard lk(lock_);
  auto it = entries_.find(Key{address, port});
  // An exact port wins; an entry under port 0 then takes any port of that address. With entries
  // for 8080 and 0, a connection to 8080 goes to the first and one to 9000 to the second.
  if (it == entries_.end()) it = entries_.find(Key{address, 0});
  if (it == entries_.end()) return {};
  // The receiver is returned as a copy, so the caller runs it after the lock is released and it
  // may itself use the table.
  return it->second.receive;
}

namespace {
// The target's message hook: a forwarded-tcpip channel the server opens goes to the tunnel that
// asked for its address and port; any other is refused.
struct RouteForwarded {
  // This object is stored in the connection's own on_message, so a strong reference to the
  // connection would make it own itself.
  std::weak_ptr<RemoteForwardTable> table;
  std::weak_ptr<ssh::ConnState> conn;
  std::weak_ptr<ssh::Reactor> reactor;
  bool operator()(ssh_message msg) const {
    if (ssh_message_type(msg) != SSH_REQUEST_CHANNEL_OPEN || ssh_message_subtype(msg) != SSH_CHANNEL_FORWARDED_TCPIP)
      return false;
    auto t = table.lock();
    auto c = conn.lock();
    auto r = reactor.lock();
    if (!t || !c || !r) return false;
    // Null becomes an empty text, as building a std::string from a null pointer is undefined.
    auto text = [](const char* p) { return std::string(p ? p : ""); };
    ForwardedConnection fc;
    fc.connected_address = text(ssh_message_channel_request_open_destination(msg));
    fc.connected_port = static_cast<uint32_t>(ssh_message_channel_request_open_destination_port(msg));
    fc.originator_address = text(ssh_message_channel_request_open_originator(msg));
    fc.originator_port = static_cast<uint32_t>(ssh_message_channel_request_open_originator_port(msg));
    // The receiver is looked up before the open is accepted, so a connection nobody asked for
    // never becomes a channel.
    auto receive = t->route(fc.connected_address, fc.connected_port);
    if (!receive) return false;
    ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg);
    if (!ch) return true;  // the confirmation could not be sent; the connection is failing
    fc.channel = ssh::Channel::adopt(r, c, ch, false);
    receive(std::move(fc));
    return true;
  }
};

struct InstallRouter {
  std::shared_ptr<ssh::ConnState> conn;
  RouteForwarded route;
  void operator()() const {
    // The handler is in place before the hook that leads to it is installed.
    conn->on_message = route;
    ssh::install_message_hook(*conn);
  }
};
}  // namespace

SshSession::SshSession(SessionInfo info, std::shared_ptr<ssh::Chain> chain, std::shared_ptr<RemoteForwardTable> fwd)
    : info_(std::move(info)), chain_(std::move(chain)), remote_forwards_(std::move(fwd)), attachments_(info_.id),
      disconnect_rx_(chain_->signal) {
  // Needs a chain with at least one hop; the last one is the target. The router is posted rather
  // than installed here, which leaves the connection's state to the reactor thread.
  auto conn = chain_->hops.back();
  chain_->reactor->post(InstallRouter{conn, RouteForwarded{remote_forwards_, conn, chain_->reactor}});
}

std::shared_ptr<DisconnectSignal> SshSession::take_disconnect_signal() {
  std::lock_guard lk(disconnect_mu_);
  // The first caller takes the signal and later ones get null, so one watcher at most acts on the
  // disconnect.
  return std::exchange(disconnect_rx_, nullptr);
}

SshSession::~SshSession() {
  // A session dropped without close() (a failed connect) still frees its libssh objects on the
  // reactor thread before the reactor stops.
  if (!closed_.exchange(true)) {
    // The posted job holds its own reference to the chain, because the session may be gone by the
    // time it runs.
    auto chain = chain_;
    chain->reactor->post([chain] { chain->release_all(true); });
    chain->reactor->stop();
  }
}

namespace {
// A channel being opened: counted among the connection's opens in flight until it is open or
// dropped.
struct PendingChannel {
  std::shared_ptr<ssh::ConnState> conn;
  ssh_channel pending = nullptr;
  // Gives back the place counted in conn->opening exactly once, as a second call finds no channel.
  // With the session already freed the handle is only forgotten, since libssh frees a session's
  // channels along with it.
  void drop() {
    if (pending) {
      if (conn->session) ssh_channel_free(pending);
      pending = nullptr;
      --conn->opening;
    }
  }
};

// Copies of a step share one state: the poller's std::function may copy it.
template <typename Step, typename R>
struct SharedStep {
  // Separate copies of the state would each open a channel of their own or give back a count
  // twice.
  std::shared_ptr<Step> s;
  std::optional<R> operator()() { return (*s)(); }
};

struct OpenStep : PendingChannel {
  std::shared_ptr<ssh::Reactor> reactor;
  bool retried = false;
  bool from_early = false;
  bool wait_for_slot = true;
  ssh::Clock::time_point retry_at{};

  std::optional<std::shared_ptr<ssh::Channel>> operator()() {
    // Tested on every call, as the connection can die while the step waits for its turn, for a
    // free slot or for the server's answer.
    if (!conn->session || conn->dead) {
      drop();
      throw CoreError::ssh("the connection to the server is closed");
    }
    if (!pending && (pending = conn->take_early_session())) {
      from_early = true;  // sent behind the sign-in, counted in conn->opening since
    } else if (!pending) {
      auto now = ssh::Clock::now();
      // The initial retry_at is the clock's epoch, so a first attempt passes straight through;
      // only a refusal sets a real delay.
      if (now < retry_at) {
        reactor->wake_at(retry_at);
        return std::nullopt;
      }
      // A server that refused us at this many channels gets no more until one of ours closes.
      if (conn->channel_cap && conn->open_count >= conn->channel_cap) {
        if (!wait_for_slot) throw CoreError::ssh("the server allows no more channels on this connection");
        return std::nullopt;
      }
      // Too many opens are already in flight: nothing has been created or counted yet, so the step
      // just comes back on a later turn.
      if (conn->opening >= ssh::ConnState::kMaxOpening) return std::nullopt;
      pending = ssh_channel_new(conn->session);
      if (!pending) throw CoreError::ssh(ssh::error_text(conn->session));
      ++conn->opening;
    }
    // Called again with the same channel until libssh stops answering SSH_AGAIN; the first call
    // sends the request and the later ones look for the reply.
    int rc = ssh_channel_open_session(pending);
    if (rc == SSH_AGAIN) return std::nullopt;
    if (rc == SSH_OK) {
      auto ch = ssh::Channel::adopt(reactor, conn, pending);
      // The wrapper owns the channel now; leaving the pointer set would let a later drop() free it
      // a second time.
      pending = nullptr;
      --conn->opening;
      return ch;
    }
    // The flag is cleared as it is read, so a refusal of the fresh channel is taken at its word.
    if (std::exchange(from_early, false)) {
      // The open sent ahead was refused: a fresh one decides, as if none had been sent.
      drop();
      return std::nullopt;
    }
    std::string text = ssh::error_text(conn->session);
    // A refusal is known by libssh's error code or by its message text. Any other failure, such as
    // a broken connection, is thrown at once without a retry.
    bool refused = ssh_get_error_code(conn->session) == SSH_REQUEST_DENIED ||
                   text.find("Channel opening failure") != std::string::npos;
    drop();
    if (!refused) throw CoreError::ssh(text);
    if (conn->open_count > 0) {
      // Refused while we hold channels of our own: the server's per-connection limit. Wait for one
      // of ours to close instead of failing.
      conn->cap_dirty = true;
      // A caller that does not wait falls through to the single retry. Refused with 10 channels
      // open, the cap becomes 10; if none has closed after 150 ms, the retry stops at the cap
      // check above and throws.
      if (wait_for_slot) return std::nullopt;
    }
    if (!retried) {
      retried = true;
      retry_at = ssh::Clock::now() + std::chrono::milliseconds(150);
      reactor->wake_at(retry_at);
      return std::nullopt;
    }
    throw CoreError::ssh(text);
  }
};

struct ExecRequest {
  std::string command;
  int operator()(ssh_channel c) const { return ssh_channel_request_exec(c, command.c_str()); }
};

// Interrupts the channel's reader when the job is cancelled; ends with the job or with the channel.
Task<void> watch_cancel(JobControl* job, std::weak_ptr<ssh::Channel> weak) {
  co_await job->cancelled();
  if (auto ch = weak.lock()) ch->interrupt();
}

// Sleeps until the deadline even when the command ends sooner; the weak pointer is then empty and
// nothing happens. Interrupting only wakes the reader, and exec_with works out why.
Task<void> watch_deadline(std::chrono::steady_clock::time_point deadline, std::weak_ptr<ssh::Channel> weak) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_at(deadline);
  // as_tuple hands a timer error back as a value, so it is not thrown out of this detached task.
  co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (auto ch = weak.lock()) ch->interrupt();
}
}  // namespace

// With wait_for_slot false, a connection at its channel limit fails the call instead of holding it
// until one of our channels closes.
Task<std::shared_ptr<ssh::Channel>> SshSession::open_channel(bool wait_for_slot) {
  auto step = std::make_shared<OpenStep>();
  step->reactor = chain_->reactor;
  step->conn = target();
  step->wait_for_slot = wait_for_slot;
  SharedStep<OpenStep, std::shared_ptr<ssh::Channel>> shared{step};
  co_return co_await chain_->reactor->until<std::shared_ptr<ssh::Channel>>(std::move(shared));
}

namespace {
// A direct-tcpip channel is wrapped before its open is sent: a target that speaks at once and
// leaves has its data, EOF and close in the same read as the server's confirmation, and libssh hands
// those only to callbacks already installed (it would keep the data and drop the EOF and close).
struct DirectStep {
  std::shared_ptr<ssh::Reactor> reactor;
  std::shared_ptr<ssh::ConnState> conn;
  std::shared_ptr<ssh::Channel> channel;  // counted in conn->opening while set
  std::string host, originator;
  uint32_t port = 0, originator_port = 0;

  std::optional<std::shared_ptr<ssh::Channel>> operator()() {
    // A wrapper whose raw handle is null has lost its libssh channel, so the open cannot go on.
    // Unlike OpenStep, this step neither looks at the channel cap nor retries a refusal.
    if (!conn->session || conn->dead || (channel && !channel->raw())) {
      done();
      throw CoreError::ssh("the connection to the server is closed");
    }
    if (!channel) {
      if (conn->opening >= ssh::ConnState::kMaxOpening) return std::nullopt;
      ssh_channel pending = ssh_channel_new(conn->session);
      if (!pending) throw CoreError::ssh(ssh::error_text(conn->session));
      ++conn->opening;
      channel = ssh::Channel::adopt(reactor, conn, pending, false);
    }
    int rc = ssh_channel_open_forward(channel->raw(), host.c_str(), static_cast<int>(port), originator.c_str(),
                                      static_cast<int>(originator_port));
    if (rc == SSH_AGAIN) return std::nullopt;
    // The place in conn->opening is given back for success and failure alike, before the result is
    // looked at.
    auto ch = done();
    if (rc == SSH_OK) return ch;
    throw CoreError::ssh(ssh::error_text(conn->session));  // dropping `ch` frees the channel
  }
  std::shared_ptr<ssh::Channel> done() {
    if (channel) --conn->opening;
    // Moving out leaves `channel` null, so a repeated call does not lower the count again.
    return std::move(channel);
  }
};

// One global request with want-reply. It starts only when no other global request (ours or a
// keep-alive) awaits its reply, since libssh would take that reply for ours.
struct GlobalRequestStep {
  std::shared_ptr<ssh::Reactor> reactor;
  std::shared_ptr<ssh::ConnState> conn;
  std::string address;
  uint32_t port = 0;
  bool cancel = false;
  bool started = false;

  std::optional<uint32_t> operator()() {
    if (!conn->session || conn->dead) {
      finish();
      throw CoreError::ssh("the connection to the server is closed");
    }
    if (!started) {
      auto now = ssh::Clock::now();
      // Global requests on one connection go one after another; a step that finds the flag set
      // waits without having changed anything.
      if (conn->global_busy) return std::nullopt;
      if (conn->keepalive_in_flight(now)) {
        // Asks to be run again three seconds after the last keep-alive went out: one sent at 10 s
        // brings this step back at 13 s.
        reactor->wake_at(conn->keepalive_sent + std::chrono::seconds(3));
        return std::nullopt;
      }
      conn->global_busy = true;
      started = true;
      // Only a listen on port 0 must read the chosen port out of the reply, so only that request
      // turns the eager mode on.
      if (!cancel && port == 0) reactor->set_eager(true);
    }
    int bound = -1;
    int rc = cancel ? ssh_channel_cancel_forward(conn->session, address.c_str(), static_cast<int>(port))
                    : ssh_channel_listen_forward(conn->session, address.c_str(), static_cast<int>(port), &bound);
    if (rc == SSH_AGAIN) return std::nullopt;
    finish();
    // A port asked for by number is returned unchanged; for port 0 the answer is what the server
    // bound, for example 40123. The -1 that bound starts with never leaves as a huge unsigned
    // number.
    if (rc == SSH_OK) return port != 0 ? port : static_cast<uint32_t>(std::max(bound, 0));
    // libssh reads the reported port from the last packet it received; when that was another one
    // (traffic right behind the reply) it fails the call after the server accepted.
    if (!cancel && port == 0 && bound == 0)
      throw CoreError::ssh("the server accepted the forward but its port could not be read");
    throw CoreError::ssh(ssh::error_text(conn->session));
  }
  void finish() {
    // A step that never started must not clear global_busy, which then belongs to another request.
    if (started) {
      conn->global_busy = false;
      reactor->set_eager(false);
    }
    started = false;
  }
};

}  // namespace

Task<std::shared_ptr<ssh::Channel>> SshSession::open_direct_tcpip(std::string host, uint32_t port,
                                                                  std::string originator, uint32_t originator_port) {
  auto step = std::make_shared<DirectStep>();
  step->reactor = chain_->reactor;
  step->conn = target();
  step->host = std::move(host);
  step->port = port;
  step->originator = std::move(originator);
  step->originator_port = originator_port;
  SharedStep<DirectStep, std::shared_ptr<ssh::Channel>> shared{step};
  co_return co_await chain_->reactor->until<std::shared_ptr<ssh::Channel>>(std::move(shared));
}

Task<uint32_t> SshSession::listen_forward(std::string address, uint32_t port) {
  auto step = std::make_shared<GlobalRequestStep>();
  step->reactor = chain_->reactor;
  step->conn = target();
  step->address = std::move(address);
  step->port = port;
  SharedStep<GlobalRequestStep, uint32_t> shared{step};
  co_return co_await chain_->reactor->until<uint32_t>(std::move(shared));
}

// The port and address must be those the forward was requested with. The number the shared step
// returns has no use here and is dropped.
Task<void> SshSession::cancel_forward(std::string address, uint32_t port) {
  auto step = std::make_shared<GlobalRequestStep>();
  step->reactor = chain_->reactor;
  step->conn = target();
  step->address = std::move(address);
  step->port = port;
  step->cancel = true;
  SharedStep<GlobalRequestStep, uint32_t> shared{step};
  co_await chain_->reactor->until<uint32_t>(std::move(shared));
}

// Uses the largest unit that divides the limit evenly: 8388608 reads "8 MiB", 65536 "64 KiB", and
// 1536 stays "1536 bytes" rather than being rounded.
std::string output_limit_text(size_t limit) {
  std::string amount = limit % (1u << 20) == 0   ? format("{} MiB", limit >> 20)
                       : limit % (1u << 10) == 0 ? format("{} KiB", limit >> 10)
                                                 : format("{} bytes", limit);
  return "the command printed more than " + amount + ", the most kept of one command; it was ended";
}

Task<ExecOutput> SshSession::exec(std::string command, std::shared_ptr<JobControl> job) {
  ExecOptions o;
  o.job = std::move(job);
  co_return co_await exec_with(std::move(command), std::move(o));
}

Task<ExecOutput> SshSession::exec_input(std::string command, std::string input, std::shared_ptr<JobControl> job) {
  ExecOptions o;
  o.input = std::move(input);
  o.job = std::move(job);
  co_return co_await exec_with(std::move(command), std::move(o));
}

// Standard output and error reach the sink as one stream of lines. Nothing is collected, so
// output_limit does not apply and only the exit code comes back.
Task<int32_t> SshSession::exec_streaming(std::string command, std::shared_ptr<JobControl> job,
                                         std::function<void(std::string)> sink) {
  ExecOptions o;
  o.job = std::move(job);
  o.line_sink = std::move(sink);
  auto out = co_await exec_with(std::move(command), std::move(o));
  co_return out.exit_code;
}

Task<ExecOutput> SshSession::exec_with(std::string command, ExecOptions opts) {
  // Inside a bounded interface call every command shares the call's limit and its cancel, so no
  // command waits for ever on a server tool that hangs.
  std::shared_ptr<CallBound> call = co_await current_call();
  if (call) {
    // The earlier deadline wins: with 60 s left for the call and 10 s for the command, the command
    // gets 10 s.
    if (!opts.deadline || call->deadline < *opts.deadline) opts.deadline = call->deadline;
    if (!opts.job) opts.job = call->control;
  }
  if (opts.job && opts.job->is_cancelled()) throw CoreError::cancelled();
  // Refused here rather than by the server's execve, whose E2BIG sshd reports only in its own log.
  if (command.size() > kMaxCommandText)
    throw CoreError::invalid(format("The command is too long to run on the server ({} bytes; at most {}).",
                                    command.size(), kMaxCommandText));
  auto ch = co_await open_channel();
  auto& rt = Runtime::get();
  // The watchers get only weak references to the channel, so they do not keep it alive after this
  // function has returned.
  if (opts.job) rt.spawn(watch_cancel(opts.job.get(), ch));
  if (opts.deadline) rt.spawn(watch_deadline(*opts.deadline, ch));

  std::function<int(ssh_channel)> request = ExecRequest{command};
  co_await ch->request(std::move(request));
  // Input (a sudo password) goes first; then EOF, so a command that reads its input ends.
  bool lost = false;
  // A command may exit without reading its input, which fails the write although its output and
  // exit status can still arrive.
  try {
    if (!opts.input.empty()) co_await ch->write(std::move(opts.input));
    co_await ch->send_eof();
  } catch (const CoreError&) {
    lost = true;  // the loop below learns how the channel ended
  }
  (void)lost;

  std::string out, err, line;
  int32_t code = 0;
  bool have_status = false, ended_known = false;
  // `line` carries an unfinished line from chunk to chunk: "ab\ncd" emits "ab" and keeps "cd", and
  // a following "ef\n" emits "cdef". Decoding whole lines also keeps a character split between two
  // chunks intact.
  auto emit_lines = [&](bool final_flush) {
    // The consumed lines are cut off once per chunk, not once per line: a chunk holds hundreds.
    size_t start = 0, pos;
    while ((pos = line.find('\n', start)) != std::string::npos) {
      std::string text = utf8_lossy(std::string_view(line).substr(start, pos + 1 - start));
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      start = pos + 1;
      opts.line_sink(std::move(text));
    }
    line.erase(0, start);
    if (final_flush && !line.empty()) {
      opts.line_sink(utf8_lossy(line));
      line.clear();
    }
  };
  for (;;) {
    auto ev = co_await ch->next();
    using K = ssh::ChannelEvent::Kind;
    if (ev.kind == K::Data || ev.kind == K::Stderr) {
      if (opts.line_sink) {
        line += ev.bytes;
        emit_lines(false);
      } else {
        // Counts both streams together and before appending, so the limit is never passed: at a
        // limit of 100, with 60 and 30 bytes held, a chunk of 10 is kept and one of 11 ends the
        // command.
        if (out.size() + err.size() + ev.bytes.size() > opts.output_limit) {
          // Kept whole, a flood would cost its size several times over (the text, its decoding, the
          // answer): the command is ended instead.
          try {
            co_await ch->close();
          } catch (const CoreError&) {
          }
          throw CoreError::ssh(output_limit_text(opts.output_limit));
        }
        (ev.kind == K::Data ? out : err) += ev.bytes;
      }
    } else if (ev.kind == K::ExitStatus) {
      // The status is unsigned on the wire, so 4294967295 becomes -1. The loop goes on, as output
      // may still follow the status; Closed is what ends a normal run.
      code = static_cast<int32_t>(static_cast<uint32_t>(ev.status));
      have_status = true;
      ended_known = true;
    } else if (ev.kind == K::ExitSignal) {
      // A status already received is kept over a signal's derived code.
      if (!have_status) code = signal_exit_code(ev.bytes);
      ended_known = true;
    } else if (ev.kind == K::Closed) {
      break;
    } else if (ev.kind == K::Lost) {
      // A tolerant caller gets what arrived before the loss as an ordinary result.
      if (opts.tolerant) break;
      throw CoreError::ssh("the connection was lost before the command finished");
    } else if (ev.kind == K::Interrupted) {
      // Cancellation is tested before the deadline, so it is what gets reported when both apply.
      // An interrupt with neither cause goes back to reading.
      if (opts.job && opts.job->is_cancelled()) {
        try {
          // A failure to close is swallowed so that the caller sees the cancellation and not a
          // secondary error.
          co_await ch->close();
        } catch (const CoreError&) {
        }
        throw CoreError::cancelled();
      }
      if (opts.deadline && std::chrono::steady_clock::now() >= *opts.deadline) {
        try {
          co_await ch->close();
        } catch (const CoreError&) {
        }
        // opts.deadline was lowered to the call's if that was earlier, so this holds exactly when
        // the call's limit is the one that ran out; otherwise the command's own limit did.
        if (call && call->deadline <= *opts.deadline) throw CoreError::ssh(limit_text(call->command, call->limit));
        throw CoreError::ssh("the command did not finish in time");
      }
    }
  }
  // Hands over a last line that had no newline at its end.
  if (opts.line_sink) emit_lines(true);
  ExecOutput r;
  r.stdout_text = utf8_lossy(out);
  r.stderr_text = utf8_lossy(err);
  r.exit_code = code;
  // Stays false when the channel closed with neither a status nor a signal; the exit code is then
  // the initial 0 and proves no success.
  r.ended_known = ended_known;
  co_return r;
}

Task<std::string> SshSession::home_dir() {
  auto g = co_await environment.lock().read();
  // Before a probe has succeeded the home directory is empty, and "/" stands in for it.
  co_return environment.value().home_dir.empty() ? std::string("/") : environment.value().home_dir;
}

Task<SessionSnapshot> SshSession::snapshot() {
  SessionSnapshot s;
  s.info = info_;
  // The environment is copied whole under the lock, so a probe finishing meanwhile cannot mix old
  // and new fields.
  auto g = co_await environment.lock().read();
  s.environment = environment.value();
  co_return s;
}

// Prints one value per line in the order parse_environment reads them; the fallbacks keep a
// missing tool from shifting the lines after it. os-release is sourced in a subshell so that its
// variables stay there.
static constexpr std::string_view kEnvironmentScript =
    "printf '%s\\n' \"$HOME\" \"$SHELL\"; hostname 2>/dev/null || echo unknown; uname -r 2>/dev/null || echo "
    "unknown; (. /etc/os-release 2>/dev/null && echo \"$PRETTY_NAME\") || uname -s; nproc 2>/dev/null || echo 1";

// A failed or late probe is only logged and leaves the stored environment as it was. A connection
// lost midway still replaces it, with defaults for the values that were not printed.
Task<void> SshSession::probe_environment(std::chrono::seconds limit) {
  ExecOptions o;
  o.tolerant = true;
  o.deadline = std::chrono::steady_clock::now() + limit;
  std::optional<ExecOutput> out;
  try {
    out = co_await exec_with(std::string(kEnvironmentScript), std::move(o));
  } catch (const CoreError& e) {
    log::debug(kTarget, format("environment probe of {} failed: {}", info_.id, e.message()));
  }
  if (!out) co_return;
  auto env = parse_environment(out->stdout_text);
  // The lock is taken once the command is over, so readers are not held up while the server
  // answers.
  auto g = co_await environment.lock().write();
  environment.value() = std::move(env);
}

namespace {
struct ReleaseAll {
  std::shared_ptr<ssh::Chain> chain;
  void operator()() const { chain->release_all(true); }
};

Task<void> close_attachment(std::shared_ptr<SessionAttachment> a) {
  if (!a) co_return;
  try {
    co_await a->close();
  } catch (const std::exception& e) {
    // One attachment that fails to close is logged and does not keep the others from being closed.
    log::warn(kTarget, format("closing a session attachment failed: {}", e.what()));
  }
}
}  // namespace

Task<void> SshSession::close() {
  // The first caller does the work; a second returns at once, without waiting for it to finish.
  // The same flag tells the destructor that nothing is left to release.
  if (closed_.exchange(true)) co_return;
  auto all = co_await attachments_.take_all();
  // Attachments are closed one after another while the connection is still up, so each can still
  // use it to end its work.
  for (auto& a : all) co_await close_attachment(std::move(a));
  auto chain = chain_;
  try {
    ReleaseAll release{chain};
    // Waits for the release, where the destructor only posts it. An error is swallowed so that the
    // signal and the reactor's stop below are still reached.
    co_await chain->reactor->run(std::move(release));
  } catch (const CoreError&) {
  }
  // Waiters get false for this deliberate close, unless the connection was lost earlier, in which
  // case the fired signal stands.
  if (chain->signal) chain->signal->close();
  chain->reactor->stop();
}

}  // namespace kavrin
