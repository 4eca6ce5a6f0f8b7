// The transfer manager without a server: the job record, transfers.json written and read back,
// the job commands on restored jobs, progress windows, and the runner against a scripted server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../files/scripted_source.hpp"
#include "../sftp/server.hpp"
#include "../support/test_support.hpp"
#include "sftp/copy.hpp"
#include "transfer/manager.hpp"

namespace kavrin::testing {
namespace {

namespace fs = std::filesystem;

Json record(const std::string& id, const std::string& status, const std::string& queued_at = "2026-01-01T00:00:00+00:00") {
  TransferJob j;
  j.id = id;
  j.session_id = "s1";
  j.host = "example.org";
  j.username = "deploy";
  j.kind = TransferKind::Download;
  j.label = "photos";
  j.source = "/srv/photos";
  j.destination = "/home/me/photos";
  j.files_total = 9;
  j.files_done = 4;
  j.bytes_total = 900;
  j.bytes_done = 400;
  j.bytes_per_second = 77;
  j.current_path = "/srv/photos/5.jpg";
  j.queued_at = queued_at;
  Json v = j.to_json();
  v["status"] = status;
  return v;
}

struct Restored {
  TempDir td;
  fs::path file = td / "data" / "transfers.json";
  std::shared_ptr<TransferManager> mgr;
  explicit Restored(const Json& records) {
    write_file(file, records.dump(2));
    mgr = TransferManager::load(nullptr, file);
  }
  TransferJob job(const std::string& id) { return *mgr->find(id); }
  // transfers.json once the writes asked for so far are done.
  std::string text() {
    mgr->flush();
    return read_file(file);
  }
};

TEST(TransferRecord, LabelsAndJunkNames) {
  struct {
    const char *source, *label;
  } labels[] = {{"/data/photos/", "photos"}, {"logs\\2024", "2024"}, {"a/b\\c//", "c"},
                {"/", "/"},                  {"", ""},              {"plain", "plain"}};
  for (auto& c : labels) EXPECT_EQ(transfer_label(c.source), c.label) << c.source;

  for (auto junk : {".DS_Store", ".ds_store", "._x", " ._x ", ".AppleDouble", "__MACOSX", "Thumbs.db", "DESKTOP.INI"})
    EXPECT_TRUE(is_junk_name(junk)) << junk;
  for (auto kept : {".hidden", "_x", "Thumbs.db.bak", "x._y", ".DS_Store2"}) EXPECT_FALSE(is_junk_name(kept)) << kept;
}

TEST(TransferFile, WritesOnlyUnfinishedJobsAsResumable) {
  EXPECT_EQ(serialize_transfers({}), "[]");
  std::vector<TransferJob> jobs;
  for (auto status : {"running", "completed", "paused"}) jobs.push_back(TransferJob::from_json(record(status, status)));
  std::string text = serialize_transfers(jobs);
  Json written = Json::parse(text);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0]["status"], "interrupted");
  EXPECT_EQ(written[0]["bytesPerSecond"], 0);
  EXPECT_EQ(written[0]["currentPath"], nullptr);
  EXPECT_EQ(written[1]["status"], "paused");
  // Two-space indentation, the record's key order, nothing after the bracket.
  EXPECT_EQ(text.substr(0, 13), "[\n  {\n    \"id");
  EXPECT_EQ(text.back(), ']');
  EXPECT_EQ(written[0], [&] {
    Json j = jobs[0].to_file_json();
    j["status"] = "interrupted";
    j["bytesPerSecond"] = 0;
    j["currentPath"] = nullptr;
    return j;
  }());
}

