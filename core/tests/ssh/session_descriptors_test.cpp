// Sessions give back everything they opened: after a disconnect, and after every way a connect can
// fail (a refused host key or sign-in, a silent server, a jump host that fails), the core holds no
// socket to the server and no more descriptors than before. Through a real kavrin-ipc process,
// whose /proc shows what it holds; and in this process for the read-ahead blocks of the sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "../terminal/ipc_client.hpp"
#include "descriptors.hpp"
#include "ssh/readahead.hpp"
#include "ssh_support.hpp"

using namespace kavrin;
using namespace kavrin::testing;
namespace te = kavrin::testenv;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The kavrin-ipc process this test started (IpcClient keeps its pid to itself).
pid_t ipc_child() {
  auto want = fs::canonical(KAVRIN_IPC_BIN);
  for (auto& e : fs::directory_iterator("/proc")) {
    pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
    if (pid <= 0) continue;
    std::string stat = read_file(e.path() / "stat");
    auto rp = stat.rfind(')');
    if (rp == std::string::npos) continue;
    std::istringstream ss(stat.substr(rp + 2));
    char state;
    pid_t ppid = 0;
    ss >> state >> ppid;
    std::error_code ec;
    if (ppid == ::getpid() && fs::read_symlink(e.path() / "exe", ec) == want) return pid;
  }
  return -1;
}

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
  IpcClient client{home};
  pid_t pid = ipc_child();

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
};

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (auto& s : v) out += s + "; ";
  return out;
}

}  // namespace

// Every way a connect can fail, directly and behind a jump host, run twice: the first round opens
// whatever the core opens once (the log, the known hosts), the second must leave each descriptor
// count exactly where it found it, and after each attempt no socket to the servers remains.
TEST(SessionDescriptors, FailedConnectsLeaveNothingOpen) {
  te::Sshd target, jump, stranger;
  SilentServer silent;
  uint16_t closed = te::free_port();
  Ipc ipc;
  ASSERT_GT(ipc.pid, 0);

  Json timeout_direct = hop_to(silent.port, te::kBashPassword);
  timeout_direct["connectTimeoutSeconds"] = 1;
  Json timeout_behind = through(jump, hop_to(silent.port, te::kBashPassword));
  timeout_behind["connectTimeoutSeconds"] = 1;

  struct Case {
    const char* what;
    Json request;
    const char* kind;
    std::vector<uint16_t> ports;  // the servers this process talks to for it
  };
  const std::vector<Case> cases = {
      {"a refused host key", hop_to(stranger.port(), te::kBashPassword), "host_key_unknown", {stranger.port()}},
      {"a refused sign-in", hop_to(target, "wrong"), "auth", {target.port()}},
      {"a silent server", timeout_direct, "connect", {silent.port}},
      {"a jump host refusing the sign-in", through(jump, hop_to(target), "wrong"), "auth", {jump.port()}},
      {"a jump host that cannot reach the target", through(jump, hop_to(closed, te::kBashPassword)), "connect",
       {jump.port()}},
      {"a refused sign-in behind a jump host", through(jump, hop_to(target, "wrong")), "auth", {jump.port()}},
      {"a refused host key behind a jump host", through(jump, hop_to(stranger.port(), te::kBashPassword)),
       "host_key_unknown", {jump.port()}},
      {"a silent server behind a jump host", timeout_behind, "connect", {jump.port()}},
  };

  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (round ? "" : " (first round)"));
      auto before = ipc.fds();
      Json a = ipc.connect(c.request);
      ASSERT_TRUE(a.contains("err")) << a.dump();
      EXPECT_EQ(a["err"]["kind"], c.kind) << a.dump();
      EXPECT_TRUE(ipc.settles([&] { return ipc.sockets_to(c.ports).empty(); })) << joined(ipc.sockets_to(c.ports));
      if (round == 1) {
        EXPECT_TRUE(ipc.settles([&] { return ipc.fds().size() <= before.size(); }))
            << before.size() << " descriptors before, " << ipc.fds().size() << " after; opened:\n"
            << opened_since(before, ipc.fds());
      }
    }
  }
}

// Twenty sessions that each open a shell and the file client, then disconnect, directly and
// through a jump host: no socket to the servers stays, and descriptors and threads do not grow.
TEST(SessionDescriptors, ConnectDisconnectCyclesDoNotGrow) {
  te::Sshd target, jump;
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
      ipc.disconnect(sid);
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
