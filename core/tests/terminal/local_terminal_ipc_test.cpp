// Local terminals end to end through kavrin-ipc: a real login shell on a real pseudo-terminal.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>

#include <filesystem>

#include "terminal_ipc.hpp"

using kavrin::Json;
using kavrin::testing::TerminalIpc;
using kavrin::testing::TempDir;
using kavrin::testing::term_options;
using namespace std::chrono_literals;

namespace {
std::string passwd_shell() {
  passwd* pw = ::getpwuid(::getuid());
  return std::filesystem::canonical(pw->pw_shell).string();
}
}  // namespace

// The shell is the passwd entry's login shell, whatever SHELL and TERM the application inherited;
// start-up lines run in order; the exit status reaches "terminal://closed"; the id stays listed.
TEST(LocalTerminal, LoginShellEnvironmentAndExitStatus) {
  TempDir home;
  TerminalIpc ipc(home, {"SHELL=/bin/sh", "TERM=dumb", "USER=tester"});
  Json snap = ipc.call("local_session_open", Json::object())["ok"];
  EXPECT_EQ(snap["profileId"], "local");
  EXPECT_EQ(snap["port"], 0);
  EXPECT_EQ(snap["username"], "tester");
  EXPECT_TRUE(snap["banner"].is_null());
  EXPECT_EQ(snap["jumpCount"], 0);
  EXPECT_EQ(snap["environment"]["homeDir"], home.path().string());
  EXPECT_EQ(std::filesystem::canonical(snap["environment"]["shell"].get<std::string>()).string(), passwd_shell());
  std::vector<std::string> keys;
  for (auto& [k, v] : snap.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "profileId", "host", "port", "username", "banner", "connectedAt",
                                            "jumpCount", "environment"}));
  std::string sid = snap["id"];

  std::string tid = ipc.open_terminal(
      sid, term_options(80, 24,
                        {"echo T:$((40+2)):$TERM:$(pwd)", "echo E:$(readlink -f /proc/$$/exe):$(tr '\\0' ' ' </proc/$$/cmdline)"}));
  ASSERT_TRUE(ipc.wait_output(tid, "T:42:xterm-256color:" + home.path().string())) << ipc.output(tid);
  ASSERT_TRUE(ipc.wait_output(tid, "E:" + passwd_shell() + ":")) << ipc.output(tid);
  EXPECT_NE(ipc.output(tid).find(" -l\r\n"), std::string::npos) << "not started as a login shell\n" << ipc.output(tid);

  EXPECT_EQ(ipc.write(sid, tid, "exit 3\n")["ok"], nullptr);
  auto closed = ipc.wait_closed(tid);
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["exitCode"], 3);
  EXPECT_TRUE((*closed)["signal"].is_null());
  EXPECT_EQ(ipc.call("terminal_list", {{"sessionId", sid}})["ok"], Json::array({tid}));
  EXPECT_EQ(ipc.call("terminal_close", {{"sessionId", sid}, {"terminalId", tid}})["ok"], nullptr);
  EXPECT_EQ(ipc.call("terminal_list", {{"sessionId", sid}})["ok"], Json::array());
  ipc.finish(10s);
  EXPECT_EQ(ipc.closed_count(tid), 1u);
}

// Output written before terminal_open has answered (the login banner, the first prompt) is not lost
// and follows the answer.
TEST(LocalTerminal, EarlyOutputFollowsTheAnswer) {
  TempDir home;
  kavrin::testing::write_file(home / ".bash_profile", "echo BANNER-$((6*7))\nPS1='PROMPT> '\n");
  kavrin::testing::write_file(home / ".profile", "echo BANNER-$((6*7))\nPS1='PROMPT> '\n");
  kavrin::testing::write_file(home / ".zprofile", "echo BANNER-$((6*7))\nPS1='PROMPT> '\n");
  TerminalIpc ipc(home);
  std::string sid = ipc.open_local_session();
  std::string tid = ipc.open_terminal(sid, term_options(80, 24));
  ASSERT_TRUE(ipc.wait_output(tid, "BANNER-42")) << ipc.output(tid);
  ASSERT_TRUE(ipc.wait_output(tid, "PROMPT> ")) << ipc.output(tid);
  const auto& order = ipc.order();
  auto answer = std::find(order.begin(), order.end(), "answer:" + tid);
  auto first_data = std::find(order.begin(), order.end(), "data:" + tid);
  ASSERT_NE(answer, order.end());
  EXPECT_LT(answer - order.begin(), first_data - order.begin());
}

// Sizes: 0 becomes 1 on open and on resize; a resize reaches `stty size`.
TEST(LocalTerminal, SizesAndResize) {
  TempDir home;
  TerminalIpc ipc(home);
  std::string sid = ipc.open_local_session();
  std::string tid = ipc.open_terminal(sid, term_options(0, 0, {"echo A:$(stty size):A"}));
  ASSERT_TRUE(ipc.wait_output(tid, "A:1 1:A")) << ipc.output(tid);
  struct Case {
    uint32_t cols, rows;
    std::string want;
  };
  for (const Case& c : {Case{132, 43, "43 132"}, Case{0, 0, "1 1"}, Case{70000, 5, "5 65535"}}) {
    Json r = ipc.call("terminal_resize", {{"sessionId", sid}, {"terminalId", tid}, {"cols", c.cols}, {"rows", c.rows}});
    EXPECT_EQ(r["ok"], nullptr) << r.dump();
    std::string mark = "S" + std::to_string(c.cols) + ":";
    ipc.write(sid, tid, "echo " + mark + "$(stty size):Z\n");
    EXPECT_TRUE(ipc.wait_output(tid, mark + c.want + ":Z")) << c.want << "\n" << ipc.output(tid);
  }
  // A resize sent right before a typed line, neither awaited: the line sees the new size.
  EXPECT_EQ(kavrin::testing::resize_then_type(ipc, sid, tid), "") << ipc.output(tid);
}

