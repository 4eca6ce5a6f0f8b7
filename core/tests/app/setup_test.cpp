/*
 * Runs setup_app on temporary data folders that are fresh, damaged or impossible to create, then
 * checks the loaders and the writer of the two saved lists directly. The tests put text on disk,
 * load it through the real code, and compare both the returned state and what is left in the
 * folder. paths_in gives the hub its folder layout and mode_of reads permissions back. Where
 * loading might send events, the listener is registered before the load, since a later one would
 * miss them.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "app/setup.hpp"
#include "services/recipe_dirs.hpp"
#include "../support/test_support.hpp"

using namespace kavrin;
using kavrin::testing::read_file;
using kavrin::testing::TempDir;
using kavrin::testing::write_file;

namespace {

// Names the folders without creating them, so a fresh start has to make both levels, data and
// app.kavrin.desktop, itself.
AppPaths paths_in(const TempDir& t) {
  return AppPaths{t / "data" / "app.kavrin.desktop", t / "cache", t / "logs"};
}

// The mask drops the file type bits: a regular file's 0100600 becomes 0600. When stat fails the
// zeroed struct gives 0, which fails the comparisons with 0700 and 0600.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Its keys stand in the order the writer test expects on disk. LoadingRules reuses it as the
// earlier of two records for h:22.
const char* kRecord = R"({"host":"h","port":22,"keyType":"ssh-ed25519","fingerprint":"SHA256:x","acceptedAt":"t"})";

}  // namespace

// Start-up on an empty disk: folders, database and lists come into being, and no transfer event
// goes out because there is no saved job to restore.
TEST(SetupHook, FreshDataFolder) {
  kavrin::testing::runtime();
  TempDir t;
  auto app = std::make_shared<EventHub>(paths_in(t));
  std::vector<std::string> events;
  app->listen("transfer://update", [&](const Json&) { events.push_back("t"); });
  auto state = setup_app(app);
  auto data = app->paths().data_dir;
  EXPECT_TRUE(std::filesystem::is_directory(data / "recipes"));
  // Owner access alone; group and others get nothing.
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_TRUE(std::filesystem::exists(data / "metrics.db"));
  // False means the metrics.db file is really in use, not the in-memory fallback that the
  // damaged-folder test expects.
  EXPECT_FALSE(state->metrics_db->in_memory());
  EXPECT_TRUE(state->known_hosts->list().empty());
  EXPECT_TRUE(state->transfers->list().empty());
  EXPECT_EQ(recipes::external_dir(), data / "recipes");
  EXPECT_EQ(recipes::catalogue_dir(), data / "recipes");
  EXPECT_TRUE(events.empty());

  // The schema is there, in WAL mode.
  state->metrics_db->with([](sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    // An ASSERT inside this lambda leaves the lambda, not the test, so later checks in the test
    // body would still run.
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // Compared before the finalize, because SQLite frees the column text with the statement.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
    sqlite3_finalize(st);
    // Naming each column makes SQLite refuse the query when one is missing; an empty table still
    // answers SQLITE_OK.
    EXPECT_EQ(sqlite3_exec(db, "SELECT session_id, profile_id, ts, cpu, mem_used, mem_total, disk_used, disk_total, "
                               "rx_bps, tx_bps, load1, docker_running FROM samples",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  });
}

// Damaged files must not stop the start: metrics fall back to memory and both lists begin empty.
TEST(SetupHook, DamagedDataFolder) {
  kavrin::testing::runtime();
  TempDir t;
  auto paths = paths_in(t);
  auto data = paths.data_dir;
  write_file(data / "metrics.db", "this is not a database, just text long enough to be refused by sqlite......");
  // Valid JSON of the wrong shape: an object where a list is expected. The transfers file below is
  // a list, but its job has nothing except an id.
  write_file(data / "known_hosts.json", "{\"not\":\"a list\"}");
  write_file(data / "transfers.json", "[{\"id\":\"x\"}]");
  write_file(data / "recipes" / "mine.yaml", "id: mine\n");

  auto app = std::make_shared<EventHub>(paths);
  auto state = setup_app(app);
  EXPECT_TRUE(state->metrics_db->in_memory());
  EXPECT_TRUE(state->known_hosts->list().empty());
  EXPECT_TRUE(state->transfers->list().empty());
  // Existing recipes and the damaged database stay untouched; the unreadable lists are moved aside
  // so that the next save cannot destroy what the user had.
  EXPECT_EQ(read_file(data / "recipes" / "mine.yaml"), "id: mine\n");
  EXPECT_TRUE(std::filesystem::exists(data / "metrics.db"));
  int aside = 0;
  for (auto& e : std::filesystem::directory_iterator(data)) {
    auto n = e.path().filename().string();
    // rfind with position 0 tests for a prefix, so whatever follows "corrupt-" in the name does
    // not matter.
    if (n.rfind("known_hosts.json.corrupt-", 0) == 0 || n.rfind("transfers.json.corrupt-", 0) == 0) ++aside;
  }
  EXPECT_EQ(aside, 2);
  // The list was renamed and not copied: the original name is free for the next save.
  EXPECT_FALSE(std::filesystem::exists(data / "known_hosts.json"));
}

// Unlike damaged contents, a folder that cannot be created is fatal and reaches the caller as
// CoreError.
TEST(SetupHook, DataFolderThatCannotBeMadeStopsTheStart) {
  // Tests run as root, for whom permissions do not stop a mkdir; a file in the folder's place does.
  TempDir t;
  auto paths = paths_in(t);
  write_file(paths.data_dir, "a file where the folder should be");
  auto app = std::make_shared<EventHub>(paths);
  EXPECT_THROW(setup_app(app), CoreError);

  // Here the data folder itself can exist; the obstacle is one level down, at recipes, and is just
  // as fatal.
  TempDir t2;
  auto paths2 = paths_in(t2);
  write_file(paths2.data_dir / "recipes", "a file where the recipes folder should be");
  EXPECT_THROW(setup_app(std::make_shared<EventHub>(paths2)), CoreError);
}

// A file loads as a whole or counts as empty, and records are keyed by host and port.
TEST(KnownHostsFile, LoadingRules) {
  struct Case {
    const char* text;
    size_t records;
  };
  const std::string rec = kRecord;
  // Refused: anything but a list, trailing text, port 70000 (above 65535), a port given as text, a
  // repeated key and a missing acceptedAt. An unknown key such as comment is ignored, and an IPv6
  // host is accepted.
  const Case cases[] = {
      {"[]", 0},
      {"  [] \n", 0},
      {"null", 0},
      {"{}", 0},
      {"[] x", 0},
      {"[{\"host\":\"h\",\"port\":70000,\"keyType\":\"k\",\"fingerprint\":\"f\",\"acceptedAt\":\"t\"}]", 0},
      {"[{\"host\":\"h\",\"port\":\"22\",\"keyType\":\"k\",\"fingerprint\":\"f\",\"acceptedAt\":\"t\"}]", 0},
      {"[{\"host\":\"h\",\"host\":\"i\",\"port\":22,\"keyType\":\"k\",\"fingerprint\":\"f\",\"acceptedAt\":\"t\"}]", 0},
      {"[{\"host\":\"h\",\"port\":22,\"keyType\":\"k\",\"fingerprint\":\"f\"}]", 0},
      {"[{\"host\":\"h\",\"port\":22,\"keyType\":\"k\",\"fingerprint\":\"f\",\"acceptedAt\":\"t\",\"comment\":1}]", 1},
      {"[{\"host\":\"::1\",\"port\":22,\"keyType\":\"k\",\"fingerprint\":\"f\",\"acceptedAt\":\"t\"}]", 1},
  };
  for (const auto& c : cases) {
    TempDir t;
    write_file(t / "known_hosts.json", c.text);
    EXPECT_EQ(load_known_hosts(t / "known_hosts.json").size(), c.records) << c.text;
  }
  TempDir t;
  // Both records map to the key "h:22" although their key types differ, so two records leave one
  // entry.
  write_file(t / "known_hosts.json", "[" + rec + ",{\"host\":\"h\",\"port\":22,\"keyType\":\"k2\",\"fingerprint\":"
                                               "\"SHA256:y\",\"acceptedAt\":\"t\"}]");
  auto map = load_known_hosts(t / "known_hosts.json");
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("h:22").fingerprint, "SHA256:y");  // the later record wins
  EXPECT_EQ(load_known_hosts(t / "missing.json").size(), 0u);
}

TEST(KnownHostsFile, WritesPrettyPrivateAndAtomically) {
  TempDir t;
  // The folder "sub" does not exist yet; saving has to create it.
  KnownHostStore store(t / "sub" / "known_hosts.json", {});
  store.upsert(KnownHostRecord::from_json(Json::parse(kRecord)));
  EXPECT_EQ(read_file(t / "sub" / "known_hosts.json"),
            "[\n  {\n    \"host\": \"h\",\n    \"port\": 22,\n    \"keyType\": \"ssh-ed25519\",\n"
            "    \"fingerprint\": \"SHA256:x\",\n    \"acceptedAt\": \"t\"\n  }\n]");
  EXPECT_EQ(mode_of(t / "sub" / "known_hosts.json"), 0600u);
  // Forgetting the last record leaves an empty list in the file; the file is not deleted.
  store.forget("h", 22);
  EXPECT_EQ(read_file(t / "sub" / "known_hosts.json"), "[]");
  // Nothing but the file itself is left behind in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t / "sub"), {}), 1);
}

// Five saved jobs give four restored ones, as the completed job is dropped. The queued, running
// and interrupted jobs come back as interrupted, and the paused one stays paused.
TEST(TransfersFile, RestoresOnlyUnfinishedJobs) {
  // The session, speed and current path are filled in on purpose, so that the checks below can see
  // them being reset.
  auto job = [](const char* id, const char* status) {
    return std::string("{\"id\":\"") + id +
           "\",\"sessionId\":\"s1\",\"profileId\":\"p\",\"host\":\"h\",\"username\":\"u\",\"kind\":\"upload\","
           "\"label\":\"a.txt\",\"source\":\"/a.txt\",\"destination\":\"/r/a.txt\",\"status\":\"" +
           status +
           "\",\"filesTotal\":2,\"filesDone\":1,\"skipped\":0,\"bytesTotal\":100,\"bytesDone\":40,"
           "\"bytesPerSecond\":9,\"currentPath\":\"/a.txt\",\"error\":null,\"queuedAt\":\"2026-01-01T00:00:00+00:00\","
           "\"finishedAt\":null}";
  };
  kavrin::testing::runtime();
  TempDir t;
  write_file(t / "transfers.json", "[" + job("1", "queued") + "," + job("2", "running") + "," + job("3", "paused") +
                                       "," + job("4", "completed") + "," + job("5", "interrupted") + "]");
  auto app = std::make_shared<EventHub>(paths_in(t));
  int announced = 0;
  app->listen("transfer://update", [&](const Json&) { ++announced; });
  auto mgr = TransferManager::load(app, t / "transfers.json");
  auto jobs = mgr->list();
  ASSERT_EQ(jobs.size(), 4u);
  // One event for each restored job, none for the dropped one.
  EXPECT_EQ(announced, 4);
  for (const auto& j : jobs) {
    EXPECT_EQ(j.session_id, "");
    EXPECT_EQ(j.bytes_per_second, 0u);
    EXPECT_FALSE(j.current_path);
    EXPECT_EQ(j.error, std::string(kInterruptedText));
    // Progress survives the restart: 40 of 100 bytes stay counted, while the values tied to the
    // old connection are cleared.
    EXPECT_EQ(j.bytes_done, 40u);
    EXPECT_EQ(j.status, j.id == "3" ? TransferStatus::Paused : TransferStatus::Interrupted);
  }

  // One unknown status anywhere drops the whole file.
  TempDir t2;
  write_file(t2 / "transfers.json", "[" + job("1", "queued") + "," + job("2", "stopped") + "]");
  EXPECT_TRUE(TransferManager::load(app, t2 / "transfers.json")->list().empty());
}
