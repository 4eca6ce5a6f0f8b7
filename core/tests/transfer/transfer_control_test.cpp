// Job control on live sessions: a paused job holding its session's queue, pause, resume, cancel and
// retry of queued jobs, a dropped session's jobs interrupted and taken over by the next session of
// their own server, jobs restored at start-up, and uploads of paths without a name refused.
#include <gtest/gtest.h>

#include "transfer_support.hpp"

namespace kavrin::testing {
namespace {

const std::string kHeld = "00000000-0000-4000-8000-000000000000";

std::string refusal(TransferLive& live, const std::string& cmd, Json args) {
  auto r = live.core.call(cmd, std::move(args));
  EXPECT_FALSE(r.ok) << cmd;
  return r.value.value("message", r.value.dump());
}

// The status transfers.json keeps for a job (empty when it is not there).
std::string stored_status(TransferLive& live, const std::string& id) {
  for (auto& j : Json::parse(live.transfers_json()))
    if (j["id"] == id) return j["status"];
  return "";
}

TEST(TransferControl, APausedJobHoldsItsQueueUntilItIsCancelled) {
  TransferLive live(false);
  live.restart(Json::array({live.blocker()}));
  live.id = live.connect();
  // Taken over by the new session at connect, still paused.
  Json held = live.job(kHeld);
  EXPECT_EQ(held["status"], "paused");
  EXPECT_EQ(held["sessionId"], live.id);
  EXPECT_EQ(held["error"], nullptr);

  write_file(live.local / "next.txt", "next");
  std::string next = live.upload({(live.local / "next.txt").string()}, live.remote.string())[0]["id"];
  EXPECT_EQ(live.job(next)["status"], "queued");

  live.core.ok("transfer_pause", {{"transferId", next}});
  EXPECT_EQ(live.job(next)["status"], "paused");
  EXPECT_EQ(stored_status(live, next), "paused");
  // Resumed before it starts, it shows running while it still waits; the file keeps it resumable.
  live.core.ok("transfer_resume", {{"transferId", next}});
  EXPECT_EQ(live.job(next)["status"], "running");
  EXPECT_EQ(stored_status(live, next), "interrupted");

  // A job that a live queue holds is never given a second run.
  EXPECT_EQ(refusal(live, "transfer_retry", {{"transferId", next}, {"sessionId", live.id}}),
            "This transfer is already running.");
  EXPECT_EQ(refusal(live, "transfer_retry", {{"transferId", kHeld}, {"sessionId", live.id}}),
            "This transfer is already queued.");
  live.core.ok("transfer_pause", {{"transferId", next}});
  EXPECT_EQ(refusal(live, "transfer_retry", {{"transferId", next}, {"sessionId", live.id}}),
            "This transfer is already queued.");
  live.core.ok("transfer_resume", {{"transferId", next}});

  // A second session to the same server leaves the first one's jobs alone, and its own jobs run
  // meanwhile.
  std::string second = live.connect();
  EXPECT_EQ(live.job(kHeld)["sessionId"], live.id);
  EXPECT_EQ(live.job(next)["sessionId"], live.id);
  write_file(live.local / "other.txt", "other");
  Json other = live.core.ok("transfer_upload", {{"sessionId", second},
                                                {"localPaths", {(live.local / "other.txt").string()}},
                                                {"remoteDir", live.remote.string()}})[0];
  EXPECT_EQ(live.wait_job(other["id"])["status"], "completed");
  EXPECT_EQ(live.job(next)["status"], "running");

  live.core.ok("transfer_cancel", {{"transferId", kHeld}});
  Json cancelled = live.wait_job(kHeld);
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(cancelled["error"], nullptr);
  Json done = live.wait_job(next);
  EXPECT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(read_file(live.remote / "next.txt"), "next");
  EXPECT_FALSE(fs::exists(live.remote / "held.txt"));

  EXPECT_EQ(refusal(live, "transfer_retry", {{"transferId", kHeld}, {"sessionId", live.id}}),
            "This transfer has already finished.");
  EXPECT_EQ(refusal(live, "transfer_retry", {{"transferId", "nope"}, {"sessionId", live.id}}),
            "Transfer nope is unknown.");
  for (auto cmd : {"transfer_pause", "transfer_resume", "transfer_cancel"})
    EXPECT_EQ(refusal(live, cmd, {{"transferId", "nope"}}), "Transfer nope is unknown.");

  live.core.ok("transfer_clear_finished", Json::object());
  EXPECT_EQ(live.core.ok("transfer_list", Json::object()), Json::array());
  EXPECT_EQ(live.transfers_json(), "[]");
}

TEST(TransferControl, ADroppedSessionsJobsAreInterruptedAndTheNextSessionTakesThemOver) {
  TransferLive live(false);
  live.restart(Json::array({live.blocker()}));
  live.id = live.connect();
  write_file(live.local / "next.txt", "next");
  std::string next = live.upload({(live.local / "next.txt").string()}, live.remote.string())[0]["id"];

  live.core.ok("ssh_disconnect", {{"sessionId", live.id}});
  // Neither was moving data: both are interrupted as soon as the session's end is heard.
  for (const auto& id : {next, kHeld}) {
    Json j = live.wait_job(id, "interrupted", 5000);
    EXPECT_EQ(j["status"], "interrupted") << id;
    EXPECT_EQ(j["error"], std::string(kInterruptedText));
    live.core.wait_for([&] { return stored_status(live, id) == "interrupted"; }, 5000);
    EXPECT_EQ(stored_status(live, id), "interrupted");
  }
  // The file keeps the server's port, which the next session's is compared with.
  for (auto& j : Json::parse(live.transfers_json())) EXPECT_EQ(j["port"], live.sshd.port());

  std::string again = live.connect();
  ASSERT_NE(again, live.id);
  Json held = live.job(kHeld);
  EXPECT_EQ(held["sessionId"], again);
  EXPECT_EQ(held["status"], "paused");  // it was paused: it stays paused
  Json queued = live.job(next);
  EXPECT_EQ(queued["sessionId"], again);
  EXPECT_EQ(queued["status"], "queued");
  EXPECT_EQ(queued["error"], nullptr);

  live.core.ok("transfer_cancel", {{"transferId", kHeld}});
  EXPECT_EQ(live.wait_job(next)["status"], "completed");
  EXPECT_EQ(read_file(live.remote / "next.txt"), "next");
}

// A connection that dies while the server says nothing: whatever the job was waiting for fails with
// the connection, and the job ends interrupted instead of waiting for ever.
TEST(TransferControl, AJobWaitingOnAFrozenServerIsInterruptedWhenItsConnectionDies) {
  TransferLive live;
  write_file(live.remote / "far.txt", std::string(1 << 20, 'f'));
  write_file(live.remote / "tree" / "a" / "b.txt", "b");
  hand_to_test_user(live.remote);
  for (int round = 0; round < 4; ++round) {
    live.sshd.freeze_connections();
    // A file, then a folder: waiting on a stat, then on a listing.
    std::string what = round % 2 ? "tree" : "far.txt";
    std::string id = live.download({(live.remote / what).string()}, live.local.string())[0]["id"];
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * round));
    live.sshd.kill_connections();
    Json j = live.wait_job(id, "interrupted");
    EXPECT_EQ(j["status"], "interrupted") << "round " << round << ": " << j.dump();
    if (round < 3) {
      live.id = live.connect();
      live.core.ok("transfer_cancel", {{"transferId", id}});
      live.wait_job(id);
    }
  }
}

