// Remote terminals end to end through kavrin-ipc: a real OpenSSH server on loopback, the account's
// login shell on a real pseudo-terminal. Each test has its own server, and the shell's HOME is a
// folder of the test's own (set by the server), so histories never mix between parallel tests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../ssh/ssh_support.hpp"
#include "terminal_ipc.hpp"

using kavrin::Json;
using kavrin::testing::TerminalIpc;
using kavrin::testing::TempDir;
using kavrin::testing::term_options;
namespace te = kavrin::testenv;
using namespace std::chrono_literals;

namespace {

// The remote account's HOME for one test: a folder the test user can write.
struct RemoteHome {
  te::TempDirGuard dir;
  RemoteHome() { ::chmod(dir.path.c_str(), 0777); }
  std::string path() const { return dir.path.string(); }
};

te::SshdOptions server_options(const RemoteHome& home, const std::string& extra) {
  te::SshdOptions o;
  o.extra = "SetEnv HOME=" + home.path() + "\nAcceptEnv KV_ONE KV_TWO\n" + extra;
  return o;
}

// A connected session on the test's own server, driven through one kavrin-ipc process.
struct Remote {
  RemoteHome remote_home;
  te::Sshd sshd;
  TempDir home;
  TerminalIpc ipc{home};
  std::string sid;

  explicit Remote(const std::string& server_config = "") : sshd(server_options(remote_home, server_config)) {
    Json rec = {{"host", "127.0.0.1"},
                {"port", sshd.port()},
                {"keyType", "ssh-ed25519"},
                {"fingerprint", sshd.host_fingerprint()},
                {"acceptedAt", "2026-01-01T00:00:00+00:00"}};
    Json trusted = ipc.call("known_hosts_trust", {{"record", rec}});
    EXPECT_TRUE(trusted.contains("ok")) << trusted.dump();
    Json req = kavrin::testing::request_for(sshd, te::kBashUser, kavrin::testing::password_creds(te::kBashPassword));
    Json snap = ipc.call("ssh_connect", {{"request", req}}, 30s);
    if (!snap.contains("ok")) throw std::runtime_error("ssh_connect failed: " + snap.dump());
    sid = snap["ok"]["id"];
  }

  std::string open(Json options) { return ipc.open_terminal(sid, std::move(options)); }
  // Terminals whose shells have started (each has printed its mark).
  std::vector<std::string> open_ready(size_t n) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < n; ++i) ids.push_back(open(term_options(80, 24, {"echo UP" + std::to_string(i) + ":$((40+2))"})));
    for (size_t i = 0; i < n; ++i) {
      if (!ipc.wait_output(ids[i], "UP" + std::to_string(i) + ":42"))
        throw std::runtime_error("terminal did not start: " + ipc.output(ids[i]));
    }
    return ids;
  }
  Json write(const std::string& tid, const std::string& bytes) { return ipc.write(sid, tid, bytes); }
  Json list() { return ipc.call("terminal_list", {{"sessionId", sid}}); }
};

std::string numbers(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += std::to_string(i) + "\r\n";
  return s;
}

}  // namespace

