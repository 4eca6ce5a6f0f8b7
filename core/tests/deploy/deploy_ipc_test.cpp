// The deploy commands through kavrin-ipc, for the bash and the dash user: the comparisons and the
// preview answer, a release deploy runs its hooks and publishes, runs are listed, refused while one
// is active on the same root, cancelled and cleared, a release is rolled back, and requests with a
// duplicate or missing key are refused before anything runs.
#include <gtest/gtest.h>

#include "../support/ipc_client.hpp"
#include "deploy_support.hpp"

using namespace kavrin;
using namespace kavrin::testing;

namespace {

// Each test runs against loopback servers that the whole suite shares: a client first records the
// server's host key, then opens a session, and that session's id goes into every remote command. A
// deploy answers at once, and its outcome arrives later as update events, so a test has to wait
// for the run's final event before it checks files, clears the list or starts the next deploy on
// the same root.
class DeployIpc : public ::testing::TestWithParam<DeployUser> {
 protected:
  static void SetUpTestSuite() { servers_ = new DeployServers(); }
  static void TearDownTestSuite() {
    delete servers_;
    // Cleared so that a repeated run of the suite in one process starts from null and not from a
    // dangling pointer.
    servers_ = nullptr;
  }
  static inline DeployServers* servers_ = nullptr;
};

class Ipc : public IpcClient {
 public:
  // The host key is recorded before any connect, so that ssh_connect finds the server already
  // known in this fresh HOME.
  Ipc(const TempDir& home, const te::Sshd& sshd) : IpcClient(home, {"PATH=/usr/bin:/bin"}) {
    Json rec = {{"host", "127.0.0.1"}, {"port", sshd.port()}, {"keyType", "ssh-ed25519"},
                {"fingerprint", sshd.host_fingerprint()}, {"acceptedAt", "2026-01-01T00:00:00+00:00"}};
    // EXPECT and not ASSERT: a fatal assertion returns from the function, which googletest does
    // not allow in a constructor.
    EXPECT_TRUE(call("known_hosts_trust", {{"record", rec}}).contains("ok"));
  }
  // A refusal is reported as a non-fatal failure with the whole answer, and the caller gets null.
  // A test that needs a field from the result must expect that null after a failure.
  Json ok(const std::string& cmd, Json args) {
    auto a = call(cmd, std::move(args), std::chrono::seconds(60));
    EXPECT_TRUE(a.contains("ok")) << cmd << ": " << a.dump();
    return a.contains("ok") ? a["ok"] : Json();
  }
  // The last event of the run once it has finished.
  Json finished(const std::string& run_id) {
    Json last;
    // Each poll goes through the run's events again and keeps the last match. If the time runs
    // out, the caller gets the latest unfinished state, or null if no event came, and its own
    // status check fails.
    wait_until(
        [&] {
          for (auto& e : events_named("deploy://update"))
            if (e["payload"]["id"] == run_id) last = e["payload"];
          // The object check comes first because `last` is null until the run's first event.
          return last.is_object() && last["finishedAt"].is_string();
        },
        std::chrono::seconds(120));
    return last;
  }
};

}  // namespace

