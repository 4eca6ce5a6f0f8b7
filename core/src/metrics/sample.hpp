// One metrics sample of a server: the fixed script a sampler runs, the record it becomes, and the
// parser between them.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace kavrin::metrics {

// Sent unchanged on every tick; its sections are read by parse_sample. Fixes belong in the parser.
extern const std::string_view kSamplingScript;

struct CpuMetrics {
  double usage_percent = 0;
  uint32_t cores = 0;  // set by the sampler from the session's environment
  std::array<double, 3> load_average{0, 0, 0};
};

struct MemoryMetrics {
  uint64_t total_bytes = 0, used_bytes = 0, available_bytes = 0, swap_total_bytes = 0, swap_used_bytes = 0;
};

struct DiskMetrics {
  std::string filesystem, mount_point;
  uint64_t total_bytes = 0, used_bytes = 0;
  bool operator==(const DiskMetrics&) const = default;
};

struct NetworkMetrics {
  uint64_t rx_bytes_per_second = 0, tx_bytes_per_second = 0, rx_total_bytes = 0, tx_total_bytes = 0;
};

struct GpuMetrics {
  std::string name;
  double utilization_percent = 0;
  uint64_t memory_used_bytes = 0, memory_total_bytes = 0;
  std::optional<double> temperature_celsius;
};

struct DockerMetrics {
  uint32_t running = 0, total = 0, images = 0;
  bool operator==(const DockerMetrics&) const = default;
};

struct MetricsSample {
  std::string timestamp;  // RFC 3339, UTC, "+00:00"
  CpuMetrics cpu;
  MemoryMetrics memory;
  std::vector<DiskMetrics> disks;
  NetworkMetrics network;
  std::vector<GpuMetrics> gpus;
  uint64_t uptime_seconds = 0;
  uint32_t process_count = 0;
  std::optional<DockerMetrics> docker;
  // Floats that are not finite go out as null.
  Json to_json() const;
};

// What one sampler carries from tick to tick: CPU and network figures are differences.
struct SampleBaseline {
  std::optional<std::pair<uint64_t, uint64_t>> cpu;  // (total, idle) jiffies
  uint64_t rx_total = 0, tx_total = 0;
  std::optional<std::chrono::steady_clock::time_point> read_at;
};

// Reads the script's standard output against the baseline (which it moves on) with `now` as the
// monotonic reading of the network counters. Never fails: unreadable lines are skipped. The timestamp
// is the wall clock at the call; cpu.cores stays 0.
MetricsSample parse_sample(std::string_view output, SampleBaseline& baseline, std::chrono::steady_clock::time_point now);

// Every piece between runs of Unicode white space that reads as an unsigned 64-bit decimal number
// (an optional leading "+"), in order; the others are dropped.
std::vector<uint64_t> parse_whitespace_u64s(std::string_view text);

}  // namespace kavrin::metrics