// terminal_close kills the shell and the terminal still ends with one "terminal://closed"; a second
// close succeeds without effect; a shell killed by SIGKILL reports the signal.
TEST(LocalTerminal, CloseAndSignals) {
  TempDir home;
  TerminalIpc ipc(home);
  std::string sid = ipc.open_local_session();
  std::string a = ipc.open_terminal(sid, term_options(80, 24, {"echo READY$((1+1))"}));
  std::string b = ipc.open_terminal(sid, term_options(80, 24));
  ASSERT_TRUE(ipc.wait_output(a, "READY2"));
  EXPECT_EQ(ipc.call("terminal_close", {{"sessionId", sid}, {"terminalId", a}})["ok"], nullptr);
  auto closed = ipc.wait_closed(a);
  ASSERT_TRUE(closed);
  EXPECT_TRUE((*closed)["exitCode"].is_null());
  // A shell that has not left 200 ms after the hang-up (a loaded machine) is killed.
  EXPECT_TRUE((*closed)["signal"] == "HUP" || (*closed)["signal"] == "KILL") << closed->dump();
  EXPECT_EQ(ipc.call("terminal_close", {{"sessionId", sid}, {"terminalId", a}})["ok"], nullptr);
  EXPECT_EQ(ipc.write(sid, a, "x")["err"]["kind"], "terminal_not_found");

  ipc.write(sid, b, "kill -9 $$\n");
  closed = ipc.wait_closed(b);
  ASSERT_TRUE(closed);
  EXPECT_TRUE((*closed)["exitCode"].is_null());
  EXPECT_EQ((*closed)["signal"], "KILL");
  EXPECT_EQ(ipc.call("terminal_list", {{"sessionId", sid}})["ok"], Json::array({b}));
  ipc.finish(10s);
  EXPECT_EQ(ipc.closed_count(a), 1u);
  EXPECT_EQ(ipc.closed_count(b), 1u);
}

// The refusals: what is checked before a session is looked up, and the look-ups themselves.
TEST(LocalTerminal, Refusals) {
  TempDir home;
  TerminalIpc ipc(home);
  std::string sid = ipc.open_local_session();
  Json bad = ipc.call("terminal_write", {{"sessionId", "nope"}, {"terminalId", "t"}, {"data", "%%%"}});
  EXPECT_EQ(bad["err"]["kind"], "invalid");
  EXPECT_EQ(bad["err"]["message"].get<std::string>().rfind("terminal payload is not base64: ", 0), 0u) << bad.dump();
  EXPECT_EQ(ipc.call("terminal_write", {{"sessionId", "nope"}, {"terminalId", "t"}, {"data", "aGk="}})["err"]["kind"],
            "session_not_found");
  EXPECT_EQ(ipc.call("terminal_list", {{"sessionId", "nope"}})["err"]["kind"], "session_not_found");
  EXPECT_EQ(ipc.call("terminal_open", {{"sessionId", "nope"}, {"options", term_options(80, 24)}})["err"]["kind"],
            "session_not_found");
  EXPECT_EQ(ipc.call("shell_history", {{"sessionId", "nope"}})["err"]["kind"], "session_not_found");
  Json missing = ipc.call("terminal_open", {{"sessionId", sid}, {"options", {{"cols", 80}}}});
  EXPECT_TRUE(missing["err"].is_string()) << missing.dump();
  Json negative = ipc.call("terminal_open", {{"sessionId", sid}, {"options", {{"cols", -1}, {"rows", 24}}}});
  EXPECT_TRUE(negative["err"].is_string()) << negative.dump();
  Json bad_env = ipc.call("terminal_open", {{"sessionId", sid}, {"options", {{"cols", 1}, {"rows", 1}, {"environment", {{"A"}}}}}});
  EXPECT_TRUE(bad_env["err"].is_string()) << bad_env.dump();
  EXPECT_EQ(ipc.call("terminal_write", {{"sessionId", sid}, {"terminalId", "t"}, {"data", "aGk="}})["err"]["kind"],
            "terminal_not_found");
  EXPECT_EQ(ipc.call("terminal_resize", {{"sessionId", sid}, {"terminalId", "t"}, {"cols", 1}, {"rows", 1}})["err"]["kind"],
            "terminal_not_found");
  EXPECT_EQ(ipc.call("terminal_close", {{"sessionId", sid}, {"terminalId", "t"}})["ok"], nullptr);
  EXPECT_EQ(ipc.call("terminal_list", {{"sessionId", sid}})["ok"], Json::array());
  // Two local sessions are two ids.
  EXPECT_NE(ipc.open_local_session(), sid);
}

// Shutting the tool down (the window's destruction) kills every local shell, quickly.
TEST(LocalTerminal, ShutdownKillsShells) {
  TempDir home;
  TerminalIpc ipc(home);
  std::string sid = ipc.open_local_session();
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i) {
    std::string tid = ipc.open_terminal(sid, term_options(80, 24, {"echo PID:$$:DONE$((1))"}));
    ASSERT_TRUE(ipc.wait_output(tid, "DONE1")) << ipc.output(tid);
    const auto& out = ipc.output(tid);
    auto at = out.rfind("PID:");
    ASSERT_NE(at, std::string::npos) << out;
    pids.push_back(std::stoi(out.substr(at + 4)));
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ipc.finish(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  for (pid_t p : pids) EXPECT_NE(::kill(p, 0), 0) << "shell " << p << " survived";
}