TEST(TransferFile, LoadRestoresUnfinishedJobsAndDropsAnyInvalidFile) {
  {
    Restored r(Json::array({record("done", "completed"), record("p", "paused"), record("q", "queued"),
                            record("run", "running")}));
    EXPECT_FALSE(r.mgr->find("done"));
    for (auto [id, status] : {std::pair{"p", "paused"}, {"q", "interrupted"}, {"run", "interrupted"}}) {
      SCOPED_TRACE(id);
      TransferJob j = r.job(id);
      EXPECT_EQ(status_name(j.status), status);
      EXPECT_EQ(j.session_id, "");
      EXPECT_EQ(j.error, std::string(kInterruptedText));
      EXPECT_EQ(j.bytes_per_second, 0u);
      EXPECT_FALSE(j.current_path);
      // Counters and totals stay until the job runs again.
      EXPECT_EQ(j.files_done, 4u);
      EXPECT_EQ(j.bytes_done, 400u);
      EXPECT_EQ(j.bytes_total, 900u);
    }
    // Loading does not rewrite the file.
    EXPECT_NE(r.text(), "[]");
  }

  Json no_skipped = record("a", "queued");
  no_skipped.erase("skipped");
  Json optional_missing = record("b", "queued");
  optional_missing.erase("finishedAt");
  optional_missing.erase("profileId");
  struct Case {
    const char* name;
    std::string text;
    size_t jobs;
  } cases[] = {
      {"unknown status", Json::array({record("ok", "queued"), record("x", "stopped")}).dump(), 0},
      {"missing skipped", Json::array({record("ok", "queued"), no_skipped}).dump(), 0},
      {"optional keys missing", Json::array({optional_missing}).dump(), 1},
      {"not an array", record("ok", "queued").dump(), 0},
      {"duplicate key", "[{\"id\":\"a\",\"id\":\"b\"}]", 0},
      {"trailing text", Json::array({record("ok", "queued")}).dump() + " x", 0},
      {"wrong type", [] {
         Json j = record("ok", "queued");
         j["filesDone"] = "4";
         return Json::array({j}).dump();
       }(), 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir td;
    write_file(td / "transfers.json", c.text);
    auto mgr = TransferManager::load(nullptr, td / "transfers.json");
    EXPECT_EQ(mgr->list().size(), c.jobs);
  }
}

// The port tells two servers of one machine apart when jobs are taken over; only the file keeps
// it, the bridge record keeps its fixed keys.
TEST(TransferFile, KeepsTheServersPortInTheFileOnly) {
  TransferJob j = TransferJob::from_json(record("p", "interrupted"));
  EXPECT_FALSE(j.port);
  j.port = 2222;
  Json bridge = j.to_json();
  EXPECT_EQ(bridge.size(), 20u);
  EXPECT_FALSE(bridge.contains("port"));

  Json written = Json::parse(serialize_transfers({j}))[0];
  EXPECT_EQ(written.size(), 21u);
  EXPECT_EQ(written["port"], 2222);
  std::vector<std::string> keys;
  for (auto& [key, value] : written.items()) keys.push_back(key);
  EXPECT_EQ(keys[3], "host");
  EXPECT_EQ(keys[4], "port");

  {
    TempDir td;
    write_file(td / "transfers.json", serialize_transfers({j}));
    auto mgr = TransferManager::load(nullptr, td / "transfers.json");
    EXPECT_EQ(mgr->find("p")->port, std::optional<uint16_t>(2222));
  }
  // Files written before the port was kept, or with it null, restore jobs without one; a port that
  // is no port drops the file like any other wrong value.
  struct {
    const char* name;
    Json port;  // null: the key is left out
    size_t jobs;
  } cases[] = {{"missing", Json(), 1}, {"string", "22", 0}, {"too large", 65536, 0}, {"negative", -1, 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json rec = record("p", "interrupted");
    if (!c.port.is_null()) rec["port"] = c.port;
    TempDir td;
    write_file(td / "transfers.json", Json::array({rec}).dump());
    auto mgr = TransferManager::load(nullptr, td / "transfers.json");
    ASSERT_EQ(mgr->list().size(), c.jobs);
    if (c.jobs) {
      EXPECT_FALSE(mgr->list()[0].port);
    }
  }
}

TEST(TransferFile, PersistCreatesTheFolderAndIgnoresAFileItCannotWrite) {
  TempDir td;
  auto mgr = std::make_shared<TransferManager>(nullptr, td / "new" / "deeper" / "transfers.json");
  mgr->persist();
  mgr->flush();
  EXPECT_EQ(read_file(td / "new" / "deeper" / "transfers.json"), "[]");

  fs::create_directories(td / "blocked" / "transfers.json");  // a folder where the file should be
  auto blocked = std::make_shared<TransferManager>(nullptr, td / "blocked" / "transfers.json");
  blocked->persist();
  blocked->clear_finished();
  blocked->flush();
  EXPECT_TRUE(fs::is_directory(td / "blocked" / "transfers.json"));
}

// The file is written whenever the table changes, also when the text is the one written last but the
// file was removed or changed underneath: a restart then still finds the unfinished jobs.
TEST(TransferFile, RewritesAFileRemovedOrChangedUnderneath) {
  Restored r(Json::array({record("keep", "interrupted"), record("gone", "interrupted")}));
  r.mgr->cancel("gone");
  EXPECT_EQ(Json::parse(r.text()).size(), 1u);
  for (auto damage : {"remove", "overwrite"}) {
    SCOPED_TRACE(damage);
    if (damage == std::string("remove"))
      fs::remove(r.file);
    else
      write_file(r.file, "[]");
    r.mgr->clear_finished();
    r.mgr->flush();
    auto restarted = TransferManager::load(nullptr, r.file);
    auto jobs = restarted->list();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].id, "keep");
  }
}

