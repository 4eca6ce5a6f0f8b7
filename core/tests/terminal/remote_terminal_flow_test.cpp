// Flow control of a remote terminal, in process: an emulator that stops acknowledging output stops
// the terminal near the high mark; acknowledging again lets the rest through, whole and in order.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>

#include "../ssh/ssh_support.hpp"
#include "commands/state.hpp"
#include "terminal/remote_terminal.hpp"
#include "terminal/terminal.hpp"
#include "util/base64.hpp"

using namespace kavrin;
using namespace kavrin::testing;
namespace te = kavrin::testenv;
using namespace std::chrono_literals;

namespace {

// Turns acknowledgement-based flow control on for this test only.
struct FlowOn {
  FlowOn() { terminal_flow_enable(true); }
  ~FlowOn() { terminal_flow_enable(false); }
};

// The emulator's side: output per terminal, acknowledged only when the test says so.
struct Screen {
  std::mutex mu;
  std::condition_variable cv;
  std::string out;
  std::optional<Json> closed;
  size_t acked = 0;

  void attach(EventHub& app) {
    app.listen("terminal://data", [this](const Json& p) {
      std::lock_guard lk(mu);
      out += base64_decode(p["data"].get<std::string>()).value_or("");
      cv.notify_all();
    });
    app.listen("terminal://closed", [this](const Json& p) {
      std::lock_guard lk(mu);
      closed = p;
      cv.notify_all();
    });
  }
  template <typename P>
  bool wait(P pred, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return pred(); });
  }
  size_t size() {
    std::lock_guard lk(mu);
    return out.size();
  }
  // Acknowledges everything shown so far.
  void acknowledge(const std::string& tid) {
    size_t n;
    {
      std::lock_guard lk(mu);
      n = out.size() - acked;
      acked = out.size();
    }
    terminal_output_delivered(tid, n);
  }
};

// The bash account's session on a loopback sshd, with flow control on and an emulator listening.
struct Connected {
  FlowOn flow;
  te::TempDirGuard remote_home;
  std::optional<te::Sshd> sshd;
  Core core;
  Screen screen;
  std::string sid;

  Connected() {
    ::chmod(remote_home.path.c_str(), 0777);
    te::SshdOptions o;
    o.extra = "SetEnv HOME=" + remote_home.path.string() + "\n";
    sshd.emplace(o);
    core.trust(*sshd);
    screen.attach(*core.app);
    sid = core.ok("ssh_connect", {{"request", request_for(*sshd, te::kBashUser, password_creds(te::kBashPassword))}})["id"];
  }
  // Listeners use `screen`: no event may reach them once it is gone.
  ~Connected() { core.shut_down(); }

  TerminalBacklog backlog(const std::string& tid) {
    auto session = kavrin::testing::run(lookup_session(*core.state, sid));
    return kavrin::testing::run(remote_terminal_backlog(*session, tid));
  }
  // Until the terminal's output is stopped everywhere: paused past the high mark, and the server
  // left without window (libssh's own window reads as 0 here).
  void wait_stopped(const std::string& tid) {
    auto limit = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      auto b = backlog(tid);
      if (b.unacknowledged > TerminalFlow::kHighMark && b.window == 0) return;
      ASSERT_TRUE(std::chrono::steady_clock::now() < limit)
          << "not stopped: " << b.unacknowledged << " unacknowledged, " << b.queued << " queued, " << b.held
          << " held, window " << b.window;
      std::this_thread::sleep_for(10ms);
    }
  }
};

}  // namespace

