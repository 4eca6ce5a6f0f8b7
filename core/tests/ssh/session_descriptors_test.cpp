// Sessions give back everything they opened: after a disconnect, and after every way a connect can
// fail (a refused host key or sign-in, a silent server, a jump host that fails), the core holds no
// socket to the server and no more descriptors than before. Through a real kavrin-ipc process,
// whose /proc shows what it holds; and in this process for the read-ahead blocks of the sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "../../../testenv/tcp_env.hpp"
#include "../terminal/terminal_ipc.hpp"
#include "descriptors.hpp"
#include "ssh/readahead.hpp"
#include "ssh_support.hpp"

using namespace kavrin;
using namespace kavrin::testing;
namespace te = kavrin::testenv;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A listener that completes TCP connections (the kernel does, in its backlog) and never speaks.
struct SilentServer {
  int fd = -1;
  uint16_t port = 0;
  SilentServer() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd); }
};

Json hop_to(uint16_t port, const std::string& password, std::optional<std::string> fingerprint = std::nullopt) {
  Json r = {{"host", "127.0.0.1"}, {"port", port}, {"username", te::kBashUser}, {"credentials", password_creds(password)}};
  if (fingerprint) r["acceptFingerprint"] = *fingerprint;
  return r;
}

Json hop_to(const te::Sshd& s, const std::string& password = te::kBashPassword) {
  return hop_to(s.port(), password, s.host_fingerprint());
}

// `target` reached through `jump`; the jump's fingerprint is accepted with the target's.
Json through(const te::Sshd& jump, Json target, const std::string& jump_password = te::kBashPassword) {
  Json hop = hop_to(jump, jump_password);
  target["acceptFingerprints"] = {jump.host_fingerprint()};
  hop.erase("acceptFingerprint");
  target["jumps"] = {hop};
  return target;
}

// One kavrin-ipc process and what it holds.
struct Ipc {
  TempDir home;
  TerminalIpc client;
  pid_t pid;
  explicit Ipc(std::vector<std::string> env = {}) : client(home, std::move(env)), pid(client.pid()) {}

  Json connect(const Json& request) { return client.call("ssh_connect", {{"request", request}}, 40s); }
  std::string connect_ok(const Json& request) {
    Json a = connect(request);
    if (!a.contains("ok")) throw std::runtime_error("ssh_connect failed: " + a.dump());
    return a["ok"]["id"];
  }
  void disconnect(const std::string& sid) {
    Json a = client.call("ssh_disconnect", {{"sessionId", sid}});
    EXPECT_TRUE(a.contains("ok")) << a.dump();
  }
  // Descriptors close as the session's last owners let go, which may be just after the answer.
  bool settles(const std::function<bool()>& done) { return client.wait_until(done, 5s); }
  std::vector<std::string> sockets_to(const std::vector<uint16_t>& ports) {
    std::vector<std::string> out;
    for (auto p : ports)
      for (auto& s : kavrin::testing::sockets_to(pid, p)) out.push_back(std::to_string(p) + ": " + s);
    return out;
  }
  std::map<int, std::string> fds() { return open_fds(pid); }

  // Opens a local forward to `port` and a connection through it that has carried a byte each way;
  // answers the connection's socket (-1 after a failed expectation).
  int forwarded_connection(const std::string& sid, uint16_t port) {
    Json req = {{"kind", "local"}, {"bindPort", 0u}, {"targetHost", "127.0.0.1"}, {"targetPort", port}};
    Json t = client.call("forward_open", {{"sessionId", sid}, {"request", req}});
    EXPECT_TRUE(t.contains("ok")) << t.dump();
    if (!t.contains("ok")) return -1;
    std::string id = t["ok"]["id"];
    uint16_t bound = 0;
    client.wait_until(
        [&] {
          for (auto& e : client.events())
            if (e["event"] == "forward://update" && e["payload"]["id"] == id && e["payload"]["status"] == "listening")
              bound = e["payload"]["bindPort"];
          return bound != 0;
        },
        15s);
    EXPECT_NE(bound, 0);
    int fd = bound ? te::connect_tcp(bound) : -1;
    EXPECT_GE(fd, 0);
    if (fd < 0) return -1;
    te::set_io_timeout(fd, 10);
    EXPECT_TRUE(te::send_all(fd, "x"));
    EXPECT_EQ(te::recv_exact(fd, 1), "x");
    return fd;
  }
};

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (auto& s : v) out += s + "; ";
  return out;
}

}  // namespace

