/*
 * Turns the text printed by the sampling script into one MetricsSample, and that sample into JSON.
 * parse_sample walks the output line by line: a line starting with "@@" picks the section, and the
 * lines below it go to the Parser method of that section, which writes into the sample. CPU load
 * and network speed are differences between two readings, so the caller must pass the same
 * SampleBaseline for successive outputs of one server. Numbers that cannot be read are dropped or
 * count as zero instead of raising an error, and sums and unit conversions stop at the largest
 * value instead of wrapping.
 */
#include "metrics/sample.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "util/split.hpp"
#include "util/time.hpp"
#include "util/unicode_split.hpp"
#include "util/utf8.hpp"

namespace kavrin::metrics {

// The "@@" names must match those parse_sample compares with, or a section goes unread. The C
// locale keeps df's "Filesystem" heading, which Parser::disk looks for. The leading newline
// matters too: plain_tick_script puts this text directly behind a closing "fi".
const std::string_view kSamplingScript = R"kv(
export LC_ALL=C
echo '@@stat'; grep '^cpu ' /proc/stat
echo '@@load'; cat /proc/loadavg
echo '@@mem'; cat /proc/meminfo
echo '@@up'; cat /proc/uptime
echo '@@net'; cat /proc/net/dev
echo '@@disk'; df -P -B1 -x tmpfs -x devtmpfs -x squashfs -x overlay 2>/dev/null || df -P -B1
echo '@@proc'; ps -e --no-headers 2>/dev/null | wc -l
echo '@@gpu'; command -v nvidia-smi >/dev/null 2>&1 && nvidia-smi --query-gpu=name,utilization.gpu,memory.used,memory.total,temperature.gpu --format=csv,noheader,nounits
echo '@@docker'; (docker info --format "{{.ContainersRunning}} {{.Containers}} {{.Images}}" 2>/dev/null || sudo -n docker info --format "{{.ContainersRunning}} {{.Containers}} {{.Images}}" 2>/dev/null)
echo '@@end'
)kv";