// Open with environment requests (one refused by the server), start-up lines, typing, resizes that
// `stty size` shows, the exit status, and what an ended terminal still answers.
TEST(RemoteTerminal, OpenTypeResizeAndExit) {
  Remote r;
  te::spit(r.remote_home.path() + "/.bash_profile", "echo BANNER-$((6*7))\nPS1='PROMPT> '\n");
  Json options = term_options(80, 24, {"echo S:$((40+2)):$TERM:${KV_ONE}:${KV_NOPE-unset}:${KV_TWO}:$(stty size)"});
  options["environment"] = Json::array({Json::array({"KV_ONE", "one"}), Json::array({"KV_NOPE", "x"}),
                                        Json::array({"KV_TWO", "two"})});
  std::string tid = r.open(options);
  ASSERT_TRUE(r.ipc.wait_output(tid, "S:42:xterm-256color:one:unset:two:24 80")) << r.ipc.output(tid);
  EXPECT_EQ(r.list()["ok"], Json::array({tid}));
  // The login's first output and prompt are not lost, and follow the open's answer.
  EXPECT_NE(r.ipc.output(tid).find("BANNER-42"), std::string::npos) << r.ipc.output(tid);
  EXPECT_NE(r.ipc.output(tid).find("PROMPT> "), std::string::npos) << r.ipc.output(tid);
  const auto& order = r.ipc.order();
  auto answer = std::find(order.begin(), order.end(), "answer:" + tid);
  auto first_data = std::find(order.begin(), order.end(), "data:" + tid);
  EXPECT_LT(answer - order.begin(), first_data - order.begin());

  EXPECT_EQ(r.write(tid, "echo hi$((1+1))\n")["ok"], nullptr);
  ASSERT_TRUE(r.ipc.wait_output(tid, "hi2")) << r.ipc.output(tid);

  struct Case {
    uint32_t cols, rows;
    std::string want;
  };
  // Sizes go to the server as given, 0 included (local terminals raise 0 to 1).
  for (const Case& c : {Case{132, 43, "43 132"}, Case{0, 0, "0 0"}, Case{40, 10, "10 40"}}) {
    Json a = r.ipc.call("terminal_resize", {{"sessionId", r.sid}, {"terminalId", tid}, {"cols", c.cols}, {"rows", c.rows}});
    EXPECT_EQ(a["ok"], nullptr) << a.dump();
    // The size can reach the shell's tty a moment after the line typed right behind it, on a loaded
    // machine: ask again, a bounded number of times, until the shell reports it.
    bool seen = false;
    for (int attempt = 0; attempt < 5 && !seen; ++attempt) {
      std::string mark = "Z" + std::to_string(c.cols) + "." + std::to_string(attempt) + ":";
      r.write(tid, "echo " + mark + "$(stty size):Z\n");
      seen = r.ipc.wait_output(tid, mark + c.want + ":Z", std::chrono::seconds(4));
    }
    EXPECT_TRUE(seen) << c.want << "\n" << r.ipc.output(tid);
  }

  r.write(tid, "exit 3\n");
  auto closed = r.ipc.wait_closed(tid);
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["exitCode"], 3);
  EXPECT_TRUE((*closed)["signal"].is_null());
  // Ended, still registered: the lower layer answers for the closed channel.
  EXPECT_EQ(r.list()["ok"], Json::array({tid}));
  EXPECT_EQ(r.write(tid, "x")["err"]["kind"], "ssh");
  EXPECT_EQ(r.ipc.call("terminal_close", {{"sessionId", r.sid}, {"terminalId", tid}})["ok"], nullptr);
  EXPECT_EQ(r.list()["ok"], Json::array());
  EXPECT_EQ(r.ipc.call("terminal_close", {{"sessionId", r.sid}, {"terminalId", tid}})["err"]["kind"],
            "terminal_not_found");
  EXPECT_EQ(r.write(tid, "x")["err"]["kind"], "terminal_not_found");
  EXPECT_EQ(r.ipc.call("terminal_resize", {{"sessionId", r.sid}, {"terminalId", tid}, {"cols", 1}, {"rows", 1}})["err"]["kind"],
            "terminal_not_found");
  r.ipc.finish(10s);
  EXPECT_EQ(r.ipc.closed_count(tid), 1u);
}

// A resize sent right before a typed line, neither awaited: the line sees the new size, every time.
TEST(RemoteTerminal, ResizeKeepsItsPlaceBeforeTheLineTypedBehindIt) {
  Remote r;
  std::string tid = r.open(term_options(80, 24, {"echo UP:$((40+2))"}));
  ASSERT_TRUE(r.ipc.wait_output(tid, "UP:42")) << r.ipc.output(tid);
  EXPECT_EQ(kavrin::testing::resize_then_type(r.ipc, r.sid, tid), "") << r.ipc.output(tid);
}

