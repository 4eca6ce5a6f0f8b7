// The Docker and process commands through kavrin-ipc (and the core in-process for the detection
// race), against the fake docker and real ps, kill and renice, for the bash and the dash user with
// their password rule and for a user without sudo. The secret watcher runs through every test.
#include <gtest/gtest.h>

#include "services_support.hpp"

using namespace kavrin;
using namespace kavrin::testing;
using Json = nlohmann::ordered_json;

namespace {

class HostIpc : public FakeServerSuite {
 protected:
  static Json containers() {
    return Json::array({{{"id", "abc123"}, {"name", "web"}, {"image", "nginx:1"}, {"status", "Up 2 hours"},
                         {"state", "running"}, {"ports", "0.0.0.0:80->80/tcp\t:::80->80/tcp"}},
                        {{"id", "def456"}, {"name", "db"}, {"image", "postgres"}, {"status", "Exited (0)"},
                         {"state", "exited"}, {"ports", ""}}});
  }
  std::vector<std::string> docker_calls() { return calls_of("docker"); }
};

}  // namespace

TEST_P(HostIpc, DockerThroughSudoAfterTheDetection) {
  const auto& u = GetParam();
  fakes().scenario("docker", {{"group", Json::array()},
                              {"containers", containers()},
                              {"logs", {{"abc123", {{"stdout", "out line\n"}, {"stderr", "err line\n"}}},
                                        {"def456", {{"exit", 1}}}}},
                              {"prune", "Total reclaimed space: 0B\n"}});
  ServicesIpc ipc(home_, *server_->sshd);
  std::string id = ipc.connect(u);

  // Root needed and no password: the refusal, nothing stored, so the next call detects again.
  std::string refusal =
      "Docker needs root on this server. Add a sudo password to the server profile (Authentication → sudo "
      "password), or add this user to the docker group.";
  EXPECT_EQ(ipc.fails("docker_ps", {{"sessionId", id}}), refusal);
  EXPECT_EQ(ipc.fails("docker_prune", {{"sessionId", id}}), refusal);
  EXPECT_EQ(docker_calls(), (std::vector<std::string>{me() + " info", me() + " info"}));

  fakes().clear_log();
  auto rows = ipc.ok("docker_ps", {{"sessionId", id}, {"sudoPassword", u.password}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], containers()[0]);
  EXPECT_EQ(rows[1]["ports"], "");
  EXPECT_EQ(ipc.ok("docker_logs", {{"sessionId", id}, {"containerId", "abc123"}}), "out line\nerr line\n");
  EXPECT_EQ(ipc.fails("docker_logs", {{"sessionId", id}, {"containerId", "def456"}, {"tail", 0}}),
            "docker logs failed (exit 1)");
  EXPECT_EQ(ipc.ok("docker_logs", {{"sessionId", id}, {"containerId", "zzz"}}),
            "Error response from daemon: No such container: zzz\n");
  ipc.ok("docker_action", {{"sessionId", id}, {"containerId", "def456"}, {"action", "start"}});
  ipc.ok("docker_action", {{"sessionId", id}, {"containerId", "abc123"}, {"action", "remove"}});
  EXPECT_EQ(ipc.fails("docker_action", {{"sessionId", id}, {"containerId", "-zzz'; id"}, {"action", "remove"}}),
            "docker Remove failed: Error response from daemon: No such container: -zzz'; id");
  EXPECT_EQ(ipc.ok("docker_prune", {{"sessionId", id}}), "Total reclaimed space: 0B\n");
  EXPECT_EQ(docker_calls(), (std::vector<std::string>{
                                me() + " info",  // the plain try, then the privileged one
                                root() + " info",
                                root() + " ps -a --format {{.ID}}\t{{.Names}}\t{{.Image}}\t{{.Status}}\t{{.State}}\t{{.Ports}}",
                                root() + " logs --tail 200 -- abc123",
                                root() + " logs --tail 1 -- def456",
                                root() + " logs --tail 200 -- zzz",
                                root() + " start -- def456",
                                root() + " rm -f -- abc123",
                                root() + " rm -f -- -zzz'; id",
                                root() + " system prune -f",
                            }));
  auto state = fakes().state("docker");
  ASSERT_EQ(state["containers"].size(), 1u);
  EXPECT_EQ(state["containers"][0]["state"], "running");

  // Compose in a folder whose name holds a quote; a missing folder fails with the shell's words.
  TempDir project;
  auto dir = project / "my 'app'";
  std::filesystem::create_directories(dir);
  fakes().scenario("docker", {{"compose", {{dir.string(), "Container web"}}}});
  fakes().clear_log();
  EXPECT_EQ(ipc.ok("docker_compose_up", {{"sessionId", id}, {"directory", dir.string()}}), "Container web up\n");
  EXPECT_EQ(ipc.ok("docker_compose_down", {{"sessionId", id}, {"directory", dir.string()}}), "Container web down\n");
  auto missing = ipc.fails("docker_compose_up", {{"sessionId", id}, {"directory", (project / "nope").string()}});
  EXPECT_TRUE(missing.starts_with("compose up failed: ")) << missing;
  EXPECT_NE(missing.find("cd"), std::string::npos) << missing;
  auto calls = fakes().calls("docker");
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].cwd, dir.string());
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"compose", "up", "-d"}));
}