TEST(TransferControl, RestoredJobsOfAnotherLoginWaitUntilRetriedOnAGivenSession) {
  TransferLive live(false);
  Json older = live.blocker();
  older["id"] = "ffffffff-0000-4000-8000-000000000000";
  older["username"] = "someone-else";
  older["status"] = "queued";
  older["label"] = "site";
  older["source"] = (live.local / "site").string();
  older["destination"] = (live.remote / "site").string();
  older["queuedAt"] = "2026-01-01T00:00:00+00:00";
  older["filesDone"] = 2;
  Json newer = older;
  newer["id"] = "11111111-0000-4000-8000-000000000000";
  newer["queuedAt"] = "2026-01-02T00:00:00+00:00";
  Json finished = older;
  finished["id"] = "22222222-0000-4000-8000-000000000000";
  finished["status"] = "completed";
  fs::create_directories(live.local / "site" / "inner");
  write_file(live.local / "site" / "inner" / "f", "f");
  live.restart(Json::array({newer, finished, older}));

  // Listed oldest first; the finished one is gone.
  auto listed = live.core.ok("transfer_list", Json::object());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], older["id"]);
  EXPECT_EQ(listed[1]["id"], newer["id"]);
  EXPECT_EQ(listed[0]["status"], "interrupted");
  EXPECT_EQ(listed[0]["sessionId"], "");
  EXPECT_EQ(listed[0]["filesDone"], 2);

  live.id = live.connect();
  EXPECT_EQ(live.job(older["id"])["status"], "interrupted");  // another login: not taken over

  EXPECT_EQ(refusal(live, "transfer_retry", {{"transferId", older["id"]}, {"sessionId", "nope"}}),
            "Session nope is not connected.");
  live.core.ok("transfer_retry", {{"transferId", older["id"]}, {"sessionId", live.id}});
  Json done = live.wait_job(older["id"]);
  EXPECT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(done["sessionId"], live.id);
  EXPECT_EQ(done["username"], te::kBashUser);
  EXPECT_EQ(done["queuedAt"], older["queuedAt"]);
  EXPECT_EQ(done["filesTotal"], 1);
  EXPECT_EQ(read_file(live.remote / "site" / "inner" / "f"), "f");
  EXPECT_EQ(live.core.ok("transfer_list", Json::object())[0]["id"], older["id"]);
}