// Every way a session can end: disconnected after a password's or the agent's sign-in, directly or
// through a jump host, and every way its connect can fail (a refused host key, a refused password
// or agent key, a silent server), directly and behind a jump host. Run twice: the first round opens
// whatever the core opens once (the log, the known hosts), the second must leave the descriptor
// count exactly where it found it; after each no socket to the servers remains.
TEST(SessionDescriptors, EveryEndOfASessionLeavesNothingOpen) {
  te::Sshd target, jump, stranger;
  SilentServer silent;
  uint16_t closed = te::free_port();
  te::TempDirGuard keys;
  auto known = te::make_key(keys.path, "known", "ed25519");
  auto unknown = te::make_key(keys.path, "unknown", "ed25519");
  target.authorize(te::kBashUser, known);
  te::Agent with_known({known}), with_unknown({unknown});
  // One process per agent: the agent is the process's SSH_AUTH_SOCK.
  Ipc ipc({"SSH_AUTH_SOCK=" + with_known.socket().string()});
  Ipc refused_agent({"SSH_AUTH_SOCK=" + with_unknown.socket().string()});
  ASSERT_GT(ipc.pid, 0);
  ASSERT_GT(refused_agent.pid, 0);

  Json agent_creds = {{"type", "agent"}};
  Json by_agent = hop_to(target);
  by_agent["credentials"] = agent_creds;
  Json timeout_direct = hop_to(silent.port, te::kBashPassword);
  timeout_direct["connectTimeoutSeconds"] = 1;
  Json timeout_behind = through(jump, hop_to(silent.port, te::kBashPassword));
  timeout_behind["connectTimeoutSeconds"] = 1;

  struct Case {
    const char* what;
    Ipc* process;
    Json request;
    const char* kind;             // the error's kind; none: connects, then disconnects
    std::vector<uint16_t> ports;  // the servers this process talks to for it
  };
  const std::vector<Case> cases = {
      {"a disconnect", &ipc, hop_to(target), nullptr, {target.port()}},
      {"a disconnect after the agent's sign-in", &ipc, by_agent, nullptr, {target.port()}},
      {"a disconnect through a jump host", &ipc, through(jump, hop_to(target)), nullptr, {jump.port()}},
      {"a refused host key", &ipc, hop_to(stranger.port(), te::kBashPassword), "host_key_unknown", {stranger.port()}},
      {"a refused password", &ipc, hop_to(target, "wrong"), "auth", {target.port()}},
      {"a refused agent key", &refused_agent, by_agent, "auth", {target.port()}},
      {"a silent server", &ipc, timeout_direct, "connect", {silent.port}},
      {"a jump host refusing the sign-in", &ipc, through(jump, hop_to(target), "wrong"), "auth", {jump.port()}},
      {"a jump host that cannot reach the target", &ipc, through(jump, hop_to(closed, te::kBashPassword)), "connect",
       {jump.port()}},
      {"a refused password behind a jump host", &ipc, through(jump, hop_to(target, "wrong")), "auth", {jump.port()}},
      {"a refused host key behind a jump host", &ipc, through(jump, hop_to(stranger.port(), te::kBashPassword)),
       "host_key_unknown", {jump.port()}},
      {"a silent server behind a jump host", &ipc, timeout_behind, "connect", {jump.port()}},
  };

  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (round ? "" : " (first round)"));
      Ipc& p = *c.process;
      auto before = p.fds();
      Json a = p.connect(c.request);
      if (c.kind) {
        ASSERT_TRUE(a.contains("err")) << a.dump();
        EXPECT_EQ(a["err"]["kind"], c.kind) << a.dump();
      } else {
        ASSERT_TRUE(a.contains("ok")) << a.dump();
        p.disconnect(a["ok"]["id"]);
      }
      EXPECT_TRUE(p.settles([&] { return p.sockets_to(c.ports).empty(); })) << joined(p.sockets_to(c.ports));
      if (round == 1) {
        EXPECT_TRUE(p.settles([&] { return p.fds().size() <= before.size(); }))
            << before.size() << " descriptors before, " << p.fds().size() << " after; opened:\n"
            << opened_since(before, p.fds());
      }
    }
  }
}

