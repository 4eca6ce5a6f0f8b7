// The program's end on a real display: `kavrin` started the way a user starts it (an X server, home,
// data and runtime folders of its own) and stopped by a signal, as a logout or `kill` stops it. It
// closes its window, shuts the application down, stops the runtime, and only then lets the shell go:
// the exit code is 0, with no abort and no sanitizer report on the way.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "xvfb.hpp"
#include "../support/test_support.hpp"

namespace kavrin::shell {
namespace {

namespace fs = std::filesystem;
using kavrin::testing::read_file;
using kavrin::testing::TempDir;
using kavrin::testing::Xvfb;
using Clock = std::chrono::steady_clock;

// Generous bounds against a hang on a loaded machine; nothing here measures speed.
constexpr auto kStartLimit = std::chrono::seconds(90);
constexpr auto kEndLimit = std::chrono::seconds(90);

// One X server per test process, stopped when the process ends.
const Xvfb& x_server() {
  static Xvfb x;
  return x;
}

// One run of the program in the folders of `home`, its output (standard output and error) in a file
// of its own. The program and the web processes it starts are in a process group of their own,
// killed when the program is still running at the end.
class App {
 public:
  App(const TempDir& home, const std::string& display, std::string name)
      : out_(home / (name + ".out")) {
    for (const char* d : {"home", "data", "config", "cache", "state", "runtime"}) fs::create_directories(home / d);
    fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    std::vector<std::string> env = {
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "LANG=C.UTF-8",
        "DISPLAY=" + display,
        "HOME=" + (home / "home").string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_CACHE_HOME=" + (home / "cache").string(),
        "XDG_STATE_HOME=" + (home / "state").string(),
        "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
        // No session bus: nothing here needs one, and none is started on demand for the X display.
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(),
        "GDK_BACKEND=x11",
        "NO_AT_BRIDGE=1",
        "WEBKIT_DISABLE_COMPOSITING_MODE=1",
    };
    for (const char* pass : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = std::getenv(pass)) env.push_back(std::string(pass) + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The program of this build, or another one named by KAVRIN_APP (a sanitizer build of it).
    const char* other = std::getenv("KAVRIN_APP");
    std::string bin = other && *other ? other : KAVRIN_BIN;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      char* argv[] = {const_cast<char*>("kavrin"), nullptr};
      ::execve(bin.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
  }
  ~App() {
    if (pid_ <= 0 || status_) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  // Waits until `done` holds while the program runs; false once it ended or the limit passed.
  bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (done()) return true;
      if (reap(false)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool wait_for_output(const std::string& line, std::chrono::seconds limit) {
    return wait_until([&] { return output().find(line) != std::string::npos; }, limit);
  }

  // Waits for the program to end by itself; the wait status, or nullopt after the limit.
  std::optional<int> wait_end(std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (reap(false)) return status_;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  void signal(int sig) const { ::kill(pid_, sig); }
  std::string output() const { return fs::exists(out_) ? read_file(out_) : std::string(); }

 private:
  bool reap(bool block) {
    if (status_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, block ? 0 : WNOHANG) == pid_) status_ = st;
    return status_.has_value();
  }

  fs::path out_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// What a clean end never prints: an escaped exception, the runtime used after it stopped, a
// sanitizer's report.
void expect_clean_output(const std::string& out) {
  for (const char* bad : {"unexpected exception", "runtime used before", "AddressSanitizer", "LeakSanitizer",
                          "runtime error:", "terminate called"})
    EXPECT_EQ(out.find(bad), std::string::npos) << "the output has \"" << bad << "\":\n" << out;
}

std::string describe(int st) {
  if (WIFEXITED(st)) return "exit code " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return std::string("signal ") + ::strsignal(WTERMSIG(st));
  return "status " + std::to_string(st);
}

bool has_file(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename() == name) return true;
  return false;
}

class Quit : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = x_server().display();
    ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
  }
  std::string display_;
};

// Each stop signal, while the page is still loading and once it has called the core through the
// bridge (its settings store is written then), so answers and events may be on their way.
TEST_F(Quit, EachStopSignalClosesTheWindowAndEndsWithExitCodeZero) {
  struct Case {
    int sig;
    bool page_called;
  };
  for (Case c : {Case{SIGTERM, false}, Case{SIGTERM, true}, Case{SIGINT, true}, Case{SIGHUP, true}}) {
    SCOPED_TRACE(std::string(::strsignal(c.sig)) + (c.page_called ? ", once the page called" : ", page loading"));
    TempDir home;
    App app(home, display_, "kavrin");
    ASSERT_TRUE(app.wait_for_output(" started", kStartLimit)) << app.output();
    if (c.page_called) {
      ASSERT_TRUE(app.wait_until([&] { return has_file(home / "data", "kavrin.json"); }, kStartLimit)) << app.output();
    }
    app.signal(c.sig);
    auto st = app.wait_end(kEndLimit);
    ASSERT_TRUE(st.has_value()) << "still running after the signal:\n" << app.output();
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << describe(*st) << "\n" << app.output();
    EXPECT_NE(app.output().find("stop requested by a signal"), std::string::npos) << app.output();
    // The window went through its destroy (which saves its state) before the program ended.
    EXPECT_TRUE(has_file(home / "data", ".window-state.json")) << app.output();
    expect_clean_output(app.output());
  }
}

// A second launch hands its request to the first through the lock's socket (a worker then asks the
// main loop for the window), exits at once, and the first still ends cleanly afterwards.
TEST_F(Quit, ASecondLaunchHandsOverAndTheFirstStillEndsCleanly) {
  TempDir home;
  App first(home, display_, "first");
  ASSERT_TRUE(first.wait_for_output(" started", kStartLimit)) << first.output();
  {
    App second(home, display_, "second");
    auto st = second.wait_end(kEndLimit);
    ASSERT_TRUE(st.has_value()) << "the second launch did not end:\n" << second.output();
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << describe(*st) << "\n" << second.output();
    EXPECT_NE(second.output().find("already running"), std::string::npos) << second.output();
    expect_clean_output(second.output());
  }
  first.signal(SIGTERM);
  auto st = first.wait_end(kEndLimit);
  ASSERT_TRUE(st.has_value()) << "still running after the signal:\n" << first.output();
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << describe(*st) << "\n" << first.output();
  expect_clean_output(first.output());
}

}  // namespace
}  // namespace kavrin::shell