// A server that refuses pseudo-terminals still runs the shell: the open succeeds and the shell
// answers (without an echo), then ends with its status.
TEST(RemoteTerminal, ServerWithoutTerminals) {
  Remote r("PermitTTY no\n");
  std::string tid = r.open(term_options(80, 24, {"echo NOTTY:$((6*7)):$(tty)"}));
  ASSERT_TRUE(r.ipc.wait_output(tid, "NOTTY:42:not a tty")) << r.ipc.output(tid);
  r.write(tid, "exit 4\n");
  auto closed = r.ipc.wait_closed(tid);
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["exitCode"], 4);
}

// Several terminals on one session: each ends with its own status or signal name; terminal_close
// of a running one answers at once and sends no "terminal://closed".
TEST(RemoteTerminal, ManyTerminalsStatusesAndSignals) {
  Remote r;
  struct Case {
    std::string line;
    Json code, signal;
  };
  const std::vector<Case> cases = {
      {"exit 0", 0, nullptr},
      {"exit 255", 255, nullptr},
      {"kill -9 $$", nullptr, "KILL"},
      {"kill -USR2 $$", nullptr, "Custom(\"USR2\")"},
  };
  std::vector<std::string> ids = r.open_ready(cases.size() + 1);
  std::string kept = ids.back();
  ids.pop_back();
  for (size_t i = 0; i < cases.size(); ++i) r.write(ids[i], cases[i].line + "\n");
  for (size_t i = 0; i < cases.size(); ++i) {
    auto closed = r.ipc.wait_closed(ids[i]);
    ASSERT_TRUE(closed) << cases[i].line;
    EXPECT_EQ((*closed)["exitCode"], cases[i].code) << cases[i].line;
    EXPECT_EQ((*closed)["signal"], cases[i].signal) << cases[i].line;
  }
  EXPECT_EQ(r.list()["ok"].size(), cases.size() + 1);
  EXPECT_EQ(r.ipc.call("terminal_close", {{"sessionId", r.sid}, {"terminalId", kept}})["ok"], nullptr);
  EXPECT_EQ(r.list()["ok"].size(), cases.size());
  r.ipc.call("ssh_exec", {{"sessionId", r.sid}, {"command", "true"}});  // a round trip after the close
  r.ipc.finish(10s);
  EXPECT_EQ(r.ipc.closed_count(kept), 0u);
  for (auto& id : ids) EXPECT_EQ(r.ipc.closed_count(id), 1u);
}

// terminal_close of a terminal in full flood: nothing of it follows the answer (the output is handed
// on by the connection's own thread, which the close does not wait for), no "terminal://closed", and
// a second terminal of the session still answers.
TEST(RemoteTerminal, CloseUnderAFloodEndsItsOutputAtTheAnswer) {
  Remote r;
  auto ids = r.open_ready(2);
  const std::string flooding = ids[0], other = ids[1];
  r.write(flooding, "yes kavrin-flood\n");
  ASSERT_TRUE(r.ipc.wait_until([&] { return r.ipc.output(flooding).size() > 4u * 1024 * 1024; }, 30s));
  EXPECT_EQ(r.ipc.call("terminal_close", {{"sessionId", r.sid}, {"terminalId", flooding}})["ok"], nullptr);
  const size_t at_answer = r.ipc.output(flooding).size();
  r.write(other, "echo AFTER:$((6*7))\n");
  ASSERT_TRUE(r.ipc.wait_output(other, "AFTER:42")) << r.ipc.output(other);
  r.ipc.call("ssh_exec", {{"sessionId", r.sid}, {"command", "true"}});  // a round trip after the close
  EXPECT_EQ(r.ipc.output(flooding).size(), at_answer) << "output after terminal_close answered";
  r.ipc.finish(10s);
  EXPECT_EQ(r.ipc.closed_count(flooding), 0u);
}