// A session to `sshd` as the bash test user, of the given profile (none when empty).
std::string connect_to(TransferLive& live, const te::Sshd& sshd, const std::string& profile = {}) {
  Json request = request_for(sshd, te::kBashUser, password_creds(te::kBashPassword));
  if (!profile.empty()) request["profileId"] = profile;
  return live.core.ok("ssh_connect", {{"request", request}}).value("id", "");
}

// Two sshds on one machine are two servers: a parked job goes back only to its own (same host,
// user and port) or to a session of its own profile.
TEST(TransferControl, ParkedJobsAreTakenOverOnlyByTheirOwnServer) {
  TransferLive live(false);
  te::Sshd other;
  live.core.trust(other);
  write_file(live.local / "a.txt", "a");
  write_file(live.local / "b.txt", "b");
  Json own = live.blocker();
  own["id"] = "aaaaaaaa-0000-4000-8000-000000000000";
  own["status"] = "interrupted";
  own["label"] = "a.txt";
  own["source"] = (live.local / "a.txt").string();
  own["destination"] = (live.remote / "a.txt").string();
  // As a file written before the port was kept: only its profile can tell its server.
  Json older = own;
  older["id"] = "bbbbbbbb-0000-4000-8000-000000000000";
  older.erase("port");
  older["profileId"] = "profile-own";
  older["label"] = "b.txt";
  older["source"] = (live.local / "b.txt").string();
  older["destination"] = (live.remote / "b.txt").string();
  live.restart(Json::array({own, older}));
  ASSERT_NE(other.port(), live.sshd.port());

  // The same host and user on another port: nothing is taken over.
  ASSERT_FALSE(connect_to(live, other).empty());
  for (auto& j : {own, older}) {
    SCOPED_TRACE(j["id"].get<std::string>());
    EXPECT_EQ(live.job(j["id"])["status"], "interrupted");
    EXPECT_EQ(live.job(j["id"])["sessionId"], "");
  }

  // Its own server takes the job that knows its port; the older one waits for its profile.
  live.id = connect_to(live, live.sshd);
  Json done = live.wait_job(own["id"]);
  EXPECT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(done["sessionId"], live.id);
  EXPECT_EQ(live.job(older["id"])["status"], "interrupted");
  EXPECT_EQ(live.job(older["id"])["sessionId"], "");

  std::string mine = connect_to(live, live.sshd, "profile-own");
  done = live.wait_job(older["id"]);
  EXPECT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(done["sessionId"], mine);
  EXPECT_EQ(read_file(live.remote / "b.txt"), "b");
}

