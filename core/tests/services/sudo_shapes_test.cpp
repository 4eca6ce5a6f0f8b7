// The fake-tool harness itself, and the sudo shapes (input, streaming, script) against the real
// password rule of the bash and the dash user, with the secret watcher on every privileged command.
#include <gtest/gtest.h>

#include "remote/sudo.hpp"
#include "services_support.hpp"

using namespace kavrin;
using namespace kavrin::testing;

namespace {

class SudoShapes : public FakeServerSuite {
 protected:
  std::shared_ptr<SshSession> session(Core& core, const TestUser& u) {
    core.trust(*server_->sshd);
    auto snap = core.ok("ssh_connect", {{"request", request_for(*server_->sshd, u.name, password_creds(u.password))}});
    return run(lookup_session(*core.state, snap["id"]));
  }
};

}  // namespace

TEST(FakeHarness, LogsHarnessCallsAndHandsOthersToTheRealTool) {
  te::FakeTools fakes;
  fakes.scenario("systemctl", {{"units", {{"system", {{{"name", "a.service"}, {"active", "active"}}}}}}});
  // Outside the harness: the real systemctl, which cannot reach systemd here.
  std::string out;
  EXPECT_NE(te::run({"/usr/local/sbin/systemctl", "list-units"}, &out, {}, {}, true), 0);
  EXPECT_NE(out.find("systemd"), std::string::npos) << out;
  EXPECT_TRUE(fakes.calls().empty());
  // Inside: answered from the scenario and logged with argv, uid and standard input.
  std::string env = "KAVRIN_FAKE_HOME=" + fakes.dir().string();
  EXPECT_EQ(te::run({"/usr/local/sbin/systemctl", "list-units"}, &out, "some input", {env}), 0);
  EXPECT_EQ(out, "a.service loaded active dead \n");
  auto calls = fakes.calls("systemctl");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"list-units"}));
  EXPECT_EQ(calls[0].uid, 0u);
  EXPECT_EQ(calls[0].stdin_text, "some input");
  // A rule answers before the model.
  fakes.scenario("apt-get", {{"rules", {{{"match", "^install "}, {"stdout", "done\n"}, {"exit", 3}}}}});
  EXPECT_EQ(te::run({"/usr/local/sbin/apt-get", "install", "x"}, &out, {}, {env}), 3);
  EXPECT_EQ(out, "done\n");
}

TEST_P(SudoShapes, InputStreamingScriptAndTheCommandCap) {
  const auto& u = GetParam();
  Core core;
  auto s = session(core, u);

  // The test users' exec channels see the fakes first on PATH (PAM keeps sshd's SetEnv).
  auto path = run(s->exec("echo $PATH; command -v systemctl"));
  EXPECT_EQ(path.stdout_text, std::string(te::kFakePath) + "\n/usr/local/sbin/systemctl\n");

  // Without a remembered password every shape is `sudo -n`, which the password rule refuses.
  auto refused = run(sudo_exec_input(*s, "id -u", ""));
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.stderr_text.find("password is required"), std::string::npos) << refused.stderr_text;
  EXPECT_FALSE(run(can_sudo(*s)));

  run(ensure_sudo(*s, std::string(u.password)));
  EXPECT_TRUE(run(can_sudo(*s)));

  // input: sudo takes its line only; the rest is the command's (read byte by byte, then counted).
  std::string big(200 * 1024, 'x');
  auto in = run(sudo_exec_input(*s, "id -u; IFS= read -r a; IFS= read -r b; echo \"$a\"; echo \"$b\"; wc -c",
                                "first\nsecond\n" + big));
  EXPECT_EQ(in.exit_code, 0) << in.stderr_text;
  EXPECT_EQ(in.stdout_text, "0\nfirst\nsecond\n" + std::to_string(big.size()) + "\n");

  // streaming: lines as they come, and a cancel ends a command that would run on.
  auto job = JobControl::create();
  std::vector<std::string> lines;
  std::mutex mu;
  auto fut = std::async(std::launch::async, [&] {
    return runtime().block_on(sudo_exec_streaming(*s, "id -u; echo two; sleep 30", job, [&](std::string l) {
      std::lock_guard lk(mu);
      lines.push_back(std::move(l));
    }));
  });
  auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) {
    {
      std::lock_guard lk(mu);
      if (lines.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  job->cancel();
  EXPECT_THROW(fut.get(), CoreError);
  EXPECT_EQ(lines, (std::vector<std::string>{"0", "two"}));
  lines.clear();
  auto code = run(sudo_exec_streaming(*s, "echo a; echo b >&2; exit 3", nullptr, [&](std::string l) { lines.push_back(l); }));
  EXPECT_EQ(code, 3);
  EXPECT_EQ(lines.size(), 2u);

  // script: runs as the login user; its own sudo calls (plain, -n, through a pipe) run as root; the
  // password folder is gone afterwards.
  auto script = run(sudo_script(*s,
                                "id -un\nsudo id -u\nsudo -n id -u\necho piped | sudo -n tee /dev/null\n"
                                "sudo -u root -n id -un\necho \"$SUDO_ASKPASS\"\n"
                                "stat -c '%a %U' \"$(dirname \"$SUDO_ASKPASS\")\" \"$(dirname \"$SUDO_ASKPASS\")/pw\"\nexit 4"));
  EXPECT_EQ(script.exit_code, 4) << script.stderr_text;
  std::istringstream ss(script.stdout_text);
  std::vector<std::string> got;
  for (std::string l; std::getline(ss, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 8u) << script.stdout_text << script.stderr_text;
  EXPECT_EQ(got[0], u.name);
  EXPECT_EQ(got[1], "0");
  EXPECT_EQ(got[2], "0");
  EXPECT_EQ(got[3], "piped");
  EXPECT_EQ(got[4], "root");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(got[5]).parent_path())) << got[5];
  // While it ran, the folder and the password file were the login user's alone.
  EXPECT_EQ(got[6], std::string("700 ") + u.name);
  EXPECT_EQ(got[7], std::string("600 ") + u.name);

  // The command text is the login shell's one -c argument: above 128 KiB it is refused here.
  std::string long_cmd = "echo " + std::string(kMaxCommandText, 'y');
  try {
    run(s->exec(long_cmd));
    ADD_FAILURE() << "a command over 128 KiB was sent";
  } catch (const CoreError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Invalid);
    EXPECT_NE(e.message().find("too long"), std::string::npos) << e.message();
  }
  auto at_cap = run(s->exec(": " + std::string(kMaxCommandText - 2, 'y')));
  EXPECT_EQ(at_cap.exit_code, 0) << at_cap.stderr_text;
}

INSTANTIATE_TEST_SUITE_P(Users, SudoShapes, ::testing::Values(kBash, kDash), user_name);