TEST(RemoteTerminalFlow, UnacknowledgedOutputPausesTheChannel) {
  Connected c;
  auto& core = c.core;
  auto& screen = c.screen;
  const std::string& sid = c.sid;

  const int last = 1500000;  // about 12 MB on the terminal
  Json options = {{"cols", 80u}, {"rows", 24u}, {"startupCommands", {"stty -echo; seq 1 " + std::to_string(last) + "; exit 5"}}};
  std::string tid = core.ok("terminal_open", {{"sessionId", sid}, {"options", options}});

  // Nothing more reaches an emulator that acknowledges nothing: the terminal stops past the high
  // mark, the core's queue fills, then libssh's, and the server is left without window. That state
  // is stable (nobody may send), so what the emulator got then is all it gets.
  ASSERT_TRUE(screen.wait([&] { return screen.out.size() > TerminalFlow::kHighMark; }, 30s));
  c.wait_stopped(tid);
  const size_t held = screen.size();
  EXPECT_LE(held, TerminalFlow::kHighMark + kTerminalEventBytes);
  EXPECT_EQ(c.backlog(tid).unacknowledged, held) << "output went on without acknowledgements";

// Acknowledging as it arrives lets the rest through.
  auto limit = std::chrono::steady_clock::now() + 60s;
  while (!screen.wait([&] { return screen.closed.has_value(); }, 50ms)) {
    ASSERT_TRUE(std::chrono::steady_clock::now() < limit) << "stalled at " << screen.size() << " bytes";
    screen.acknowledge(tid);
  }
  EXPECT_GT(screen.size(), held);
  std::lock_guard lk(screen.mu);
  EXPECT_EQ((*screen.closed)["exitCode"], 5);
  std::string want;
  for (int i = 1; i <= last; ++i) want += std::to_string(i) + "\r\n";
  auto at = screen.out.find("1\r\n2\r\n3\r\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(screen.out.compare(at, want.size(), want), 0) << "output lost or reordered across the pauses";
}

// What may stand between the shell and the emulator once its output is acknowledged: the core's
// read-ahead (and one window libssh held, taken whole), the window libssh holds or the server may
// fill, and what the server's pty had handed to sshd.
constexpr size_t kInterruptBacklog = kRemoteTerminalReadAhead + 2 * kRemoteTerminalWindow + 64 * 1024;

// Ctrl+C under a flood, with an emulator slower than the server: the interrupt is written while the
// output is held back, and what stands between the shell and the emulator is bounded at every
// stage, so the prompt follows the interrupt within that much output rather than after everything
// read ahead during the flood.
TEST(RemoteTerminalFlow, InterruptUnderAFloodReachesThePromptWithinTheBacklog) {
  Connected c;
  auto& core = c.core;
  auto& screen = c.screen;
  const std::string& sid = c.sid;

  // The prompt's text appears only once the shell expands it, never in the flood or the typed line.
  const std::string prompt = "[kv-42]";
  Json options = {{"cols", 80u}, {"rows", 24u}, {"startupCommands", {"PS1='[kv-$((6*7))] '; yes kavrin-flood"}}};
  std::string tid = core.ok("terminal_open", {{"sessionId", sid}, {"options", options}});
  ASSERT_TRUE(screen.wait([&] { return screen.out.size() > TerminalFlow::kHighMark; }, 30s));

  // An emulator that draws a window's worth every 50 ms: paused and resumed many times over.
  for (int i = 0; i < 60; ++i) {
    screen.acknowledge(tid);
    std::this_thread::sleep_for(50ms);
  }
  c.wait_stopped(tid);
  const size_t shown = screen.size();
  const auto before = c.backlog(tid);
  // Typed input goes out while output is held back everywhere: the write answers before anything
  // is acknowledged, and nothing more has reached the emulator meanwhile.
  core.ok("terminal_write", {{"sessionId", sid}, {"terminalId", tid}, {"data", base64_encode("\x03")}});
  EXPECT_EQ(screen.size(), shown);
  screen.acknowledge(tid);

  auto limit = std::chrono::steady_clock::now() + 60s;
  size_t at = std::string::npos;
  while (at == std::string::npos) {
    ASSERT_TRUE(std::chrono::steady_clock::now() < limit) << "no prompt after " << screen.size() - shown << " bytes";
    screen.wait([&] { return screen.out.find(prompt, shown) != std::string::npos; }, 20ms);
    screen.acknowledge(tid);
    std::lock_guard lk(screen.mu);
    at = screen.out.find(prompt, shown);
  }
  const size_t after = at - shown;
  EXPECT_TRUE(before.narrowed) << "the terminal's channel kept libssh's own receive window";
  std::printf("at the interrupt: %zu bytes unacknowledged, %zu queued in the core, %zu held in libssh, window %zu\n",
              before.unacknowledged, before.queued, before.held, before.window);
  std::printf("output between the interrupt and the prompt: %zu bytes\n", after);
  // The emulator's unacknowledged window, the channel's queue, libssh's window and the server's pty.
  EXPECT_LE(after, kInterruptBacklog) << "the prompt came after " << after << " bytes";
}
