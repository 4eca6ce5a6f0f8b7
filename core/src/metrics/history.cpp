/*
 * Keeps metric samples in an SQLite table and answers the rows of a time window, thinned out
 * evenly when there are more than the caller's limit. Opening the database creates its folder,
 * tables and indexes where needed; storing, pruning and querying then each borrow the connection
 * through MetricsDb::with. Times are stored and compared as text, so their order holds only while
 * all of them are written in a form that sorts by time. A statement that fails throws a CoreError
 * with SQLite's message.
 */
#include "metrics/history.hpp"
#include "metrics/store.hpp"

#include <sqlite3.h>

#include <cmath>

#include "base/error.hpp"
#include "util/files.hpp"
#include "util/time.hpp"

namespace kavrin {

// Run at every open, so each CREATE has to tolerate what already exists. The two paired indexes
// match the history queries: equality on the key first, then a range on ts.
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
    "CREATE INDEX IF NOT EXISTS idx_samples_profile_ts ON samples(profile_id, ts);"
    // The prune's bound on ts alone; without it every prune scans the table under the one lock.
    "CREATE INDEX IF NOT EXISTS idx_samples_ts ON samples(ts);";

// The object owns the connection.
MetricsDb::~MetricsDb() {
  if (db_) sqlite3_close_v2(db_);
}

// ":memory:" names no file, so no folder is made for it. Until the MetricsDb takes the handle
// over, each failing step has to close it itself.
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
    // A failed open usually still yields a handle, which holds the message and must be closed.
    // Without one, the text comes from the result code.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close_v2(db);
    throw CoreError::invalid("Open metrics.db: " + msg);
  }
  // Waits up to five seconds for a lock held by another connection instead of failing at once. It
  // is set before the schema runs, since that may already need to write.
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
    // Copied before the two calls below release the memory it may point to.
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    sqlite3_close_v2(db);
    throw CoreError::invalid("Init metrics.db: " + msg);
  }
  // Speed only, so a refusal changes nothing else. In WAL mode NORMAL syncs at checkpoints, not at
  // every commit: a power cut may lose the last rows, never the file. Reads go through a mapping
  // rather than a read call per page, so a week's window is not read again through a 2 MiB cache.
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL; PRAGMA mmap_size=268435456;", nullptr, nullptr, nullptr);
  return std::make_shared<MetricsDb>(db, memory);
}

