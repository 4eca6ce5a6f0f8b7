// Port forwards against OpenSSH's client in the same run, on a loopback sshd started here:
//   256 MiB downloaded through a local tunnel (a server behind the tunnel sends, the client here
//   reads)                                   vs  the same through `ssh -N -L`
//   256 MiB uploaded through it (the client sends, the server behind reads)   vs  the same, ssh -L
//   200 concurrent connections through one SOCKS5 tunnel, each echoing 64 KiB of its own bytes: all
//   must complete with the right data (timed, and ssh -D for reference)
// Median of five, interleaved. The machine's load average is printed with the figures: the machine
// may be shared.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <tuple>

#include "../testenv/ssh_env.hpp"
#include "../testenv/tcp_env.hpp"
#include "base/event_hub.hpp"
#include "command_call.hpp"
#include "app/setup.hpp"
#include "base/log.hpp"
#include "commands/state.hpp"
#include "clients.hpp"
#include "timing.hpp"

using namespace kavrin;
using namespace kavrin::bench;
namespace te = kavrin::testenv;

namespace {

class NullSink final : public EventSink {
 public:
  void deliver(const std::string&, const Json&) override {}
};

constexpr uint64_t kBulk = 256ull << 20;

// Reads a connection to its end; answers the byte count.
uint64_t drain(int fd) {
  std::vector<char> buf(1 << 18);
  uint64_t total = 0;
  ssize_t n;
  while ((n = ::recv(fd, buf.data(), buf.size(), 0)) > 0) total += static_cast<uint64_t>(n);
  return total;
}

// One download through the tunnel at `port`: ms, or -1 when not all bytes came.
double download(uint16_t port) {
  auto t0 = Clock::now();
  int fd = te::connect_tcp(port);
  if (fd < 0) return -1;
  uint64_t got = drain(fd);
  ::close(fd);
  return got == kBulk ? ms_since(t0) : -1;
}

// One upload: the client sends kBulk bytes and half-closes; the server behind answers its count.
double upload(uint16_t port) {
  std::string block(1 << 18, 'u');
  auto t0 = Clock::now();
  int fd = te::connect_tcp(port);
  if (fd < 0) return -1;
  for (uint64_t sent = 0; sent < kBulk; sent += block.size())
    if (!te::send_all(fd, block)) break;
  ::shutdown(fd, SHUT_WR);
  std::string answer = te::recv_all(fd);
  ::close(fd);
  return answer == std::to_string(kBulk) ? ms_since(t0) : -1;
}

void count_and_answer(int fd) { te::send_all(fd, std::to_string(drain(fd))); }

// An OpenSSH client holding a forward open until it is dropped. It counts as started once `answers`
// holds for its port: ssh listens only after it has logged in, and a busy machine may take a while.
// When ssh exits (its port was taken meanwhile) or never answers, it is tried on another port.
class SshForward {
 public:
  SshForward(const std::function<std::vector<std::string>(uint16_t)>& argv_for, bool (*answers)(uint16_t)) {
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
      port_ = te::free_port();
      pid_ = te::spawn_quiet(argv_for(port_));
      auto deadline = Clock::now() + std::chrono::seconds(30);
      while (!ready_ && Clock::now() < deadline) {
        int st;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        ready_ = answers(port_);
        if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!ready_) stop();
    }
  }
  ~SshForward() { stop(); }
  SshForward(const SshForward&) = delete;
  SshForward& operator=(const SshForward&) = delete;
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }

 private:
  void stop() {
    te::stop_child(pid_);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
};

// A SOCKS5 proxy answers a greeting (a listening port alone could still be someone else's).
bool socks_answers(uint16_t port) {
  int fd = te::connect_tcp(port);
  if (fd < 0) return false;
  bool ok = te::send_all(fd, std::string("\x05\x01\x00", 3)) && te::recv_exact(fd, 2) == std::string("\x05\x00", 2);
  ::close(fd);
  return ok;
}