// A few megabytes of output arrive whole and in order, and the status the shell exits with after
// its last output (the server sends it after its end of file) still reaches "terminal://closed".
TEST(RemoteTerminal, LargeOutputWholeThenExitStatus) {
  Remote r;
  std::string tid = r.open(term_options(80, 24, {"stty -echo; seq 1 400000; exit 7"}));
  auto closed = r.ipc.wait_closed(tid, 60s);
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["exitCode"], 7);
  const std::string& out = r.ipc.output(tid);
  std::string want = numbers(1, 400000);
  auto at = out.find("1\r\n2\r\n3\r\n");
  ASSERT_NE(at, std::string::npos) << out.substr(0, 500);
  EXPECT_EQ(out.compare(at, want.size(), want), 0) << "output differs from seq's";
  // After the numbers only the shell's own goodbye may follow.
  std::string rest = out.size() > at + want.size() ? out.substr(at + want.size()) : "";
  EXPECT_EQ(rest.find_first_of("0123456789"), std::string::npos) << rest;
}

// ssh_sessions lists local sessions with the SSH ones; ssh_disconnect ends a session's terminals:
// each remote one with one "terminal://closed", and a local session's shells too.
TEST(RemoteTerminal, CloseWithTheSession) {
  Remote r;
  auto ids = r.open_ready(2);
  const std::string a = ids[0], b = ids[1];
  std::string local = r.ipc.open_local_session();
  std::string lt = r.ipc.open_terminal(local, term_options(80, 24, {"echo L$((3+3))"}));
  ASSERT_TRUE(r.ipc.wait_output(lt, "L6"));

  Json sessions = r.ipc.call("ssh_sessions", Json::object())["ok"];
  ASSERT_EQ(sessions.size(), 2u) << sessions.dump();
  EXPECT_EQ(sessions[0]["id"], r.sid);
  EXPECT_EQ(sessions[1]["id"], local);
  EXPECT_EQ(sessions[1]["profileId"], "local");

  EXPECT_EQ(r.ipc.call("ssh_disconnect", {{"sessionId", r.sid}})["ok"], nullptr);
  for (auto& id : {a, b}) {
    auto closed = r.ipc.wait_closed(id);
    ASSERT_TRUE(closed);
    EXPECT_TRUE((*closed)["exitCode"].is_null());
  }
  EXPECT_EQ(r.list()["err"]["kind"], "session_not_found");

  EXPECT_EQ(r.ipc.call("ssh_disconnect", {{"sessionId", local}})["ok"], nullptr);
  auto lclosed = r.ipc.wait_closed(lt);
  ASSERT_TRUE(lclosed);
  // Hung up, or killed when it has not left 200 ms later (a loaded machine).
  EXPECT_TRUE((*lclosed)["signal"] == "HUP" || (*lclosed)["signal"] == "KILL") << lclosed->dump();
  EXPECT_EQ(r.ipc.call("ssh_sessions", Json::object())["ok"], Json::array());
  EXPECT_EQ(r.ipc.call("terminal_list", {{"sessionId", local}})["err"]["kind"], "session_not_found");
  r.ipc.finish(10s);
  EXPECT_EQ(r.ipc.closed_count(a), 1u);
  EXPECT_EQ(r.ipc.closed_count(b), 1u);
  EXPECT_EQ(r.ipc.closed_count(lt), 1u);
}

