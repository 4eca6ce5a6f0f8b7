// metrics.db rows: the insert, the prune by time, the history read with its spread over the window,
// and an older file gaining the ts index. Times are given, never the wall clock's.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/error.hpp"
#include "metrics/store.hpp"
#include "../support/test_support.hpp"
#include "util/time.hpp"

using namespace kavrin;
using namespace kavrin::testing;
using namespace std::chrono_literals;
using kavrin::metrics::MetricsSample;

namespace {

// Checks the metrics store on real SQLite databases: samples built with fixed times go in through
// store_sample and come back through query_history, or through plain SQL run under db->with. The
// cpu argument of sample_at doubles as a row number, so a test can tell which rows came back and
// in what order. The column helper shows a row's stored form, such as NULL against an empty text.
// Each test opens its own database, in memory except where a file has to be opened twice.
const auto kNow = timefmt::Clock::time_point{} + std::chrono::hours(24 * 365 * 56);  // some day in 2026

// The figures differ from each other so that swapped columns show, such as rx 7 against tx 8.
// Disks and docker stay empty until the caller fills them in.
MetricsSample sample_at(timefmt::Clock::time_point t, double cpu = 1) {
  MetricsSample s;
  s.timestamp = timefmt::rfc3339(t);
  s.cpu.usage_percent = cpu;
  s.cpu.load_average = {0.5, 0, 0};
  s.memory.used_bytes = 100;
  s.memory.total_bytes = 400;
  s.network.rx_bytes_per_second = 7;
  s.network.tx_bytes_per_second = 8;
  return s;
}

std::vector<std::string> column(sqlite3* db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  // EXPECT lets the helper go on after a failed prepare: st is then null, sqlite3_step answers an
  // error instead of SQLITE_ROW, and the result is empty.
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (sqlite3_step(st) == SQLITE_ROW) {
    auto* t = sqlite3_column_text(st, 0);
    out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
  }
  sqlite3_finalize(st);
  return out;
}

HistoryKey profile(const std::string& p) { return {HistoryKey::Column::Profile, p}; }

}  // namespace

TEST(MetricsHistory, StoresTheRowOfASample) {
  auto db = open_metrics_db(":memory:");
  auto s = sample_at(kNow);
  // The root disk is listed second: a store that took the first one would write 5 used of 50, not
  // the 300 of 1000 expected below.
  s.disks = {{"/dev/b", "/data", 50, 5}, {"/dev/a", "/", 1000, 300}};
  s.docker = metrics::DockerMetrics{2, 3, 4};
  store_sample(*db, "s1", std::string("p1"), s);
  auto bare = sample_at(kNow + 1s);  // no disks, no docker, no profile
  store_sample(*db, "s2", std::nullopt, bare);
  store_sample(*db, "s3", std::string(), bare);
  db->with([](sqlite3* h) {
    // In SQL, || with a NULL operand gives NULL, so without ifnull the whole s2 row would read as
    // NULL.
    EXPECT_EQ(column(h, "SELECT session_id || ',' || ifnull(profile_id, 'NULL') || ',' || disk_used || ',' || disk_total "
                        "|| ',' || ifnull(docker_running, 'NULL') FROM samples ORDER BY id"),
              (std::vector<std::string>{"s1,p1,300,1000,2", "s2,NULL,0,0,NULL", "s3,,0,0,NULL"}));
  });
  auto rows = query_history(*db, profile("p1"), timefmt::rfc3339(kNow - 1h), 720);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].to_json().dump(),
            "{\"timestamp\":\"" + s.timestamp +
                "\",\"cpuPercent\":1.0,\"memoryUsedBytes\":100,\"memoryTotalBytes\":400,\"diskUsedBytes\":300,"
                "\"diskTotalBytes\":1000,\"rxBytesPerSecond\":7,\"txBytesPerSecond\":8,\"load1\":0.5,"
                "\"dockerRunning\":2}");
  // The first disk when none is mounted at "/".
  s.disks = {{"/dev/b", "/data", 50, 5}};
  store_sample(*db, "s4", std::nullopt, s);
  auto own = query_history(*db, {HistoryKey::Column::Session, "s4"}, "", 720);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].disk_total_bytes, 50u);
  // The session key sees only that session; the empty profile is a value of its own.
  EXPECT_EQ(query_history(*db, {HistoryKey::Column::Session, "s2"}, "", 720).size(), 1u);
  EXPECT_EQ(query_history(*db, profile(""), "", 720).size(), 1u);
}