TEST_P(HostIpc, DockerForAGroupMemberNeverUsesSudo) {
  const auto& u = GetParam();
  fakes().scenario("docker", {{"group", Json::array({u.name})}, {"containers", containers()}});
  ServicesIpc ipc(home_, *server_->sshd);
  std::string id = ipc.connect(u);
  ipc.ok("docker_ps", {{"sessionId", id}, {"sudoPassword", u.password}});
  // Leaving the group later changes nothing for this session: the prefix stays "docker".
  fakes().scenario("docker", {{"group", Json::array()}, {"containers", containers()}});
  auto msg = ipc.fails("docker_action", {{"sessionId", id}, {"containerId", "abc123"}, {"action", "stop"}});
  EXPECT_TRUE(msg.starts_with("docker Stop failed: permission denied")) << msg;
  for (auto& c : fakes().calls("docker")) EXPECT_EQ(c.uid, uid_of(u.name)) << c.argv[0];
}

TEST_P(HostIpc, ProcessesListSignalAndRenice) {
  const auto& u = GetParam();
  UserProcess mine(u.name, {"sleep", "120"});
  UserProcess roots("root", {"sleep", "121"});
  ServicesIpc ipc(home_, *server_->sshd);
  std::string id = ipc.connect(u);

  auto rows = ipc.ok("process_list", {{"sessionId", id}, {"sort", "pid"}, {"limit", 500}});
  bool seen = false;
  for (auto& r : rows)
    if (r["pid"] == mine.pid()) {
      seen = true;
      EXPECT_EQ(r["user"], u.name);
      EXPECT_EQ(r["command"], "sleep 120");
      EXPECT_TRUE(r["cpuPercent"].is_number());
    }
  if (rows.size() < 500) {  // a busy machine may have more processes than one list holds
    EXPECT_TRUE(seen);
  }
  EXPECT_EQ(ipc.ok("process_list", {{"sessionId", id}, {"limit", 0}}).size(), 1u);

  // Checks come before anything is sent.
  EXPECT_EQ(ipc.fails("process_signal", {{"sessionId", id}, {"pid", 0}, {"signal", "term"}}), "Invalid PID.");
  EXPECT_EQ(ipc.fails("process_renice", {{"sessionId", id}, {"pid", 0}, {"nice", 20}}), "Invalid PID.");
  EXPECT_EQ(ipc.fails("process_renice", {{"sessionId", id}, {"pid", mine.pid()}, {"nice", 20}}),
            "Nice value must be between -20 and 19.");
  EXPECT_EQ(ipc.fails("process_renice", {{"sessionId", id}, {"pid", mine.pid()}, {"nice", -21}}),
            "Nice value must be between -20 and 19.");
  // A wrong password fails first (on a session of its own: the session keeps what it was given).
  std::string other = ipc.connect(u);
  EXPECT_EQ(ipc.fails("process_signal", {{"sessionId", other}, {"pid", 0}, {"signal", "term"}, {"sudoPassword", "wrong"}}),
            "Could not cache sudo credentials. Check the sudo password.");

  // Without a password only the user's own processes.
  ipc.ok("process_renice", {{"sessionId", id}, {"pid", mine.pid()}, {"nice", 19}});
  EXPECT_EQ(mine.nice(), 19);
  EXPECT_EQ(ipc.fails("process_renice", {{"sessionId", id}, {"pid", mine.pid()}, {"nice", -20}}),
            "Could not renice PID " + std::to_string(mine.pid()) + ".");
  EXPECT_EQ(ipc.fails("process_signal", {{"sessionId", id}, {"pid", roots.pid()}, {"signal", "hup"}}),
            "Could not signal PID " + std::to_string(roots.pid()) + " (permission denied?).");
  EXPECT_TRUE(roots.alive());

  // With the password primed: a negative nice and a signal to root's process go through sudo.
  ipc.ok("process_renice", {{"sessionId", id}, {"pid", mine.pid()}, {"nice", -20}, {"sudoPassword", u.password}});
  EXPECT_EQ(mine.nice(), -20);
  ipc.ok("process_signal", {{"sessionId", id}, {"pid", roots.pid()}, {"signal", "kill"}});
  for (int i = 0; i < 200 && roots.alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(roots.alive());
  ipc.ok("process_signal", {{"sessionId", id}, {"pid", mine.pid()}, {"signal", "term"}});
  for (int i = 0; i < 200 && mine.alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(mine.alive());
}

INSTANTIATE_TEST_SUITE_P(Users, HostIpc, ::testing::Values(kBash, kDash), user_name);

// The pid refusal is the only guard in front of kill (a shell builtin, so no fake sees it): a pid
// that procps would narrow to -1 must never reach the server. Run as the user without sudo, whose
// own processes are all a broken refusal could reach.
TEST(HostPlainUser, HugePidsAreRefusedAndNothingIsSignalled) {
  FakeServer server;
  TempDir home;
  UserProcess sleeper(kPlain.name, {"sleep", "122"});
  ServicesIpc ipc(home, *server.sshd);
  std::string id = ipc.connect(kPlain);
  for (uint64_t pid : {uint64_t(4294967295u), uint64_t(4294967294u), uint64_t(2147483648u)}) {
    EXPECT_EQ(ipc.fails("process_signal", {{"sessionId", id}, {"pid", pid}, {"signal", "kill"}}), "Invalid PID.") << pid;
    EXPECT_EQ(ipc.fails("process_renice", {{"sessionId", id}, {"pid", pid}, {"nice", 5}}), "Invalid PID.") << pid;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(sleeper.alive());
  // Its own process it may signal; no sudo rule, so nothing else.
  EXPECT_EQ(ipc.fails("process_signal", {{"sessionId", id}, {"pid", 1}, {"signal", "term"}}),
            "Could not signal PID 1 (permission denied?).");
  ipc.ok("process_signal", {{"sessionId", id}, {"pid", sleeper.pid()}, {"signal", "term"}});
  for (int i = 0; i < 200 && sleeper.alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(sleeper.alive());

  // A journal that cannot be read and prints nothing, with no sudo to try.
  server.fakes.scenario("journalctl", {{"rules", {{{"match", "."}, {"exit", 1}}}}});
  EXPECT_EQ(ipc.fails("systemd_journal", {{"sessionId", id}, {"unit", "nginx"}}), "Could not read journal (permissions?).");
}

// Two first Docker calls on a fresh session: the detection runs once.
TEST(HostDockerRace, FirstCallsDetectOnce) {
  FakeServer server;
  server.fakes.scenario("docker", {{"group", Json::array()}, {"containers", Json::array()}});
  te::SecretWatcher watch(kBash.password);
  Core core;
  core.trust(*server.sshd);
  auto snap = core.ok("ssh_connect", {{"request", request_for(*server.sshd, kBash.name, password_creds(kBash.password))}});
  std::string id = snap["id"];
  std::vector<std::future<CallResult>> calls;
  for (int i = 0; i < 2; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      return core.call("docker_ps", {{"sessionId", id}, {"sudoPassword", kBash.password}});
    }));
  for (auto& f : calls) EXPECT_TRUE(f.get().ok);
  int info = 0, ps = 0;
  for (auto& c : server.fakes.calls("docker")) (c.argv[0] == "info" ? info : ps)++;
  EXPECT_EQ(info, 2);  // one detection: the plain try and the privileged one
  EXPECT_EQ(ps, 2);
  EXPECT_EQ(watch.stop(), std::vector<std::string>{});
}