// The stages build on each other: the run list, the two releases and the final count all depend on
// the deploys before them.
TEST_P(DeployIpc, CompareDeployListCancelAndRollBack) {
  const auto& u = GetParam();
  TempDir home, local;
  RemoteDir remote(u.name);
  write_file(local / "index.html", "<h1>hi</h1>");
  fs::create_directories(local / "node_modules");
  remote.put("old.txt", "remote only");
  // Declared after `home`, so the client is destroyed before its data folder.
  Ipc ipc(home, *servers_->full);
  auto conn = ipc.ok("ssh_connect", {{"request", request_for(*servers_->full, u.name, password_creds(u.password))}});
  std::string sid = conn["id"];

  // This compares with the remote root itself, so old.txt counts as removed. The later deploy_diff
  // has releases on and looks at current instead.
  auto cmp = ipc.ok("files_compare", {{"sessionId", sid}, {"localPath", local.path().string()}, {"remotePath", remote.str()}});
  EXPECT_EQ(cmp["addedCount"], 1);
  EXPECT_EQ(cmp["removed"], Json({"old.txt"}));
  auto preview = ipc.ok("deploy_local_preview", {{"localPath", local.path().string()}, {"excludes", Json::array()}});
  EXPECT_EQ(preview["includedFiles"], 1);
  // The empty node_modules folder is the one skipped entry.
  EXPECT_EQ(preview["skipped"], 1);

  Json req = {{"localPath", local.path().string()}, {"remotePath", remote.str()}, {"releases", true},
              {"postCommands", {"echo \"hook in $(pwd)\""}}, {"targetId", "t-1"}};
  auto diff = ipc.ok("deploy_diff", {{"sessionId", sid}, {"request", req}});
  EXPECT_EQ(diff["targetPath"], remote.str() + "/current");

  auto started = ipc.ok("deploy_start", {{"sessionId", sid}, {"request", req}});
  EXPECT_EQ(started["status"], "preparing");
  EXPECT_EQ(started["label"], local.path().filename().string());
  EXPECT_EQ(started["targetId"], "t-1");
  auto done = ipc.finished(started["id"]);
  ASSERT_EQ(done["status"], "completed") << done.dump();
  std::string first = done["release"];
  bool hook_ran = false;
  // The hook prints its working directory, which shows that it ran inside the new release folder
  // and not in the remote root.
  for (auto& l : done["log"]) hook_ran = hook_ran || l == "hook in " + remote.str() + "/releases/" + first;
  EXPECT_TRUE(hook_ran) << done.dump();
  EXPECT_EQ(te::slurp(remote / "current" / "index.html"), "<h1>hi</h1>");

  // A second run on the same root (spelt with a trailing slash) is refused while one is active.
  Json slow = req;
  // The sleep keeps this run active while the refusal, the listing and the cancel are tried.
  slow["postCommands"] = {"sleep 30"};
  auto running = ipc.ok("deploy_start", {{"sessionId", sid}, {"request", slow}});
  Json again = req;
  again["remotePath"] = remote.str() + "/";
  auto refused = ipc.call("deploy_start", {{"sessionId", sid}, {"request", again}});
  // The message repeats the path as requested, slash included, although the match with the active
  // run ignores the slash.
  EXPECT_EQ(refused["err"]["message"], "A deploy to " + remote.str() + "/ is already running.") << refused.dump();
  auto runs = ipc.ok("deploy_runs", Json::object());
  // The finished run and the sleeping one; the refused start left no entry.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["id"], started["id"]);
  EXPECT_TRUE(ipc.ok("deploy_cancel", {{"runId", running["id"]}}).is_null());
  // Cancel answers before the run has ended. Clearing without this wait could leave the run in the
  // list, which is expected to be empty below.
  auto stopped = ipc.finished(running["id"]);
  EXPECT_EQ(stopped["status"], "cancelled");
  EXPECT_EQ(ipc.call("deploy_cancel", {{"runId", "nope"}})["err"]["message"], "Deploy nope is unknown.");
  EXPECT_TRUE(ipc.ok("deploy_clear_finished", Json::object()).is_null());
  EXPECT_EQ(ipc.ok("deploy_runs", Json::object()), Json::array());

  // A second release, then back to the first.
  write_file(local / "index.html", "<h1>v2</h1>");
  auto second = ipc.finished(ipc.ok("deploy_start", {{"sessionId", sid}, {"request", req}})["id"]);
  ASSERT_EQ(second["status"], "completed") << second.dump();
  auto releases = ipc.ok("deploy_releases", {{"sessionId", sid}, {"remotePath", remote.str()}});
  // The cancelled run does not show up as a release.
  ASSERT_EQ(releases.size(), 2u);
  EXPECT_EQ(releases[0]["isCurrent"], true);
  ipc.ok("deploy_rollback", {{"sessionId", sid}, {"remotePath", remote.str()}, {"release", first}});
  // The local folder holds v2 by now, so the old text can only come from the first release.
  EXPECT_EQ(te::slurp(remote / "current" / "index.html"), "<h1>hi</h1>");

  // Refusals of the request record, before any run exists.
  std::string dup = "{\"id\":900,\"cmd\":\"deploy_start\",\"args\":{\"sessionId\":\"" + sid +
                    "\",\"request\":{\"localPath\":\"/a\",\"remotePath\":\"/b\",\"localPath\":\"/c\"}}}";
  // Sent as raw text because a Json object cannot hold the same key twice. The id 900 stays clear
  // of the numbers the client gives its own calls.
  ipc.send_line(dup);
  auto dup_answer = ipc.answer(900, "duplicate");
  EXPECT_EQ(dup_answer["err"], "invalid args `request` for command `deploy_start`: duplicate field `localPath`");
  auto missing = ipc.call("deploy_start", {{"sessionId", sid}, {"request", {{"remotePath", "/b"}}}});
  EXPECT_EQ(missing["err"], "invalid args `request` for command `deploy_start`: missing field `localPath`");
  auto range = ipc.call("deploy_diff", {{"sessionId", sid}, {"request", {{"localPath", "/a"}, {"remotePath", "/b"}, {"keepReleases", -1}}}});
  EXPECT_EQ(range["err"], "invalid args `request` for command `deploy_diff`: invalid value: integer `-1`, expected u32");
  auto runs_after = ipc.ok("deploy_runs", Json::object());
  EXPECT_EQ(runs_after.size(), 1u);  // only the second release deploy
}

INSTANTIATE_TEST_SUITE_P(Users, DeployIpc, ::testing::Values(kDeployBash, kDeployDash), deploy_user_name);