namespace {

// JSON has no notation for infinity or NaN.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Reads the whole piece or nothing: "+12" gives 12, while "12kB", "-1", an empty piece and a
// number too large for T give null.
template <typename T>
std::optional<T> read_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // from_chars takes no plus sign, so one was stripped above; this check refuses a second sign.
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A decimal float as the server writes it, "inf" and "nan" included; no hexadecimal, no blanks.
std::optional<double> read_float(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A second sign is refused here because from_chars would accept a minus itself and read "+-1" as
  // -1.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves v alone on overflow or underflow; the nearest value is meant.
    std::string copy(s);
    // strtod needs a terminated string, which a view does not promise, hence the copy. "1e999"
    // becomes infinity this way.
    v = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// Compares against the room left above b, so the test itself cannot overflow.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The zero check comes first because the limit is found by dividing by b.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  return b != 0 && a > std::numeric_limits<uint64_t>::max() / b ? std::numeric_limits<uint64_t>::max() : a * b;
}

// A non-negative float truncated into u64: NaN and negatives give 0, too large the largest value.
uint64_t to_u64(double v) {
  // Written as a negation because every comparison with NaN is false, which sends NaN here as
  // well.
  if (!(v > 0)) return 0;
  // The bound is 2^64, the first double outside the range; casting it or anything larger would be
  // undefined behaviour.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// The left and right parts at the first colon.
std::optional<std::pair<std::string_view, std::string_view>> split_colon(std::string_view line) {
  auto pos = line.find(':');
  if (pos == std::string_view::npos) return std::nullopt;
  return std::pair{line.substr(0, pos), line.substr(pos + 1)};
}

// Holds references to the sample and the baseline, so it must not outlive the parse_sample call
// that makes it. Each method takes one line of its section.
struct Parser {
  MetricsSample& s;
  SampleBaseline& b;
  // Within one disk section: disks read so far, and whether a second df table began after them.
  size_t section_disks = 0;
  bool second_table = false;

  // CPU use is the share of non-idle jiffies since the last reading. With a baseline of (1000,
  // 800) and a line adding up to total 1200 and idle 900, delta is 200, idle_delta 100, busy 100
  // and the result 50 percent.
  void stat(std::string_view line) {
    auto pieces = split_unicode_space(line);
    std::vector<uint64_t> nums;
    // Starts at 1 to pass over the "cpu" label.
    for (size_t i = 1; i < pieces.size(); ++i)
      if (auto v = read_unsigned<uint64_t>(pieces[i])) nums.push_back(*v);
    if (nums.size() < 4) return;
    uint64_t total = 0;
    for (auto n : nums) total = saturating_add(total, n);
    // The fourth number is idle time and the fifth is time waiting for I/O, which counts as idle
    // here.
    uint64_t idle = nums.size() > 4 ? saturating_add(nums[3], nums[4]) : nums[3];
    // Without an earlier reading, or when the total has not grown (a restarted server counts from
    // zero), the percentage stays 0. The check also keeps delta from being zero in the division.
    if (b.cpu && total > b.cpu->first) {
      uint64_t delta = total - b.cpu->first;
      uint64_t idle_delta = idle > b.cpu->second ? idle - b.cpu->second : 0;
      uint64_t busy = delta > idle_delta ? delta - idle_delta : 0;
      s.cpu.usage_percent = std::min(100.0, static_cast<double>(busy) / static_cast<double>(delta) * 100.0);
    }
    // Moved on even when no percentage was worked out, so the next tick has a fresh start after a
    // counter reset.
    b.cpu = std::pair{total, idle};
  }

  void load(std::string_view line) {
    auto pieces = split_unicode_space(line);
    if (pieces.size() < 3) return;
    // Filled aside and copied only when all three numbers read, so a damaged line leaves the
    // averages at zero rather than half set.
    std::array<double, 3> v{};
    for (size_t i = 0; i < 3; ++i) {
      auto f = read_float(pieces[i]);
      if (!f) return;
      v[i] = *f;
    }
    s.cpu.load_average = v;
  }

  void mem(std::string_view line) {
    auto parts = split_colon(line);
    if (!parts) return;
    auto key = unicode_trim(parts->first);
    auto pieces = split_unicode_space(parts->second);
    uint64_t value = 0;
    if (!pieces.empty()) value = read_unsigned<uint64_t>(pieces[0]).value_or(0);
    // meminfo counts in units of 1024 bytes: "MemTotal: 2048 kB" becomes 2097152.
    value = saturating_mul(value, 1024);
    auto& m = s.memory;
    if (key == "MemTotal") {
      m.total_bytes = value;
    } else if (key == "MemAvailable") {
      m.available_bytes = value;
    } else if (key == "SwapTotal") {
      m.swap_total_bytes = value;
    } else if (key == "SwapFree") {
      // Needs SwapTotal to have been read already, which holds for the order /proc/meminfo prints.
      m.swap_used_bytes = m.swap_total_bytes > value ? m.swap_total_bytes - value : 0;
    } else {
      return;
    }
    // Worked out again after each known key, so MemTotal and MemAvailable may come in either
    // order. Without MemAvailable, used equals total.
    m.used_bytes = m.total_bytes > m.available_bytes ? m.total_bytes - m.available_bytes : 0;
  }

  void up(std::string_view line) {
    auto pieces = split_unicode_space(line);
    s.uptime_seconds = pieces.empty() ? 0 : to_u64(read_float(pieces[0]).value_or(0));
  }

  void net(std::string_view line) {
    auto parts = split_colon(line);
    // The two heading lines of /proc/net/dev hold no colon and end here.
    if (!parts) return;
    auto name = unicode_trim(parts->first);
    if (name == "lo" || name.starts_with("veth") || name.starts_with("docker")) return;
    auto nums = parse_whitespace_u64s(parts->second);
    // Eight receive columns come before the transmit ones, so index 0 is bytes received and index
    // 8 bytes sent. Both are summed over the interfaces that were not skipped.
    if (nums.size() < 9) return;
    s.network.rx_total_bytes = saturating_add(s.network.rx_total_bytes, nums[0]);
    s.network.tx_total_bytes = saturating_add(s.network.tx_total_bytes, nums[8]);
  }

  void disk(std::string_view line) {
    auto pieces = split_unicode_space(line);
    if (pieces.size() < 6) return;
    if (pieces[0] == "Filesystem") {
      // The fallback df prints a second table after a first one that listed disks and then
      // failed; the first one holds the filtered list.
      if (section_disks > 0) second_table = true;
      return;
    }
    if (second_table) return;
    auto total = read_unsigned<uint64_t>(pieces[1]);
    auto used = read_unsigned<uint64_t>(pieces[2]);
    // Entries of size zero are left out, as are rows whose sizes do not read as numbers.
    if (!total || !used || *total == 0) return;
    DiskMetrics d;
    d.filesystem = std::string(pieces[0]);
    d.total_bytes = *total;
    d.used_bytes = *used;
    // A mount point with blanks was split into several pieces and is joined again: "/mnt/my" and
    // "disk" give "/mnt/my disk". A run of blanks comes back as one.
    for (size_t i = 5; i < pieces.size(); ++i) {
      if (i > 5) d.mount_point += ' ';
      d.mount_point += pieces[i];
    }
    s.disks.push_back(std::move(d));
    ++section_disks;
  }

  void proc(std::string_view line) { s.process_count = read_unsigned<uint32_t>(unicode_trim(line)).value_or(0); }

  void gpu(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
      auto comma = line.find(',', start);
      // When no comma is left, the count is npos and the field runs to the end of the line.
      fields.push_back(unicode_trim(line.substr(start, comma == std::string_view::npos ? comma : comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (fields.size() < 4) return;
    GpuMetrics g;
    g.name = std::string(fields[0]);
    g.utilization_percent = read_float(fields[1]).value_or(0);
    // Memory is reported in MiB, so 512 becomes 536870912 bytes.
    g.memory_used_bytes = saturating_mul(read_unsigned<uint64_t>(fields[2]).value_or(0), 1048576);
    g.memory_total_bytes = saturating_mul(read_unsigned<uint64_t>(fields[3]).value_or(0), 1048576);
    // An unreadable temperature stays null, whereas unreadable load and memory figures become 0.
    if (fields.size() > 4) g.temperature_celsius = read_float(fields[4]);
    s.gpus.push_back(std::move(g));
  }

  void docker(std::string_view line) {
    auto pieces = split_unicode_space(line);
    if (pieces.size() < 3) return;
    auto running = read_unsigned<uint32_t>(pieces[0]);
    auto total = read_unsigned<uint32_t>(pieces[1]);
    auto images = read_unsigned<uint32_t>(pieces[2]);
    // All three counts or none: a null docker field tells the poll loop that this tick learned
    // nothing about Docker.
    if (!running || !total || !images) return;
    s.docker = DockerMetrics{*running, *total, *images};
  }
};

}  // namespace

std::vector<uint64_t> parse_whitespace_u64s(std::string_view text) {
  std::vector<uint64_t> out;
  for (auto piece : split_unicode_space(text))
    if (auto v = read_unsigned<uint64_t>(piece)) out.push_back(*v);
  return out;
}

MetricsSample parse_sample(std::string_view output, SampleBaseline& baseline,
                           std::chrono::steady_clock::time_point now) {
  MetricsSample s;
  s.timestamp = timefmt::now_rfc3339();
  Parser p{s, baseline};
  // Empty until the first marker, so anything printed before it, such as a login message, matches
  // no section and is dropped. The same happens to lines after "@@end".
  std::string_view section;
  for (auto line : split_lines(output)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= 2 && line.starts_with("@@")) {
      section = unicode_trim(line.substr(2));
      if (section == "disk") {
        p.section_disks = 0;
        p.second_table = false;
      }
      continue;
    }
    if (section == "stat") p.stat(line);
    else if (section == "load") p.load(line);
    else if (section == "mem") p.mem(line);
    else if (section == "up") p.up(line);
    else if (section == "net") p.net(line);
    else if (section == "disk") p.disk(line);
    else if (section == "proc") p.proc(line);
    else if (section == "gpu") p.gpu(line);
    else if (section == "docker") p.docker(line);
  }

  if (baseline.read_at) {
    double elapsed = now > *baseline.read_at ? std::chrono::duration<double>(now - *baseline.read_at).count() : 0.0;
    // At 50 ms or less no rate is given and both stay 0: the division would blow up small
    // differences, or divide by zero when the clock has not moved.
    if (elapsed > 0.05) {
      auto rate = [elapsed](uint64_t now_total, uint64_t then_total) {
        // A counter that went backwards gives 0 instead of a huge wrapped difference. Growth of
        // 3000000 bytes in 2 s gives 1500000 per second.
        uint64_t delta = now_total > then_total ? now_total - then_total : 0;
        return to_u64(static_cast<double>(delta) / elapsed);
      };
      s.network.rx_bytes_per_second = rate(s.network.rx_total_bytes, baseline.rx_total);
      s.network.tx_bytes_per_second = rate(s.network.tx_total_bytes, baseline.tx_total);
    }
  }
  baseline.rx_total = s.network.rx_total_bytes;
  baseline.tx_total = s.network.tx_total_bytes;
  baseline.read_at = now;
  return s;
}

Json MetricsSample::to_json() const {
  Json j = Json::object();
  j["timestamp"] = timestamp;
  Json c = Json::object();
  c["usagePercent"] = finite_or_null(cpu.usage_percent);
  c["cores"] = cpu.cores;
  Json load = Json::array();
  for (double v : cpu.load_average) load.push_back(finite_or_null(v));
  c["loadAverage"] = std::move(load);
  j["cpu"] = std::move(c);
  Json m = Json::object();
  m["totalBytes"] = memory.total_bytes;
  m["usedBytes"] = memory.used_bytes;
  m["availableBytes"] = memory.available_bytes;
  m["swapTotalBytes"] = memory.swap_total_bytes;
  m["swapUsedBytes"] = memory.swap_used_bytes;
  j["memory"] = std::move(m);
  Json ds = Json::array();
  for (auto& d : disks) {
    Json o = Json::object();
    o["filesystem"] = d.filesystem;
    o["mountPoint"] = d.mount_point;
    o["totalBytes"] = d.total_bytes;
    o["usedBytes"] = d.used_bytes;
    ds.push_back(std::move(o));
  }
  j["disks"] = std::move(ds);
  Json n = Json::object();
  n["rxBytesPerSecond"] = network.rx_bytes_per_second;
  n["txBytesPerSecond"] = network.tx_bytes_per_second;
  n["rxTotalBytes"] = network.rx_total_bytes;
  n["txTotalBytes"] = network.tx_total_bytes;
  j["network"] = std::move(n);
  Json gs = Json::array();
  for (auto& g : gpus) {
    Json o = Json::object();
    o["name"] = g.name;
    o["utilizationPercent"] = finite_or_null(g.utilization_percent);
    o["memoryUsedBytes"] = g.memory_used_bytes;
    o["memoryTotalBytes"] = g.memory_total_bytes;
    // Null covers both a missing temperature and one that is not finite.
    o["temperatureCelsius"] = g.temperature_celsius ? finite_or_null(*g.temperature_celsius) : Json(nullptr);
    gs.push_back(std::move(o));
  }
  j["gpus"] = std::move(gs);
  j["uptimeSeconds"] = uptime_seconds;
  j["processCount"] = process_count;
  if (docker) {
    Json o = Json::object();
    o["running"] = docker->running;
    o["total"] = docker->total;
    o["images"] = docker->images;
    j["docker"] = std::move(o);
  } else {
    // The key is written even without Docker counts, so readers find null rather than a missing
    // field.
    j["docker"] = nullptr;
  }
  return j;
}

}  // namespace kavrin::metrics
