// The remote-step layer: scripts through a real /bin/sh and dash with hostile values, sections with
// the run's nonce, and the step runner against a real sshd and sudo (the password users, and the
// user whose only rule is a passwordless docker), a reached limit with a stubborn process, the
// interface call's own limit, and the secret watcher on all of it.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "base/call_bound.hpp"
#include "remote/script.hpp"
#include "remote/step.hpp"
#include "remote/sudo.hpp"
#include "util/process.hpp"
#include "util/utf8.hpp"
#include "../services/services_support.hpp"

using namespace kavrin;
using namespace kavrin::testing;
using namespace kavrin::remote;

namespace {

// Values no step may let change what its script does.
const std::string kHostile[] = {
    "", "plain", "'", "it's", "a\nb", "\n", "$(echo ran)", "${HOME}", "`id`", "back\\slash\\", "-n", "*",
    "two  words\tand tab", "; exit 3", "a|b&c>d<e", "\"double\"", "#comment", "\xff\xfe\x80 not UTF-8 \xc3",
    "kavrin-0000000000000000 value",  // a line that looks like a marker of another run
    "x\nkavrin-0000000000000000 value\ny",
};

// A script that prints each value in its own section, each with a line feed after it.
Script echo_script(const std::vector<std::string>& values) {
  Script s;
  for (size_t i = 0; i < values.size(); ++i) s.bind("V" + std::to_string(i), values[i]);
  std::string body;
  for (size_t i = 0; i < values.size(); ++i)
    body += "printf '%s v" + std::to_string(i) + "\\n' \"$KV_MARK\"\nprintf '%s\\n' \"$V" + std::to_string(i) + "\"\n";
  s.body(body);
  return s;
}

}  // namespace

TEST(RemoteScript, ValuesComeBackWholeThroughShAndDash) {
  std::vector<std::string> values(std::begin(kHostile), std::end(kHostile));
  for (const char* shell : {"/bin/sh", "/usr/bin/dash", "/bin/bash"}) {
    Script s = echo_script(values);
    auto out = process::run_capture({shell, "-c", s.text()});
    ASSERT_TRUE(out) << shell;
    ASSERT_EQ(out->status, 0) << shell << ": " << out->err;
    auto sections = parse_sections(out->out, s.marker());
    ASSERT_EQ(sections.size(), values.size()) << shell << ": " << out->out;
    for (size_t i = 0; i < values.size(); ++i)
      EXPECT_EQ(sections["v" + std::to_string(i)], values[i] + "\n") << shell << " #" << i;
  }
}

TEST(RemoteScript, SectionsNeedTheRunsNonce) {
  Script a, b;
  EXPECT_NE(a.nonce(), b.nonce());
  // Output of a server tool naming a section with another run's marker, or the bare word, stays
  // inside the section it is in; text before the first marker (a login banner) is dropped.
  std::string m = a.marker();
  std::string out = "banner\n" + m + " one\nfirst\n" + b.marker() + " two\nkavrin- two\n" + m + "  two\n" + m +
                    " two\nsecond\r\n" + m + " one\nrepeated\n";
  auto s = parse_sections(out, m);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s["one"], "first\n" + b.marker() + " two\nkavrin- two\n");
  EXPECT_EQ(s[" two"], "");
  EXPECT_EQ(s["two"], "second\r\n");
  // Keys are injective: ids that differ only by quotes, CR or LF get different sections.
  std::set<std::string> keys;
  for (const char* id : {"a'b", "ab", "a\"b", "a\rb", "a\nb", "a b", "a-b", "a_b", ""}) keys.insert(section_key(id));
  EXPECT_EQ(keys.size(), 9u);
}

TEST(RemoteStep, SuccessNeedsAKnownExitStatus) {
  struct Case {
    bool known;
    int32_t code;
    bool ok;
    const char* detail;
  } cases[] = {{true, 0, true, "exit 0"},
               {false, 0, false, "without saying how the step ended"},
               {true, 3, false, "exit 3"},
               {false, 3, false, "without saying how the step ended"}};
  for (const auto& c : cases) {
    StepResult r;
    r.out.ended_known = c.known;
    r.out.exit_code = c.code;
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_NE(r.detail().find(c.detail), std::string::npos) << r.detail();
    StepOptions o;
    o.name = "list the units";
    if (c.ok) {
      EXPECT_NO_THROW(require_ok(o, r));
    } else {
      EXPECT_THROW(require_ok(o, r), CoreError);
      EXPECT_TRUE(failure_text(o, r).starts_with("Could not list the units: ")) << failure_text(o, r);
    }
  }
}