// Resuming needs a runner: a paused job that no queue holds goes back to interrupted and waits for
// a retry; one that a live queue holds runs on.
TEST(TransferControl, ResumeRunsOnlyWhatAQueueHolds) {
  TransferLive live(false);
  write_file(live.local / "far.txt", "far");
  Json parked = live.blocker();
  parked["id"] = "cccccccc-0000-4000-8000-000000000000";
  parked["username"] = "someone-else";  // never taken over by this login
  parked["label"] = "far.txt";
  parked["source"] = (live.local / "far.txt").string();
  parked["destination"] = (live.remote / "far.txt").string();
  live.restart(Json::array({live.blocker(), parked}));
  live.id = live.connect();
  ASSERT_EQ(live.job(kHeld)["sessionId"], live.id);
  ASSERT_EQ(live.job(parked["id"])["status"], "paused");

  live.core.ok("transfer_resume", {{"transferId", parked["id"]}});
  Json j = live.job(parked["id"]);
  EXPECT_EQ(j["status"], "interrupted");
  EXPECT_EQ(j["error"], std::string(kInterruptedText));
  EXPECT_EQ(stored_status(live, parked["id"]), "interrupted");

  // The held job resumes in its queue and completes; then the retried one runs behind it.
  live.core.ok("transfer_resume", {{"transferId", kHeld}});
  EXPECT_EQ(live.job(kHeld)["status"], "running");
  live.core.ok("transfer_retry", {{"transferId", parked["id"]}, {"sessionId", live.id}});
  Json held = live.wait_job(kHeld);
  EXPECT_EQ(held["status"], "completed") << held.dump();
  EXPECT_EQ(read_file(live.remote / "held.txt"), "held");
  Json done = live.wait_job(parked["id"]);
  EXPECT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(read_file(live.remote / "far.txt"), "far");
}

// An upload's copy is named after the local path's final name; a path without one would put the
// copy beside the chosen folder (or in place of it), so the call is refused and queues nothing.
TEST(TransferControl, UploadsOfPathsWithoutANameAreRefused) {
  TransferLive live;
  write_file(live.local / "ok.txt", "ok");
  fs::create_directories(live.local / "inner");
  std::string ok = (live.local / "ok.txt").string();
  for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("/"), std::string("//"),
                          (live.local / "inner" / "..").string(), (live.local / ".").string(), std::string("\\")}) {
    SCOPED_TRACE(bad);
    auto refused = live.core.call(
        "transfer_upload", {{"sessionId", live.id}, {"localPaths", {ok, bad}}, {"remoteDir", live.remote.string()}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["kind"], "invalid");
    EXPECT_EQ(refused.value["message"], "The local path " + bad + " has no name to save it under.");
  }
  EXPECT_EQ(live.core.ok("transfer_list", Json::object()), Json::array());

  Json queued = live.upload({ok, (live.local / "inner").string() + "/"}, live.remote.string() + "/");
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0]["destination"], (live.remote / "ok.txt").string());
  EXPECT_EQ(queued[1]["destination"], (live.remote / "inner").string());
  for (auto& j : queued) EXPECT_EQ(live.wait_job(j["id"])["status"], "completed") << j.dump();
  EXPECT_EQ(read_file(live.remote / "ok.txt"), "ok");
  EXPECT_TRUE(fs::is_directory(live.remote / "inner"));
}

// A link left in the destination (by the user, or by an earlier download of a server's link) is
// never written through: the server's files would land wherever it points.
TEST(TransferControl, DownloadsDoNotWriteThroughLocalLinks) {
  TransferLive live;
  fs::create_directories(live.remote / "tree" / "sub");
  write_file(live.remote / "tree" / "sub" / "f", "server");
  write_file(live.remote / "flat" / "x.txt", "server");
  hand_to_test_user(live.remote);
  fs::create_directories(live.local / "outside");
  write_file(live.local / "outside.txt", "mine");
  fs::create_directories(live.local / "tree");
  fs::create_directory_symlink(live.local / "outside", live.local / "tree" / "sub");
  fs::create_directories(live.local / "flat");
  fs::create_symlink(live.local / "outside.txt", live.local / "flat" / "x.txt");

  struct {
    const char* name;
    fs::path link;
  } cases[] = {{"tree", live.local / "tree" / "sub"}, {"flat", live.local / "flat" / "x.txt"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json job = live.download({(live.remote / c.name).string()}, live.local.string())[0];
    Json done = live.wait_job(job["id"]);
    EXPECT_EQ(done["status"], "failed");
    EXPECT_EQ(done["error"], c.link.string() + " already exists.");
  }
  EXPECT_TRUE(fs::is_empty(live.local / "outside"));
  EXPECT_EQ(read_file(live.local / "outside.txt"), "mine");
}

}  // namespace
}  // namespace kavrin::testing