namespace {

// The message is that of the latest call on the connection, so this has to come directly after the
// one that failed.
[[noreturn]] void fail(std::string_view lead, sqlite3* db) { throw CoreError::invalid(std::string(lead) + sqlite3_errmsg(db)); }

// One prepared statement, finalised when it goes.
class Statement {
 public:
  // If preparing fails, the exception leaves the constructor and the destructor does not run.
  // Nothing leaks, because SQLite sets st_ to null on that path.
  Statement(sqlite3* db, const char* sql, std::string_view lead) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) fail(lead, db);
  }
  ~Statement() { sqlite3_finalize(st_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return st_; }
  // Parameters count from 1. SQLITE_TRANSIENT makes SQLite take its own copy, so v need not live
  // until the statement runs.
  void text(int i, const std::string& v) { sqlite3_bind_text(st_, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

}  // namespace

// Deletes what is older than 30 days (30 * 86400 = 2592000 seconds); a row exactly at the cutoff
// stays. Stored times have to be written like the rfc3339 text for the comparison to mean
// anything.
void prune_samples(MetricsDb& db, std::chrono::system_clock::time_point now) {
  std::string cutoff = timefmt::rfc3339(now - std::chrono::seconds(2592000));
  db.with([&cutoff](sqlite3* h) {
    Statement st(h, "DELETE FROM samples WHERE ts < ?1", "Prune metrics.db: ");
    st.text(1, cutoff);
    if (sqlite3_step(st.get()) != SQLITE_DONE) fail("Prune metrics.db: ", h);
  });
}

void prune_samples(MetricsDb& db) { prune_samples(db, timefmt::Clock::now()); }

void store_sample(MetricsDb& db, const std::string& session_id, const std::optional<std::string>& profile_id,
                  const metrics::MetricsSample& s) {
  // One disk stands for the host: the one mounted at "/", else the first listed. From "/data" and
  // "/" it is "/", from "/data" and "/home" it is "/data". Without disks both sizes are stored as
  // 0.
  const metrics::DiskMetrics* disk = nullptr;
  for (auto& d : s.disks)
    if (d.mount_point == "/") {
      disk = &d;
      break;
    }
  if (!disk && !s.disks.empty()) disk = &s.disks.front();
  db.with([&](sqlite3* h) {
    Statement st(h,
                 "INSERT INTO samples (session_id, profile_id, ts, cpu, mem_used, mem_total, disk_used, "
                 "disk_total, rx_bps, tx_bps, load1, docker_running) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                 "Store sample: ");
    auto* p = st.get();
    st.text(1, session_id);
    // A sample without a profile is stored as NULL, which no "profile_id = ?1" matches; it is
    // found by its session only.
    if (profile_id)
      st.text(2, *profile_id);
    else
      sqlite3_bind_null(p, 2);
    st.text(3, s.timestamp);
    sqlite3_bind_double(p, 4, s.cpu.usage_percent);
    // SQLite integers are signed with 64 bits, so the counters are cast here and cast back in
    // count_at.
    sqlite3_bind_int64(p, 5, static_cast<int64_t>(s.memory.used_bytes));
    sqlite3_bind_int64(p, 6, static_cast<int64_t>(s.memory.total_bytes));
    sqlite3_bind_int64(p, 7, disk ? static_cast<int64_t>(disk->used_bytes) : 0);
    sqlite3_bind_int64(p, 8, disk ? static_cast<int64_t>(disk->total_bytes) : 0);
    sqlite3_bind_int64(p, 9, static_cast<int64_t>(s.network.rx_bytes_per_second));
    sqlite3_bind_int64(p, 10, static_cast<int64_t>(s.network.tx_bytes_per_second));
    sqlite3_bind_double(p, 11, s.cpu.load_average[0]);
    // NULL says that the sample holds no Docker data, which differs from 0 running containers.
    if (s.docker)
      sqlite3_bind_int64(p, 12, s.docker->running);
    else
      sqlite3_bind_null(p, 12);
    // An INSERT returns no rows, so anything but SQLITE_DONE is a failure.
    if (sqlite3_step(p) != SQLITE_DONE) fail("Store sample: ", h);
  });
}

namespace {

// read_point reads these by position, from ts at 0 to docker_running at 9, so order and indexes
// must change together.
constexpr const char* kColumns =
    "ts, cpu, mem_used, mem_total, disk_used, disk_total, rx_bps, tx_bps, load1, docker_running";

const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "an integer";
    case SQLITE_FLOAT: return "a real";
    case SQLITE_TEXT: return "a text";
    case SQLITE_BLOB: return "a blob";
    default: return "null";
  }
}

// Names the column and what it holds, as in "Read history row: column cpu holds a text".
[[noreturn]] void bad_column(sqlite3_stmt* st, int i) {
  throw CoreError::invalid(std::string("Read history row: column ") + sqlite3_column_name(st, i) + " holds " +
                           type_name(sqlite3_column_type(st, i)));
}

// SQLite lets a column hold values of other types and would quietly convert them, reading a text
// such as "abc" as 0. The type is therefore checked first, and an integer passes as a number.
double real_at(sqlite3_stmt* st, int i) {
  int t = sqlite3_column_type(st, i);
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) bad_column(st, i);
  return sqlite3_column_double(st, i);
}

uint64_t count_at(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) != SQLITE_INTEGER) bad_column(st, i);
  return static_cast<uint64_t>(sqlite3_column_int64(st, i));
}

// Reads the current row, so the statement must just have answered SQLITE_ROW. Only docker_running
// may be NULL; a NULL elsewhere throws.
HistoryPoint read_point(sqlite3_stmt* st) {
  HistoryPoint p;
  if (sqlite3_column_type(st, 0) != SQLITE_TEXT) bad_column(st, 0);
  p.timestamp.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                     static_cast<size_t>(sqlite3_column_bytes(st, 0)));
  p.cpu_percent = real_at(st, 1);
  p.memory_used_bytes = count_at(st, 2);
  p.memory_total_bytes = count_at(st, 3);
  p.disk_used_bytes = count_at(st, 4);
  p.disk_total_bytes = count_at(st, 5);
  p.rx_bytes_per_second = count_at(st, 6);
  p.tx_bytes_per_second = count_at(st, 7);
  p.load1 = real_at(st, 8);
  int t = sqlite3_column_type(st, 9);
  if (t == SQLITE_INTEGER)
    p.docker_running = static_cast<uint32_t>(sqlite3_column_int64(st, 9));
  else if (t != SQLITE_NULL)
    bad_column(st, 9);
  return p;
}