// 200 clients at once through a SOCKS5 proxy to the echo server; answers how many got their own
// bytes back.
int socks_burst(uint16_t proxy, uint16_t echo_port, int clients) {
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int c = 0; c < clients; ++c) {
    ts.emplace_back([&, c] {
      int fd = te::connect_tcp(proxy);
      if (fd < 0) return;
      std::string hello("\x05\x01\x00", 3);
      std::string req = std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
      req += static_cast<char>(echo_port >> 8);
      req += static_cast<char>(echo_port & 0xFF);
      std::string payload(64 * 1024, '\0');
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 31 + static_cast<size_t>(c) * 7) & 0xFF);
      bool ok = te::send_all(fd, hello) && te::recv_exact(fd, 2) == std::string("\x05\x00", 2) && te::send_all(fd, req) &&
                te::recv_exact(fd, 10).substr(0, 2) == std::string("\x05\x00", 2) && te::send_all(fd, payload);
      ::shutdown(fd, SHUT_WR);
      if (ok && te::recv_all(fd) == payload) ++good;
      ::close(fd);
    });
  }
  for (auto& t : ts) t.join();
  return good;
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::printf("forward_bench: needs root for the test users; skipped\n");
    return 0;
  }
  // The figures are the output; the libssh chatter of the sessions would bury them.
  log::init({}, false);
  Runtime rt;
  Runtime::install(&rt);
  te::TempDirGuard home;
  ::setenv("HOME", home.path.c_str(), 1);
  auto app = std::make_shared<EventHub>(AppPaths{home.path / "data", home.path / "cache", home.path / "logs"});
  app->set_sink(std::make_shared<NullSink>());
  auto state = setup_app(app);

  te::Sshd sshd;
  auto key = te::make_key(home.path, "bench_ed25519", "ed25519");
  sshd.authorize(te::kBashUser, key);
  state->known_hosts->upsert(KnownHostRecord{"127.0.0.1", sshd.port(), "ssh-ed25519", sshd.host_fingerprint(), "now"});
  auto cfg = home.path / "ssh_config";
  kavrin::bench::write_ssh_config(cfg, key, "  ExitOnForwardFailure yes\n");
  auto ssh_with = [&](std::vector<std::string> forward) {
    std::vector<std::string> argv = {"ssh", "-F", cfg.string(), "-N", "-p", std::to_string(sshd.port())};
    argv.insert(argv.end(), forward.begin(), forward.end());
    argv.push_back(std::string(te::kBashUser) + "@127.0.0.1");
    return argv;
  };
  Json request = {{"host", "127.0.0.1"},
                  {"port", sshd.port()},
                  {"username", te::kBashUser},
                  {"credentials", {{"type", "privateKey"}, {"privateKey", key.private_text()}}}};
  std::string sid = call(state, "ssh_connect", {{"request", request}})["id"];

  te::TcpServer source(te::Firehose{kBulk});
  te::TcpServer counter(count_and_answer);
  te::TcpServer echo(te::answer_after_eof);

  auto open_local = [&](uint16_t target) {
    uint16_t port = te::free_port();
    Json req = {{"kind", "local"}, {"bindPort", port}, {"targetHost", "127.0.0.1"}, {"targetPort", target}};
    call(state, "forward_open", {{"sessionId", sid}, {"request", req}});
    for (int i = 0; i < 500 && !te::port_open(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return port;
  };
  uint16_t down_port = open_local(source.port());
  uint16_t up_port = open_local(counter.port());
  // One ssh for both: its upload forward listens on the chosen port (probed: the counter behind it
  // answers a probe cheaply), its download forward on another free one found before it starts.
  uint16_t ssh_down = 0;
  SshForward ref(
      [&](uint16_t up) {
        ssh_down = te::free_port();
        return ssh_with({"-L", std::to_string(ssh_down) + ":127.0.0.1:" + std::to_string(source.port()), "-L",
                         std::to_string(up) + ":127.0.0.1:" + std::to_string(counter.port())});
      },
      &te::port_open);
  if (!ref.ready()) {
    std::printf("forward_bench: OpenSSH ssh -L did not start listening\n");
    return 1;
  }
  const uint16_t ssh_up = ref.port();
  const double mib = static_cast<double>(kBulk) / (1024 * 1024);
  bool complete = true;
  std::printf("load average before: %s\n", loadavg().c_str());
  for (auto [name, ours_port, theirs_port, fn] :
       {std::tuple{"download", down_port, ssh_down, &download}, std::tuple{"upload", up_port, ssh_up, &upload}}) {
    std::vector<double> ours, theirs;
    for (int run = 0; run < 5; ++run) {
      ours.push_back(fn(ours_port));
      theirs.push_back(fn(theirs_port));
    }
    if (std::find(ours.begin(), ours.end(), -1.0) != ours.end() || std::find(theirs.begin(), theirs.end(), -1.0) != theirs.end()) {
      std::printf("%s through a local forward: a transfer came up short\n", name);
      complete = false;
      continue;
    }
    double a = median(ours), b = median(theirs);
    std::printf("%s 256 MiB through a local forward: kavrin %.0f ms (%.0f MiB/s), OpenSSH ssh -L %.0f ms (%.0f MiB/s); "
                "rate ratio %.2f (bar 0.80)\n",
                name, a, mib / (a / 1000), b, mib / (b / 1000), b / a);
  }
  std::printf("load average after the bulk runs: %s\n", loadavg().c_str());

  const int clients = 200;
  uint16_t proxy = te::free_port();
  call(state, "forward_open", {{"sessionId", sid}, {"request", {{"kind", "dynamic"}, {"bindPort", proxy}}}});
  for (int i = 0; i < 500 && !te::port_open(proxy); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto t0 = Clock::now();
  int good = socks_burst(proxy, echo.port(), clients);
  double ours_ms = ms_since(t0);
  double theirs_ms = -1;
  int theirs_good = 0;
  {
    SshForward d([&](uint16_t port) { return ssh_with({"-D", std::to_string(port)}); }, &socks_answers);
    if (!d.ready()) {
      std::printf("forward_bench: OpenSSH ssh -D did not start serving SOCKS5\n");
      return 1;
    }
    auto t1 = Clock::now();
    theirs_good = socks_burst(d.port(), echo.port(), clients);
    theirs_ms = ms_since(t1);
  }
  std::printf("%d concurrent SOCKS5 connections echoing 64 KiB each: kavrin %d/%d correct in %.0f ms; OpenSSH ssh -D "
              "%d/%d in %.0f ms\n",
              clients, good, clients, ours_ms, theirs_good, clients, theirs_ms);
  std::printf("load average at the end: %s\n", loadavg().c_str());
  rt.block_on(exit_cleanup(state));
  state.reset();
  rt.stop();
  return complete && good == clients ? 0 : 1;
}
