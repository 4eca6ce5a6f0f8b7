// The test harness itself: an sshd whose port someone else took moves to another one and is checked
// to be the port's own listener; the kavrin-ipc client notices a tool that is gone.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "../../../testenv/ssh_env.hpp"
#include "../../../testenv/tcp_env.hpp"
#include "ipc_client.hpp"

namespace kavrin::testing {
namespace {

namespace te = kavrin::testenv;
using namespace std::chrono_literals;

// A loopback port held by a socket that was bound but never listens: only the server's own bind
// fails on it (the kernel lists no listener).
class BoundOnly {
 public:
  BoundOnly() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~BoundOnly() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

struct Holder {
  const char* name;
  std::function<std::pair<std::shared_ptr<void>, uint16_t>()> take;  // keeps the port taken while alive
  const char* failure;  // what the message says for every attempt when the port stays taken
};

std::vector<Holder> holders() {
  return {
      {"another listener",
       [] {
         auto s = std::make_shared<te::TcpServer>(te::echo);
         return std::pair<std::shared_ptr<void>, uint16_t>{s, s->port()};
       },
       "another process listens there"},
      {"a bound socket",
       [] {
         auto s = std::make_shared<BoundOnly>();
         return std::pair<std::shared_ptr<void>, uint16_t>{s, s->port()};
       },
       "Address already in use"},
  };
}

std::string banner_of(uint16_t port) {
  int fd = te::connect_tcp(port);
  if (fd < 0) return "";
  char buf[64] = {};
  ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST(Harness, SshdMovesOffATakenPortAndOwnsItsListener) {
  for (const auto& h : holders()) {
    SCOPED_TRACE(h.name);
    auto [held, taken] = h.take();
    int picks = 0;
    te::SshdOptions o;
    o.pick_port = [&, taken = taken] { return ++picks == 1 ? taken : te::free_port(); };
    te::Sshd sshd(o);
    EXPECT_EQ(picks, 2);
    EXPECT_NE(sshd.port(), taken);
    auto inodes = te::listening_inodes(sshd.port());
    ASSERT_EQ(inodes.size(), 1u);
    EXPECT_TRUE(te::holds_socket(sshd.pid(), inodes[0]));
    EXPECT_EQ(banner_of(sshd.port()).rfind("SSH-2.0-OpenSSH", 0), 0u);
  }
}

TEST(Harness, SshdOnAPortThatStaysTakenFailsWithEveryAttempt) {
  for (const auto& h : holders()) {
    SCOPED_TRACE(h.name);
    auto [held, taken] = h.take();
    te::SshdOptions o;
    o.pick_port = [taken = taken] { return taken; };
    try {
      te::Sshd sshd(o);
      ADD_FAILURE() << "started on a taken port";
    } catch (const std::runtime_error& e) {
      std::string what = e.what();
      for (int attempt = 1; attempt <= 5; ++attempt)
        EXPECT_NE(what.find("attempt " + std::to_string(attempt) + " on port " + std::to_string(taken)),
                  std::string::npos)
            << what;
      EXPECT_EQ(what.find("attempt 6"), std::string::npos) << what;
      EXPECT_NE(what.find(h.failure), std::string::npos) << what;
    }
  }
}

// Whether the process has ended (and waits to be reaped).
bool ended(pid_t pid) {
  std::string stat = te::slurp("/proc/" + std::to_string(pid) + "/stat");
  auto rp = stat.rfind(')');
  return rp == std::string::npos || stat.substr(rp + 2, 1) == "Z";
}

TEST(Harness, IpcClientNoticesAToolThatIsGone) {
  // Stands in for a tool that closes its output, reads one line and exits: the call fails as soon
  // as the output ends instead of waiting out its limit, and a write after the exit fails instead of
  // raising SIGPIPE in this process.
  TempDir home;
  IpcClient ipc(home, IpcOptions{{}, {"sh", "-c", "exec 1>&-; read line; exit 3"}, {}, {}});
  try {
    ipc.call("device_hostname", Json::object(), 10min);
    ADD_FAILURE() << "answered without a tool";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no answer to device_hostname (kavrin-ipc ended)"), std::string::npos)
        << e.what();
  }
  for (int i = 0; i < 3000 && !ended(ipc.pid()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ended(ipc.pid()));
  EXPECT_THROW(ipc.send_line("{}"), std::runtime_error);
  EXPECT_EQ(ipc.finish(30s), 3);
}

}  // namespace
}  // namespace kavrin::testing