// Writes asked for in a burst are joined, and the last table is the one on disk.
TEST(TransferFile, JoinsWritesAndKeepsTheLastTable) {
  Restored r(Json::array({record("a", "interrupted")}));
  for (int i = 0; i < 1000; ++i) {
    r.mgr->update("a", [i](TransferJob& j) { j.bytes_done = uint64_t(i); });
    r.mgr->persist();
  }
  EXPECT_EQ(Json::parse(r.text())[0]["bytesDone"], 999);
}

// Restored jobs have no session and no queue: the commands act on them at once.
TEST(TransferCommands, ControlRestoredJobs) {
  Restored r(Json::array({record("int", "interrupted", "2026-01-01T00:00:02+00:00"),
                          record("par", "paused", "2026-01-01T00:00:01+00:00"),
                          record("res", "interrupted", "2026-01-01T00:00:03+00:00")}));
  EXPECT_THROW(
      {
        try {
          r.mgr->pause("nope");
        } catch (const CoreError& e) {
          EXPECT_EQ(e.message(), "Transfer nope is unknown.");
          throw;
        }
      },
      CoreError);

  // Pausing an interrupted job makes it paused; cancelling it then ends it at once.
  r.mgr->pause("int");
  EXPECT_EQ(r.job("int").status, TransferStatus::Paused);
  EXPECT_NE(r.text().find("\"paused\""), std::string::npos);
  r.mgr->cancel("int");
  EXPECT_EQ(r.job("int").status, TransferStatus::Cancelled);
  EXPECT_TRUE(r.job("int").finished_at);
  EXPECT_EQ(r.job("int").error, std::nullopt);

  // A restored paused job has no binding: a cancel ends it at once too.
  r.mgr->cancel("par");
  EXPECT_EQ(r.job("par").status, TransferStatus::Cancelled);

  // A paused job that no queue holds has no runner to resume: it goes back to interrupted, ready
  // for a retry (an interrupted job the user paused, a job restored paused).
  r.mgr->pause("res");
  r.mgr->resume("res");
  EXPECT_EQ(r.job("res").status, TransferStatus::Interrupted);
  EXPECT_EQ(r.job("res").error, std::string(kInterruptedText));
  EXPECT_FALSE(r.mgr->control_of("res")->is_paused());
  EXPECT_NE(r.text().find("\"interrupted\""), std::string::npos);
  {
    Restored paused(Json::array({record("p", "paused")}));
    paused.mgr->resume("p");
    EXPECT_EQ(paused.job("p").status, TransferStatus::Interrupted);
    EXPECT_EQ(paused.job("p").error, std::string(kInterruptedText));
    EXPECT_EQ(Json::parse(paused.text())[0]["status"], "interrupted");
  }
  // Resuming an interrupted job only clears its pause; it stays interrupted.
  Restored r2(Json::array({record("res", "interrupted")}));
  r2.mgr->control_of("res")->pause();
  r2.mgr->resume("res");
  EXPECT_EQ(r2.job("res").status, TransferStatus::Interrupted);
  EXPECT_FALSE(r2.mgr->control_of("res")->is_paused());

  // Finished jobs take pause, resume and cancel without a change.
  r.mgr->resume("int");
  r.mgr->pause("int");
  EXPECT_EQ(r.job("int").status, TransferStatus::Cancelled);

  // Clearing keeps only unfinished jobs and rewrites the file.
  r.mgr->clear_finished();
  ASSERT_EQ(r.mgr->list().size(), 1u);
  EXPECT_EQ(r.mgr->list()[0].id, "res");
  EXPECT_EQ(Json::parse(r.text()).size(), 1u);
}