TEST(MetricsHistory, SpreadsAFullWindowFromOldestToNewest) {
  auto db = open_metrics_db(":memory:");
  // 24 hours at one row per 30 s, beside another profile's rows and rows older than the window.
  const int n = 2880;
  for (int i = 0; i < n; ++i) {
    auto t = kNow - 24h + std::chrono::seconds(30 * i);
    // The row's index is its cpu, from 0 at the window's start to 2879 at kNow - 30 s, which lets
    // the checks below measure gaps in rows.
    store_sample(*db, "s1", std::string("p1"), sample_at(t, i));
    // Negative cpu values mark rows that must not come back: one of them in the result breaks the
    // front check or the rising order.
    if (i % 4 == 0) store_sample(*db, "s9", std::string("p2"), sample_at(t, -1));
  }
  for (int i = 1; i <= 50; ++i) store_sample(*db, "s0", std::string("p1"), sample_at(kNow - 24h - std::chrono::minutes(i), -2));
  // Equal to the oldest row's own timestamp, so the front check also proves the bound inclusive.
  auto since = timefmt::rfc3339(kNow - 24h);
  struct Case {
    uint32_t limit;
    size_t rows;
  };
  for (auto c : {Case{720, 720}, Case{10, 10}, Case{5000, 2880}, Case{2880, 2880}, Case{2879, 2879}}) {
    auto rows = query_history(*db, profile("p1"), since, c.limit);
    ASSERT_EQ(rows.size(), c.rows) << c.limit;
    EXPECT_EQ(rows.front().cpu_percent, 0) << c.limit;                         // the oldest of the window
    EXPECT_EQ(rows.back().cpu_percent, n - 1) << c.limit;                      // and its newest
    for (size_t i = 1; i < rows.size(); ++i) ASSERT_GT(rows[i].cpu_percent, rows[i - 1].cpu_percent) << c.limit;
    if (c.rows < n) {
      // Evenly: no gap more than twice the mean step.
      double step = double(n - 1) / double(c.rows - 1);
      // For limit 720 the mean step is 2879 / 719, about 4.004, so a gap of 5 rows passes and 6
      // fails. For 2879 the one dropped row makes a gap of 2, within the bound of about 2.0003.
      for (size_t i = 1; i < rows.size(); ++i) ASSERT_LE(rows[i].cpu_percent - rows[i - 1].cpu_percent, step + 1);
    }
  }
  // The last hour of the same rows.
  EXPECT_EQ(query_history(*db, profile("p1"), timefmt::rfc3339(kNow - 1h), 720).size(), 120u);
}

TEST(MetricsHistory, PrunesRowsOlderThanThirtyDays) {
  auto db = open_metrics_db(":memory:");
  // Two of the ages lie one second either side of the 30-day cut, so both directions of an error
  // in the bound change the result.
  for (auto age : std::initializer_list<std::chrono::seconds>{31 * 24h, 30 * 24h + 1s, 30 * 24h - 1s, 1h}) store_sample(*db, "s", std::nullopt, sample_at(kNow - age));
  prune_samples(*db, kNow);
  auto rows = query_history(*db, {HistoryKey::Column::Session, "s"}, "", 720);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].timestamp, timefmt::rfc3339(kNow - (30 * 24h - 1s)));
  // The prune's bound is served by the ts index, not a scan of the table.
  db->with([](sqlite3* h) {
    sqlite3_stmt* st = nullptr;
    // EXPLAIN QUERY PLAN describes the delete without running it; its readable text is the fourth
    // column, index 3. A failed ASSERT here leaves only the lambda, not the test.
    ASSERT_EQ(sqlite3_prepare_v2(h, "EXPLAIN QUERY PLAN DELETE FROM samples WHERE ts < 'x'", -1, &st, nullptr), SQLITE_OK);
    std::string detail;
    while (sqlite3_step(st) == SQLITE_ROW) detail += reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
    sqlite3_finalize(st);
    EXPECT_NE(detail.find("idx_samples_ts"), std::string::npos) << detail;
  });
}

TEST(MetricsHistory, AnOlderFileGainsTheTsIndexAndKeepsItsRows) {
  TempDir dir;
  auto path = (dir / "data" / "metrics.db").string();
  {
    auto db = open_metrics_db(path);
    store_sample(*db, "s", std::string("p"), sample_at(kNow));
    // Without this one index the file looks like one written before the index existed; the other
    // two stay.
    db->with([](sqlite3* h) { ASSERT_EQ(sqlite3_exec(h, "DROP INDEX idx_samples_ts", nullptr, nullptr, nullptr), SQLITE_OK); });
  }
  // The second open has to create the missing index and leave the stored row alone.
  auto db = open_metrics_db(path);
  db->with([](sqlite3* h) {
    EXPECT_EQ(column(h, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name"),
              (std::vector<std::string>{"idx_samples_profile_ts", "idx_samples_session_ts", "idx_samples_ts"}));
  });
  EXPECT_EQ(query_history(*db, profile("p"), "", 720).size(), 1u);
}

TEST(MetricsHistory, ARowOfAnotherTypeFailsTheRead) {
  auto db = open_metrics_db(":memory:");
  db->with([](sqlite3* h) {
    // Inserted by hand because a sample's fields are typed numbers. SQLite keeps 'lots' as text in
    // mem_used, since it does not convert to a number.
    ASSERT_EQ(sqlite3_exec(h,
                           "INSERT INTO samples (session_id, profile_id, ts, cpu, mem_used, mem_total, disk_used, "
                           "disk_total, rx_bps, tx_bps, load1, docker_running) VALUES "
                           "('s', NULL, '2026-01-01T00:00:00+00:00', 1, 'lots', 2, 3, 4, 5, 6, 0.5, NULL)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  });
  try {
    query_history(*db, {HistoryKey::Column::Session, "s"}, "", 720);
    FAIL() << "read a text as a count";
  } catch (const CoreError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Invalid);
    EXPECT_TRUE(e.message().starts_with("Read history row: ")) << e.message();
  }
}