namespace {

class RemoteSteps : public FakeServerSuite {
 protected:
  std::shared_ptr<SshSession> session(Core& core, const TestUser& u) {
    core.trust(*server_->sshd);
    auto snap = core.ok("ssh_connect", {{"request", request_for(*server_->sshd, u.name, password_creds(u.password))}});
    return run(lookup_session(*core.state, snap["id"]));
  }
  // How many processes on this machine have `token` in their command line.
  static int processes_with(const std::string& token) {
    int n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      std::string cmd = te::slurp(it->path() / "cmdline");
      if (cmd.find(token) != std::string::npos && std::to_string(::getpid()) != it->path().filename().string()) ++n;
    }
    return n;
  }
};

template <typename T>
T run_in_call(const CallScope& scope, Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(scope.executor(), std::move(task), [&p](std::exception_ptr e, T v) {
    if (e)
      p.set_exception(e);
    else
      p.set_value(std::move(v));
  });
  return f.get();
}

}  // namespace

TEST_P(RemoteSteps, HostileValuesAndInputAsUserAndRoot) {
  const auto& u = GetParam();
  Core core;
  auto s = session(core, u);
  std::vector<std::string> values(std::begin(kHostile), std::end(kHostile));
  std::string input = "first line\n" + std::string(200 * 1024, 'x') + "\nno line feed";
  for (auto priv : {Privilege::User, Privilege::Root}) {
    if (priv == Privilege::Root) run(ensure_sudo(*s, std::string(u.password)));
    Script sc = echo_script(values);
    sc.body("printf '%s input\\n' \"$KV_MARK\"\ncat\nprintf '\\n%s id\\n' \"$KV_MARK\"\nid -u\n");
    StepOptions o;
    o.name = "echo values";
    o.privilege = priv;
    o.input = input;
    auto r = run(run_step(*s, sc.text(), o));
    ASSERT_TRUE(r.ok()) << r.detail();
    EXPECT_EQ(r.as_root, priv == Privilege::Root);
    auto sections = parse_sections(r.out.stdout_text, sc.marker());
    // Output reaches the core as UTF-8, invalid bytes replaced; everything else comes back whole.
    for (size_t i = 0; i < values.size(); ++i)
      EXPECT_EQ(sections["v" + std::to_string(i)], utf8_lossy(values[i] + "\n")) << i;
    // The input is the command's, whole: the password line went to sudo only.
    EXPECT_EQ(sections["input"], input + "\n");
    EXPECT_EQ(sections["id"], priv == Privilege::Root ? "0\n" : std::to_string(uid_of(u.name)) + "\n");
  }
  // A password with a line break would put its rest on a root command's input: refused.
  try {
    run(ensure_sudo(*s, std::string("pw\nDROP ROLE x;")));
    ADD_FAILURE() << "a password with a line break was taken";
  } catch (const CoreError& e) {
    EXPECT_EQ(e.message(), kLineBreakRefusal);
  }
}

TEST_P(RemoteSteps, ALimitEndsAStubbornStepAndItsProcessGroup) {
  const auto& u = GetParam();
  Core core;
  auto s = session(core, u);
  run(ensure_sudo(*s, std::string(u.password)));
  int n = 0;
  for (auto priv : {Privilege::User, Privilege::Root}) {
    // A step that ignores TERM, with a child that ignores it too, each named by a token.
    std::string token = "31" + std::to_string(::getpid() % 1000) + std::to_string(n++) + "7";
    Script sc;
    sc.bind("T", token);
    sc.body("trap '' TERM\nsh -c 'trap \"\" TERM; exec sleep \"$0\"' \"$T\" &\nsleep \"$T\"\n");
    StepOptions o;
    o.name = "wait for ever";
    o.privilege = priv;
    o.limit = std::chrono::seconds(2);
    o.stop_grace = std::chrono::seconds(1);
    auto t0 = std::chrono::steady_clock::now();
    try {
      run(run_step(*s, sc.text(), o));
      ADD_FAILURE() << "a step past its limit succeeded";
    } catch (const CoreError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Ssh);
      EXPECT_EQ(e.message(),
                "SSH protocol error: The step 'wait for ever' did not finish within 2 s. Its processes on the server "
                "were ended.");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(12));
    EXPECT_EQ(processes_with(token), 0) << token;
  }
}

