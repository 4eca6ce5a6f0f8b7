#include "metrics/history.hpp"

#include <sqlite3.h>

#include "base/error.hpp"
#include "util/files.hpp"
#include "util/time.hpp"

namespace kavrin {

static constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS samples ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "session_id TEXT NOT NULL,"
    "profile_id TEXT,"
    "ts TEXT NOT NULL,"
    "cpu REAL NOT NULL,"
    "mem_used INTEGER NOT NULL,"
    "mem_total INTEGER NOT NULL,"
    "disk_used INTEGER NOT NULL,"
    "disk_total INTEGER NOT NULL,"
    "rx_bps INTEGER NOT NULL,"
    "tx_bps INTEGER NOT NULL,"
    "load1 REAL NOT NULL,"
    "docker_running INTEGER);"
    "CREATE INDEX IF NOT EXISTS idx_samples_session_ts ON samples(session_id, ts);"
    "CREATE INDEX IF NOT EXISTS idx_samples_profile_ts ON samples(profile_id, ts);";

MetricsDb::~MetricsDb() {
  if (db_) sqlite3_close_v2(db_);
}

std::shared_ptr<MetricsDb> open_metrics_db(const std::string& path) {
  bool memory = path == ":memory:";
  if (!memory) {
    std::filesystem::path p(path);
    if (p.has_parent_path()) {
      if (auto ec = files::create_dirs(p.parent_path()))
        throw CoreError::invalid("Could not create metrics dir: " + os_error_text(ec));
    }
  }
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close_v2(db);
    throw CoreError::invalid("Open metrics.db: " + msg);
  }
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    sqlite3_close_v2(db);
    throw CoreError::invalid("Init metrics.db: " + msg);
  }
  return std::make_shared<MetricsDb>(db, memory);
}

namespace {
void delete_old_samples(sqlite3* db) {
  std::string cutoff = timefmt::rfc3339(timefmt::Clock::now() - std::chrono::seconds(2592000));
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "DELETE FROM samples WHERE ts < ?1", -1, &st, nullptr) != SQLITE_OK)
    throw CoreError::invalid(std::string("Prune metrics.db: ") + sqlite3_errmsg(db));
  sqlite3_bind_text(st, 1, cutoff.c_str(), -1, SQLITE_TRANSIENT);
  int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) throw CoreError::invalid(std::string("Prune metrics.db: ") + sqlite3_errmsg(db));
}
}  // namespace

void prune_samples(MetricsDb& db) { db.with(delete_old_samples); }

}  // namespace kavrin