// A connection that the server ends: every terminal of it ends once, and the window hears that the
// session is gone.
TEST(RemoteTerminal, ConnectionLossEndsTerminals) {
  Remote r;
  auto ids = r.open_ready(2);
  const std::string a = ids[0], b = ids[1];
  r.sshd.kill_connections();
  for (auto& id : {a, b}) {
    auto closed = r.ipc.wait_closed(id, 30s);
    ASSERT_TRUE(closed);
    EXPECT_TRUE((*closed)["exitCode"].is_null());
  }
  auto disconnected = [&] {
    for (auto& e : r.ipc.events())
      if (e["event"] == "session://disconnected" && e["payload"]["sessionId"] == r.sid) return true;
    return false;
  };
  EXPECT_TRUE(r.ipc.wait_until(disconnected, 30s));
  r.ipc.finish(10s);
  EXPECT_EQ(r.ipc.closed_count(a), 1u);
  EXPECT_EQ(r.ipc.closed_count(b), 1u);
}

// The server's history through the one script: no file, bash with timestamps, zsh when bash has none.
TEST(RemoteTerminal, ShellHistory) {
  Remote r;
  const std::string h = r.remote_home.path();
  auto history = [&] { return r.ipc.call("shell_history", {{"sessionId", r.sid}})["ok"]; };
  EXPECT_EQ(history(), Json({{"source", "unknown"}, {"path", ""}, {"commands", Json::array()}}));

  te::spit(h + "/.zsh_history", ": 1700000000:0;ls -la\n: 1700000001:;for i in 1 2\\\ndo echo $i\\\ndone\n");
  EXPECT_EQ(history(), Json({{"source", "zsh"},
                             {"path", h + "/.zsh_history"},
                             {"commands", {"ls -la", "for i in 1 2\ndo echo $i\ndone"}}}));

  te::spit(h + "/.bash_history", "#1700000000\nmake test\n#1700000001\nmake test\n#\ngit status\n'quoted' \"x\"\n");
  EXPECT_EQ(history(), Json({{"source", "bash"},
                             {"path", h + "/.bash_history"},
                             {"commands", {"make test", "#", "git status", "'quoted' \"x\""}}}));
}

// A server whose forced command refuses multi-line commands (a guard against injected command
// separators): the one-line environment probe runs, the history script is refused, so the history
// files are read over SFTP. A file over 4 MiB is passed over for the next candidate.
TEST(RemoteTerminal, ShellHistoryOverSftp) {
  te::TempDirGuard tools;
  ::chmod(tools.path.c_str(), 0755);
  const std::string guard = tools.path.string() + "/one-line-only";
  te::spit(guard,
           "#!/bin/sh\n"
           "case \"$SSH_ORIGINAL_COMMAND\" in\n"
           "  internal-sftp) exec /usr/lib/openssh/sftp-server ;;\n"
           "  *'\n'*) echo 'Refused: one command per line.'; exit 1 ;;\n"
           "esac\n"
           "exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\n",
           0755);
  Remote r("ForceCommand " + guard + "\n");
  const std::string h = r.remote_home.path();
  auto history = [&] { return r.ipc.call("shell_history", {{"sessionId", r.sid}}, 30s); };
  EXPECT_EQ(history()["ok"], Json({{"source", "bash"}, {"path", ""}, {"commands", Json::array()}}));

  te::spit(h + "/.zsh_history", ": 1700000000:0;ls -la\n: 1700000001:0;ls -la\n: 1700000002:0;exit\n");
  EXPECT_EQ(history()["ok"], Json({{"source", "zsh"}, {"path", h + "/.zsh_history"}, {"commands", {"ls -la", "exit"}}}));

  // A bash user's own file comes first; at 4 MiB it is still read whole.
  std::string bash = "#1700000000\nuptime\n";
  bash.resize(4 * 1024 * 1024 - 4, ' ');
  bash += "\ndf\n";
  te::spit(h + "/.bash_history", bash);
  EXPECT_EQ(history()["ok"], Json({{"source", "bash"}, {"path", h + "/.bash_history"}, {"commands", {"uptime", "df"}}}));

  te::spit(h + "/.bash_history", bash + "w\n");
  Json reply = history();
  EXPECT_EQ(reply["ok"]["path"], h + "/.zsh_history") << reply.dump();
}
