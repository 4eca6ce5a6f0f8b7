// The rows of metrics.db: writing a sample, pruning by a given time, and reading a window for the
// history charts (metrics/history.hpp opens the database).
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "metrics/history.hpp"
#include "metrics/sample.hpp"

namespace kavrin {

// prune_samples with the given time as now.
void prune_samples(MetricsDb& db, std::chrono::system_clock::time_point now);

// Inserts one row for the sample: its disk is the one mounted at "/", else the first. Throws
// CoreError invalid on failure.
void store_sample(MetricsDb& db, const std::string& session_id, const std::optional<std::string>& profile_id,
                  const metrics::MetricsSample& sample);

// One stored row as the interface charts it.
struct HistoryPoint {
  std::string timestamp;
  double cpu_percent = 0;
  uint64_t memory_used_bytes = 0, memory_total_bytes = 0, disk_used_bytes = 0, disk_total_bytes = 0;
  uint64_t rx_bytes_per_second = 0, tx_bytes_per_second = 0;
  double load1 = 0;
  std::optional<uint32_t> docker_running;
  Json to_json() const;
};

// Which rows a history read selects: a profile's (every session of that server) or one session's.
struct HistoryKey {
  enum class Column { Profile, Session } column;
  std::string value;
};

// The rows of the key with ts >= `since` (RFC 3339 text), oldest first: all of them when they are at
// most `limit`, else `limit` rows picked evenly from the oldest to the newest, so a chart spans the
// whole window. Throws CoreError invalid "Prepare history: {}", "Query history: {}" or
// "Read history row: {}".
std::vector<HistoryPoint> query_history(MetricsDb& db, const HistoryKey& key, const std::string& since, uint32_t limit);

}  // namespace kavrin