// The two history statements differ only in the key's column.
std::string window_sql(const char* columns, bool profile, const char* tail) {
  std::string sql;
  sql.append("SELECT ").append(columns).append(" FROM samples WHERE ");
  // Only fixed text is joined in here; key and start time are bound as ?1 and ?2. Rows with the
  // same ts come in the order of their ids, which keeps the result stable.
  sql.append(profile ? "profile_id" : "session_id").append(" = ?1 AND ts >= ?2 ORDER BY ts ASC, id ASC").append(tail);
  return sql;
}

// Answers at most `limit` points, oldest first, starting with `since` itself. Small windows need
// one query; larger ones are sampled by position in the row order, not by time. A limit of 0 gives
// an empty list.
std::vector<HistoryPoint> read_window(sqlite3* h, const HistoryKey& key, const std::string& since, uint32_t limit) {
  const bool profile = key.column == HistoryKey::Column::Profile;
  std::vector<HistoryPoint> out;
  // Most windows hold no more rows than the limit: one read answers them.
  {
    std::string sql = window_sql(kColumns, profile, " LIMIT ?3");
    Statement st(h, sql.c_str(), "Prepare history: ");
    st.text(1, key.value);
    st.text(2, since);
    // Asks for one row more than the limit: with a limit of 500, a 501st row shows that the window
    // is larger. The cast comes before the addition, so the largest limit cannot wrap to 0.
    sqlite3_bind_int64(st.get(), 3, static_cast<int64_t>(limit) + 1);
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) out.push_back(read_point(st.get()));
    if (rc != SQLITE_DONE) fail("Query history: ", h);
  }
  if (out.size() <= limit) return out;
  out.clear();
  // More: the window's row ids from the index alone, then `limit` of them evenly from the oldest to
  // the newest, each read by its id.
  std::vector<int64_t> ids;
  {
    std::string sql = window_sql("id", profile, "");
    Statement st(h, sql.c_str(), "Prepare history: ");
    st.text(1, key.value);
    st.text(2, since);
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(st.get(), 0));
    if (rc != SQLITE_DONE) fail("Query history: ", h);
  }
  std::string by_id;
  by_id.append("SELECT ").append(kColumns).append(" FROM samples WHERE id = ?1");
  Statement row(h, by_id.c_str(), "Prepare history: ");
  const uint64_t n = ids.size();
  out.reserve(limit);
  for (uint64_t i = 0; i < limit; ++i) {
    // Spreads the picks over positions 0 to n - 1: 11 ids with a limit of 5 give 0, 2, 5, 7 and
    // 10, so both ends are kept. A limit of 1 would divide by zero and takes the oldest row
    // instead.
    uint64_t at = limit == 1 ? 0 : i * (n - 1) / (limit - 1);
    // A statement that has been stepped must be reset before a new value can be bound.
    sqlite3_reset(row.get());
    sqlite3_bind_int64(row.get(), 1, ids[at]);
    int rc = sqlite3_step(row.get());
    // SQLITE_DONE without a row means that the id no longer exists; the point is skipped and the
    // answer gets shorter.
    if (rc == SQLITE_ROW)
      out.push_back(read_point(row.get()));
    else if (rc != SQLITE_DONE)
      fail("Query history: ", h);
  }
  return out;
}

}  // namespace

// Both reads of a large window run inside a single with() call.
std::vector<HistoryPoint> query_history(MetricsDb& db, const HistoryKey& key, const std::string& since, uint32_t limit) {
  return db.with([&](sqlite3* h) { return read_window(h, key, since, limit); });
}

Json HistoryPoint::to_json() const {
  Json j = Json::object();
  j["timestamp"] = timestamp;
  // JSON has no way to write NaN or infinity, so such a value goes out as null; load1 is treated
  // the same way.
  j["cpuPercent"] = std::isfinite(cpu_percent) ? Json(cpu_percent) : Json(nullptr);
  j["memoryUsedBytes"] = memory_used_bytes;
  j["memoryTotalBytes"] = memory_total_bytes;
  j["diskUsedBytes"] = disk_used_bytes;
  j["diskTotalBytes"] = disk_total_bytes;
  j["rxBytesPerSecond"] = rx_bytes_per_second;
  j["txBytesPerSecond"] = tx_bytes_per_second;
  j["load1"] = std::isfinite(load1) ? Json(load1) : Json(nullptr);
  j["dockerRunning"] = docker_running ? Json(*docker_running) : Json(nullptr);
  return j;
}

}  // namespace kavrin