// Twenty sessions that each open a shell, the file client and a local forward carrying a
// connection, then disconnect, directly and through a jump host: no socket to the servers stays,
// the forwarded connection is ended, and descriptors and threads do not grow.
TEST(SessionDescriptors, ConnectDisconnectCyclesDoNotGrow) {
  te::Sshd target, jump;
  te::TcpServer echo(te::echo);
  Ipc ipc;
  ASSERT_GT(ipc.pid, 0);
  struct Way {
    const char* what;
    Json request;
    std::vector<uint16_t> ports;
  };
  const std::vector<Way> ways = {
      {"direct", hop_to(target), {target.port()}},
      {"through a jump host", through(jump, hop_to(target)), {jump.port(), target.port()}},
  };
  // A few descriptors may open lazily after the first cycle (the log rotating, a pool growing);
  // a leak grows with every cycle.
  constexpr size_t kSlack = 2;
  for (const auto& w : ways) {
    SCOPED_TRACE(w.what);
    auto cycle = [&] {
      std::string sid = ipc.connect_ok(w.request);
      std::string tid = ipc.client.open_terminal(sid, term_options(80, 24, {"echo UP:$((40+2))"}));
      EXPECT_TRUE(ipc.client.wait_output(tid, "UP:42")) << ipc.client.output(tid);
      Json home = ipc.client.call("sftp_home", {{"sessionId", sid}});
      EXPECT_EQ(home["ok"], "/home/kvbash") << home.dump();
      int held = ipc.forwarded_connection(sid, echo.port());
      ipc.disconnect(sid);
      if (held >= 0) {
        EXPECT_TRUE(te::peer_closed(held)) << "the forwarded connection outlived its session";
        ::close(held);
      }
      EXPECT_TRUE(ipc.settles([&] { return ipc.sockets_to(w.ports).empty(); })) << joined(ipc.sockets_to(w.ports));
    };
    cycle();
    auto base = ipc.fds();
    size_t base_threads = thread_count(ipc.pid);
    for (int i = 0; i < 20; ++i) cycle();
    EXPECT_TRUE(ipc.settles([&] { return ipc.fds().size() <= base.size() + kSlack; }))
        << base.size() << " descriptors after the first cycle, " << ipc.fds().size() << " after 20 more; opened:\n"
        << opened_since(base, ipc.fds());
    EXPECT_TRUE(ipc.settles([&] { return thread_count(ipc.pid) <= base_threads + kSlack; }))
        << base_threads << " threads after the first cycle, " << thread_count(ipc.pid) << " after 20 more";
  }
}

// In this process: the read-ahead block of a session's socket goes with the socket, however the
// session ended, and no socket to the server stays open.
TEST(SessionDescriptors, ReadAheadBlocksGoWithTheirSockets) {
  te::Sshd target, stranger;
  Core core;
  core.trust(target);
  struct Case {
    const char* what;
    Json request;
    bool connects;
    uint16_t port;
  };
  const std::vector<Case> cases = {
      {"a disconnect", request_for(target, te::kBashUser, password_creds(te::kBashPassword)), true, target.port()},
      {"a refused sign-in", request_for(target, te::kBashUser, password_creds("wrong")), false, target.port()},
      {"a refused host key", request_for(stranger, te::kBashUser, password_creds(te::kBashPassword)), false,
       stranger.port()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto before = ssh::readahead::stats().adopted;
    auto r = core.call("ssh_connect", {{"request", c.request}});
    ASSERT_EQ(r.ok, c.connects) << r.value.dump();
    if (r.ok) core.ok("ssh_disconnect", {{"sessionId", r.value["id"]}});
    EXPECT_TRUE(core.wait_for([&] { return ssh::readahead::stats().adopted == before; }, 5000))
        << ssh::readahead::stats().adopted << " descriptors read ahead, " << before << " before";
    EXPECT_TRUE(core.wait_for([&] { return sockets_to(::getpid(), c.port).empty(); }, 5000))
        << joined(sockets_to(::getpid(), c.port));
  }
}

// A reactor whose last owner lets go on the reactor's own thread (a posted job held it, as a
// session's last channel can) ends that thread and closes its wake-up descriptor, and the ending
// turn touches nothing the reactor freed.
TEST(SessionDescriptors, AReactorLetGoOnItsOwnThreadEndsCleanly) {
  auto eventfds = [] {
    size_t n = 0;
    for (auto& [fd, target] : open_fds(::getpid())) n += target == "anon_inode:[eventfd]";
    return n;
  };
  size_t fds_before = eventfds(), threads_before = thread_count(::getpid());
  for (int i = 0; i < 5; ++i) {
    auto reactor = ssh::Reactor::create();
    auto* raw = reactor.get();
    auto done = std::make_shared<std::promise<void>>();
    auto let_go = done->get_future();
    ASSERT_TRUE(raw->post([reactor = std::move(reactor), done]() mutable {
      reactor.reset();
      done->set_value();
    }));
    ASSERT_EQ(let_go.wait_for(10s), std::future_status::ready);
  }
  auto settled = [&] { return eventfds() <= fds_before && thread_count(::getpid()) <= threads_before; };
  for (int i = 0; i < 500 && !settled(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(eventfds(), fds_before);
  EXPECT_EQ(thread_count(::getpid()), threads_before);
}
