// run_capture's time limit and new session, on real child processes: a program that hangs (also one
// whose child holds the pipes, and one that closed its outputs) is killed at the limit with its
// children, and a program in a new session has no controlling terminal and an empty input.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "../support/test_support.hpp"
#include "util/process.hpp"

using namespace kavrin;
using namespace std::chrono_literals;
using kavrin::testing::read_file;
using kavrin::testing::TempDir;

namespace {

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Waits a little for a killed process to be reaped by init (it is not our child).
bool gone_soon(pid_t pid) {
  for (int i = 0; i < 200 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !alive(pid);
}

}  // namespace

TEST(Process, TimeLimitKillsTheProgramAndItsChildren) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string script;
  };
  const Case cases[] = {
      {"a child holding the pipes", "sleep 30 & echo $! > '" + (dir / "pid").string() + "'; wait"},
      {"outputs closed, still running", "sleep 30 >/dev/null 2>&1 & echo $! > '" + (dir / "pid").string() + "'; exec >&- 2>&-; wait"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    process::RunOptions o;
    o.time_limit = 300ms;
    o.new_session = true;
    auto t0 = std::chrono::steady_clock::now();
    auto out = process::run_capture({"/bin/sh", "-c", c.script}, o);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->timed_out);
    EXPECT_EQ(out->status, 128 + SIGKILL);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    pid_t child = std::stoi(read_file(dir / "pid"));
    EXPECT_TRUE(gone_soon(child)) << "the grandchild " << child << " outlived the limit";
  }
}

TEST(Process, NewSessionHasNoTerminalAndAnEmptyInput) {
  // Fields 6 and 7 of /proc/<pid>/stat are the session id and the controlling terminal.
  const std::string script = "set -- $(cut -d' ' -f6,7 /proc/$$/stat); echo \"$$ $1 $2\"; wc -c";
  process::RunOptions o;
  o.new_session = true;
  o.time_limit = 10s;
  auto out = process::run_capture({"/bin/sh", "-c", script}, o);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->status, 0);
  std::istringstream in(out->out);
  long pid = 0, sid = 0, tty = -1, input = -1;
  in >> pid >> sid >> tty >> input;
  EXPECT_EQ(sid, pid) << out->out;
  EXPECT_EQ(tty, 0) << out->out;
  EXPECT_EQ(input, 0);

  // Without the options: the caller's session, output and status as before.
  auto plain = process::run_capture({"/bin/sh", "-c", "cut -d' ' -f6 /proc/$$/stat; echo err >&2; exit 3"});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->timed_out);
  EXPECT_EQ(plain->status, 3);
  EXPECT_EQ(std::stol(plain->out), static_cast<long>(::getsid(0)));
  EXPECT_EQ(plain->err, "err\n");
  // A limit that is not reached changes nothing.
  o.new_session = false;
  auto quick = process::run_capture({"/bin/sh", "-c", "printf ok"}, o);
  ASSERT_TRUE(quick);
  EXPECT_FALSE(quick->timed_out);
  EXPECT_EQ(quick->out, "ok");
  EXPECT_EQ(quick->status, 0);
  EXPECT_FALSE(process::run_capture({"kavrin-no-such-program"}, o));
}