TEST_P(RemoteSteps, TheCallsLimitBoundsEveryCommandInIt) {
  const auto& u = GetParam();
  Core core;
  auto s = session(core, u);
  std::string token = "32" + std::to_string(::getpid() % 1000) + "9";
  auto bound = std::make_shared<CallBound>();
  bound->command = "systemd_list";
  bound->limit = std::chrono::seconds(2);
  bound->deadline = std::chrono::steady_clock::now() + bound->limit;
  CallScope scope(bound);
  // A plain command of a module not yet on the step runner: its channel goes at the call's limit.
  try {
    run_in_call(scope, s->exec("sleep 5"));
    ADD_FAILURE() << "a command past its call's limit answered";
  } catch (const CoreError& e) {
    EXPECT_EQ(e.message(), "SSH protocol error: systemd_list did not finish within 2 s.");
  }
  // A step: it is ended on the server too, and its text names both.
  auto fresh = std::make_shared<CallBound>();
  fresh->command = "systemd_list";
  fresh->limit = std::chrono::seconds(2);
  fresh->deadline = std::chrono::steady_clock::now() + fresh->limit;
  CallScope step_scope(fresh);
  StepOptions o;
  o.name = "list the units";
  try {
    run_in_call(step_scope, run_step(*s, "trap '' TERM; sleep " + token + "2", o));
    ADD_FAILURE() << "a step past its call's limit answered";
  } catch (const CoreError& e) {
    EXPECT_EQ(e.message(),
              "SSH protocol error: systemd_list: the step 'list the units' did not finish within 2 s. Its processes on "
              "the server were ended.");
  }
  EXPECT_EQ(processes_with(token + "2"), 0);
  // The window going away cancels the call, and the step under way is ended.
  auto later = std::make_shared<CallBound>();
  later->command = "systemd_list";
  later->limit = std::chrono::seconds(60);
  later->deadline = std::chrono::steady_clock::now() + later->limit;
  CallScope scope2(later);
  auto fut = std::async(std::launch::async, [&] { return run_in_call(scope2, run_step(*s, "sleep " + token + "3", o)); });
  for (int i = 0; i < 100 && processes_with(token + "3") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(cancel_all_calls(), 1u);
  try {
    fut.get();
    ADD_FAILURE() << "a cancelled call answered";
  } catch (const CoreError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Cancelled);
  }
  EXPECT_EQ(processes_with(token + "3"), 0);
}

INSTANTIATE_TEST_SUITE_P(Users, RemoteSteps, ::testing::Values(kBash, kDash), user_name);

// The user whose one rule is `NOPASSWD: /usr/local/sbin/docker`.
class CommandLimitedRule : public FakeServerSuite {};

TEST_P(CommandLimitedRule, OneProgramRunsThroughSudoDirectlyAndGetsNoPassword) {
  const auto& u = GetParam();
  Core core;
  core.trust(*server_->sshd);
  auto snap = core.ok("ssh_connect", {{"request", request_for(*server_->sshd, u.name, password_creds(u.password))}});
  auto s = run(lookup_session(*core.state, snap["id"]));
  fakes().scenario("docker", {{"containers", Json::array()}});
  StepOptions o;
  o.name = "list the containers";
  o.privilege = Privilege::Root;
  // Without a password, and with one remembered: sudo asks none for docker, so the command's input
  // stays empty (the password is never given to it).
  for (bool remembered : {false, true}) {
    if (remembered) run(ensure_sudo(*s, std::string(u.password)));
    fakes().clear_log();
    auto r = run(run_program(*s, {"docker", "ps", "-a"}, o));
    EXPECT_TRUE(r.ok()) << r.detail();
    auto calls = fakes().calls("docker");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].uid, 0u);
    EXPECT_EQ(calls[0].stdin_text, "");
  }
  // The docker commands: detected and run through sudo as docker itself, on a new session too.
  fakes().clear_log();
  auto fresh = core.ok("ssh_connect", {{"request", request_for(*server_->sshd, u.name, password_creds(u.password))}});
  EXPECT_EQ(core.ok("docker_ps", {{"sessionId", fresh["id"]}}), Json::array());
  auto calls = fakes().calls("docker");
  ASSERT_EQ(calls.size(), 3u);  // info as the user, info through sudo, ps through sudo
  EXPECT_EQ(calls[2].uid, 0u);
  EXPECT_EQ(calls[2].argv[0], "ps");
  // A root shell is not what the rule allows: the failure says sudo refused and what would help.
  StepOptions sh = o;
  sh.name = "list the containers in a shell";
  auto r = run(run_step(*s, "docker ps", sh));
  EXPECT_FALSE(r.ok());
  EXPECT_NE(failure_text(sh, r).find("sudo refused to run it as root"), std::string::npos) << failure_text(sh, r);
}

INSTANTIATE_TEST_SUITE_P(Users, CommandLimitedRule, ::testing::Values(TestUser{te::kNopwUser, te::kNopwPassword}),
                         user_name);