TEST(TransferProgress, CountsEveryReportAndEmitsOncePerClosedWindow) {
  TempDir td;
  auto app = std::make_shared<EventHub>(AppPaths{td / "d", td / "c", td / "l"});
  std::atomic<int> events{0};
  std::atomic<uint64_t> rate{0};
  app->listen("transfer://update", [&](const Json& j) {
    ++events;
    rate = j["bytesPerSecond"].get<uint64_t>();
  });
  write_file(td / "transfers.json", Json::array({record("j", "interrupted")}).dump());
  auto mgr = TransferManager::load(app, td / "transfers.json");
  events = 0;

  ProgressWindow w;
  const JobControl* run = mgr->control_of("j").get();
  w.opened = std::chrono::steady_clock::now() + std::chrono::hours(1);  // a window that has not closed
  for (int i = 0; i < 10; ++i) mgr->add_progress("j", run, 100, w);
  EXPECT_EQ(events.load(), 0);
  EXPECT_EQ(mgr->find("j")->bytes_done, 400u + 1000u);

  w.opened = std::chrono::steady_clock::now() - std::chrono::seconds(10);
  mgr->add_progress("j", run, 9000, w);  // 10,000 bytes over a little more than 10 s
  EXPECT_EQ(events.load(), 1);
  EXPECT_GE(rate.load(), 900u);
  EXPECT_LE(rate.load(), 1000u);
  EXPECT_EQ(w.bytes, 0u);
  mgr->add_progress("gone", run, 5, w);
  EXPECT_EQ(events.load(), 1);
  // Progress never writes the file.
  mgr->flush();
  EXPECT_EQ(Json::parse(read_file(td / "transfers.json"))[0]["bytesDone"], 400);

  // A run whose job was cancelled (or interrupted, or handed to another run) counts nothing more.
  mgr->cancel("j");
  mgr->add_progress("j", run, 5, w);
  EXPECT_EQ(mgr->find("j")->bytes_done, 400u + 10000u);
  auto other = JobControl::create();
  mgr->add_progress("j", other.get(), 5, w);
  EXPECT_EQ(mgr->find("j")->bytes_done, 400u + 10000u);
}

// Names from the server become local path components: one that would leave the folder stops the job.
TEST(TransferRunner, RefusesServerNamesThatLeaveTheDestination) {
  for (std::string bad : {"a/b", "../../escape"}) {
    SCOPED_TRACE(bad);
    TempDir td;
    Json rec = record("j", "interrupted");
    rec["source"] = "/evil";
    rec["destination"] = (td / "dest").string();
    write_file(td / "transfers.json", Json::array({rec}).dump());
    auto mgr = TransferManager::load(nullptr, td / "transfers.json");
    std::shared_ptr<sftp::SftpSource> src = std::make_shared<ScriptedSource>(std::vector<std::string>{"ok.txt", bad});
    std::optional<CoreError> failure;
    try {
      run(run_transfer_job(mgr, "j", src, JobControl::create()));
    } catch (const CoreError& e) {
      failure = e;
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(),
              "The server listed an entry named \"" + bad + "\" in /evil; it cannot be saved here.");
    // Planning stops before anything is written.
    EXPECT_FALSE(fs::exists(td / "dest"));
    EXPECT_FALSE(fs::exists(td / "escape"));
  }
}

// Without posix-rename a replaced file is removed just before its new copy takes its name: the
// job says so in its error (kept when it completes), and a server with it leaves the job silent.
TEST(TransferRunner, AServerWithoutPosixRenameIsNamedInTheJobsError) {
  for (bool hidden : {true, false}) {
    SCOPED_TRACE(hidden);
    TempDir td;
    fs::path local = td / "local" / "site", remote = td / "remote" / "site";
    write_file(local / "index.html", "new index");
    write_file(local / "new.css", "css");
    write_file(remote / "index.html", "old index");
    Json rec = record("j", "interrupted");
    rec["kind"] = "upload";
    rec["source"] = local.string();
    rec["destination"] = remote.string();
    write_file(td / "transfers.json", Json::array({rec}).dump());
    auto mgr = TransferManager::load(nullptr, td / "transfers.json");
    auto src = std::make_shared<ServerSource>(td / "remote");
    src->hide_posix_rename = hidden;
    run(run_transfer_job(mgr, "j", src, mgr->control_of("j")));
    EXPECT_EQ(read_file(remote / "index.html"), "new index");
    EXPECT_EQ(read_file(remote / "new.css"), "css");
    EXPECT_FALSE(fs::exists(copy_sibling((remote / "index.html").string())));
    std::optional<std::string> error = mgr->find("j")->error;
    if (hidden)
      EXPECT_EQ(error, std::string(kNoPosixRenameText));
    else
      EXPECT_EQ(error, std::nullopt);
  }
}

}  // namespace
}  // namespace kavrin::testing
