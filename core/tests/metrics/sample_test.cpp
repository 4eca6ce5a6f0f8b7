// The sampling script and its parser: the script's exact text, each section's reading with its edge
// cases, and the rates against the baseline with a driven clock.
#include <gtest/gtest.h>

#include <cmath>

#include "metrics/sample.hpp"

using namespace kavrin::metrics;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// What the script printed on a small Debian server.
const char* kOutput =
    "@@stat\n"
    "cpu  1000 20 300 8000 100 0 50 0 0 0\n"
    "@@load\n"
    "0.52 0.40 0.31 1/123 4567\n"
    "@@mem\n"
    "MemTotal:        2048000 kB\n"
    "MemFree:          512000 kB\n"
    "MemAvailable:    1024000 kB\n"
    "SwapTotal:       1000000 kB\n"
    "SwapFree:         750000 kB\n"
    "@@up\n"
    "12345.98 23456.01\n"
    "@@net\n"
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
    "    lo:  999999     100    0    0    0     0          0         0   999999     100    0    0    0     0       0          0\n"
    "  eth0: 1000000    2000    0    0    0     0          0         0   400000    1500    0    0    0     0       0          0\n"
    "docker0:  55555      10    0    0    0     0          0         0    55555      10    0    0    0     0       0          0\n"
    "vethab12:  7777      10    0    0    0     0          0         0     7777      10    0    0    0     0       0          0\n"
    "   br0:    2000      20    0    0    0     0          0         0     1000      10    0    0    0     0       0          0\n"
    "@@disk\n"
    "Filesystem 1-blocks Used Available Capacity Mounted on\n"
    "/dev/vda1 41943040000 20971520000 20971520000 50% /\n"
    "/dev/vdb1 1000 500 500 50% /mnt/My   Backup  Disk\n"
    "none 0 0 0 - /proc/fs\n"
    "@@proc\n"
    "  187\n"
    "@@gpu\n"
    "NVIDIA A10, 37, 1024, 15360, 48\n"
    "Tesla T4, 5, 10, 15000, [N/A]\n"
    "broken, 1, 2\n"
    "@@docker\n"
    "3 5 12\n"
    "@@end\n";

}  // namespace

// The size catches an edit that changes the script's length anywhere; the fragments also pin the
// wording where the fallbacks and the parser depend on it.
TEST(MetricsScript, IsSentByteForByte) {
  EXPECT_EQ(kSamplingScript.size(), 716u);
  EXPECT_TRUE(kSamplingScript.starts_with("\nexport LC_ALL=C\necho '@@stat'; grep '^cpu ' /proc/stat\n"));
  EXPECT_TRUE(kSamplingScript.ends_with("\necho '@@end'\n"));
  // Docker is asked as the login user first and through sudo only when that fails. With -n sudo
  // fails instead of prompting for a password that nobody is there to type.
  EXPECT_NE(kSamplingScript.find("echo '@@docker'; (docker info --format \"{{.ContainersRunning}} {{.Containers}} "
                                 "{{.Images}}\" 2>/dev/null || sudo -n docker info --format \"{{.ContainersRunning}} "
                                 "{{.Containers}} {{.Images}}\" 2>/dev/null)\n"),
            std::string_view::npos);
  // The plain df runs whenever the filtered one exits with an error, even if that had already
  // printed a table; DiskTablesOfTheFallback covers such double output.
  EXPECT_NE(kSamplingScript.find("\necho '@@disk'; df -P -B1 -x tmpfs -x devtmpfs -x squashfs -x overlay 2>/dev/null "
                                 "|| df -P -B1\n"),
            std::string_view::npos);
  size_t lines = 0;
  for (char c : kSamplingScript) lines += c == '\n';
  EXPECT_EQ(lines, 12u);
}

TEST(MetricsParse, ReadsEverySection) {
  SampleBaseline b;
  auto s = parse_sample(kOutput, b, Clock::now());
  EXPECT_EQ(s.cpu.usage_percent, 0);  // the first sample has no baseline
  // The output holds no core count, so the parser leaves 0; the sampler's own test expects the
  // connection's cpuCores in this field.
  EXPECT_EQ(s.cpu.cores, 0u);
  EXPECT_EQ(s.cpu.load_average, (std::array<double, 3>{0.52, 0.40, 0.31}));
  EXPECT_EQ(s.memory.total_bytes, 2048000ull * 1024);
  EXPECT_EQ(s.memory.available_bytes, 1024000ull * 1024);
  // Used is MemTotal minus MemAvailable, 2048000 - 1024000 kB. Subtracting MemFree instead would
  // give 1536000 kB.
  EXPECT_EQ(s.memory.used_bytes, 1024000ull * 1024);
  EXPECT_EQ(s.memory.swap_total_bytes, 1000000ull * 1024);
  EXPECT_EQ(s.memory.swap_used_bytes, 250000ull * 1024);
  EXPECT_EQ(s.uptime_seconds, 12345u);
  // eth0 and br0 count; lo, docker0 and veth… do not.
  EXPECT_EQ(s.network.rx_total_bytes, 1002000u);
  // Transmitted bytes are the ninth number after the colon: 400000 for eth0 plus 1000 for br0.
  EXPECT_EQ(s.network.tx_total_bytes, 401000u);
  EXPECT_EQ(s.network.rx_bytes_per_second, 0u);
  // The third table line, with a total of 0, is left out.
  ASSERT_EQ(s.disks.size(), 2u);
  EXPECT_EQ(s.disks[0], (DiskMetrics{"/dev/vda1", "/", 41943040000ull, 20971520000ull}));
  // Mount points may contain spaces, so the pieces after the capacity are joined again with single
  // spaces; a longer run of spaces is not kept.
  EXPECT_EQ(s.disks[1].mount_point, "/mnt/My Backup Disk");
  EXPECT_EQ(s.process_count, 187u);
  // The line with three fields is dropped, while the T4 stays although its temperature does not
  // read.
  ASSERT_EQ(s.gpus.size(), 2u);
  EXPECT_EQ(s.gpus[0].name, "NVIDIA A10");
  EXPECT_EQ(s.gpus[0].utilization_percent, 37);
  // The tool's memory figures count in MiB: 1024 * 1048576 bytes.
  EXPECT_EQ(s.gpus[0].memory_used_bytes, 1073741824ull);
  EXPECT_EQ(s.gpus[0].memory_total_bytes, 16106127360ull);
  EXPECT_EQ(s.gpus[0].temperature_celsius, 48.0);
  EXPECT_EQ(s.gpus[1].temperature_celsius, std::nullopt);
  ASSERT_TRUE(s.docker);
  EXPECT_EQ(*s.docker, (DockerMetrics{3, 5, 12}));
  EXPECT_TRUE(s.timestamp.ends_with("+00:00")) << s.timestamp;
  // Carriage returns before the line feeds read the same.
  std::string crlf;
  for (char c : std::string(kOutput)) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  SampleBaseline b2;
  auto s2 = parse_sample(crlf, b2, Clock::now());
  // The timestamp is not part of the script's output, so two parses may differ in it; all the rest
  // must be equal.
  s2.timestamp = s.timestamp;
  EXPECT_EQ(s2.to_json(), s.to_json());
}

// Usage is the busy share of the total's growth since the baseline. In the busy quarter the total
// goes from 9470 to 10470 and idle from 8100 to 8850, so 250 of 1000 were busy: 25%. If only idle
// went back, its growth counts as 0, and 10 busy of 10 give 100%. A total that did not grow gives
// 0.
TEST(MetricsParse, CpuAgainstTheBaseline) {
  struct Case {
    const char* name;
    const char* second_line;
    double usage;
    bool moves;  // whether the baseline takes the second line
  };
  // First line: total 9470, idle 8100 (idle + iowait).
  const Case cases[] = {
      {"busy quarter", "cpu  1250 20 300 8700 150 0 50 0 0 0", 25.0, true},
      {"no growth", "cpu  1100 20 300 7900 100 0 50 0 0 0", 0, true},
      {"counter went back", "cpu  10 20 300 8000 100 0 50 0 0 0", 0, true},
      {"only three numbers", "cpu  9000 9000 9000", 0, false},
      {"unreadable pieces dropped", "cpu  1250 x 20 300 8700 150 0 50 0 0 0", 25.0, true},
      {"idle counter went back", "cpu  9000 20 300 10 100 0 50 0 0 0", 100.0, true},
      {"four numbers, no iowait", "cpu  1500 20 300 8650", 100.0 * (1000 - 550) / 1000, true},
  };
  for (const auto& c : cases) {
    SampleBaseline b;
    auto t = Clock::now();
    parse_sample("@@stat\ncpu  1000 20 300 8000 100 0 50 0 0 0\n", b, t);
    // Copied because the next parse changes b in place. Even the "no growth" case moves it: the
    // total stays 9470 but idle goes from 8100 to 8000.
    auto before = b.cpu;
    auto s = parse_sample(std::string("@@stat\n") + c.second_line + "\n", b, t + 1s);
    EXPECT_NEAR(s.cpu.usage_percent, c.usage, 1e-9) << c.name;
    EXPECT_EQ(b.cpu != before, c.moves) << c.name;
  }
  // Without four numbers the first line sets no baseline either.
  SampleBaseline b;
  parse_sample("@@stat\ncpu 1 2 3\n", b, Clock::now());
  EXPECT_FALSE(b.cpu);
}

TEST(MetricsParse, NetworkRatesAgainstTheClock) {
  // Seven zeros separate the two values because an interface line has eight receive columns before
  // the transmit ones.
  auto net = [](uint64_t rx, uint64_t tx) {
    return "@@net\n  eth0: " + std::to_string(rx) + " 0 0 0 0 0 0 0 " + std::to_string(tx) + " 0 0 0 0 0 0 0\n";
  };
  SampleBaseline b;
  auto t0 = Clock::now();
  auto s = parse_sample(net(1000, 500), b, t0);
  EXPECT_EQ(s.network.rx_bytes_per_second, 0u);
  s = parse_sample(net(5000, 2500), b, t0 + 2s);
  // (5000 - 1000) bytes over 2 s; the sent bytes give (2500 - 500) over the same 2 s.
  EXPECT_EQ(s.network.rx_bytes_per_second, 2000u);
  EXPECT_EQ(s.network.tx_bytes_per_second, 1000u);
  // Closer than 0.05 s: no rate, but the baseline moves.
  s = parse_sample(net(9000, 2600), b, t0 + 2s + 40ms);
  EXPECT_EQ(s.network.rx_bytes_per_second, 0u);
  EXPECT_EQ(b.rx_total, 9000u);
  // A counter that went down (an interface reset) gives 0, not a wrapped number.
  s = parse_sample(net(100, 3600), b, t0 + 3s);
  EXPECT_EQ(s.network.rx_bytes_per_second, 0u);
  // This read comes 0.96 s after the 40 ms one, and 3600 - 2600 bytes over that is about 1041.7 a
  // second. Had the baseline stayed at the 2 s read, the rate would be 1100. The two directions
  // are also independent: rx fell, tx still has its rate.
  EXPECT_NEAR(static_cast<double>(s.network.tx_bytes_per_second), 1000 / 0.96, 1);
  // A clock that went backwards gives no rate.
  s = parse_sample(net(200, 3700), b, t0);
  EXPECT_EQ(s.network.rx_bytes_per_second, 0u);
  // The baseline follows the clock back; had it kept the later time, the next samples would have
  // no rate until the clock caught up.
  EXPECT_EQ(b.read_at, t0);
}

TEST(MetricsParse, MemoryEdges) {
  SampleBaseline b;
  // No SwapTotal: swap 0; no MemAvailable: all of it used.
  auto s = parse_sample("@@mem\nMemTotal: 1000 kB\nSwapFree: 10 kB\nbogus line\nMemTotal: x kB\n", b, Clock::now());
  EXPECT_EQ(s.memory.total_bytes, 0u);  // the last MemTotal line does not read: 0
  s = parse_sample("@@mem\nMemTotal: 1000 kB\nSwapFree: 10 kB\n", b, Clock::now());
  EXPECT_EQ(s.memory.total_bytes, 1024000u);
  EXPECT_EQ(s.memory.used_bytes, 1024000u);
  EXPECT_EQ(s.memory.swap_total_bytes, 0u);
  // A SwapFree above the missing total must not wrap: 0 - 10 in unsigned arithmetic would be a
  // huge number. Used memory below is held at 0 in the same way.
  EXPECT_EQ(s.memory.swap_used_bytes, 0u);
  // Available above total: used 0.
  s = parse_sample("@@mem\nMemTotal: 1000 kB\nMemAvailable: 2000 kB\n", b, Clock::now());
  EXPECT_EQ(s.memory.used_bytes, 0u);
}

TEST(MetricsParse, LineEdges) {
  struct Case {
    const char* name;
    const char* output;
    std::string field;  // JSON pointer into the sample
    std::string expect;  // its JSON
  };
  // The last uptime line wins, so an empty one resets it to 0, and a value too large is held at
  // the 64-bit maximum. A process count must fill its whole line and fit 32 bits: 4294967296 is
  // one too many and reads as 0. Loads of nan or infinity appear as null, because JSON has no such
  // numbers. Lines outside a known section are ignored, even when they would suit Docker.
  const Case cases[] = {
      {"uptime truncates", "@@up\n12345.98 1\n", "/uptimeSeconds", "12345"},
      {"uptime negative", "@@up\n-5 1\n", "/uptimeSeconds", "0"},
      {"uptime huge", "@@up\n1e300\n", "/uptimeSeconds", "18446744073709551615"},
      {"uptime empty line", "@@up\n12\n\n", "/uptimeSeconds", "0"},
      {"load needs three", "@@load\n1.0 2.0\n", "/cpu/loadAverage", "[0.0,0.0,0.0]"},
      {"load unreadable", "@@load\n1.0 x 3.0\n", "/cpu/loadAverage", "[0.0,0.0,0.0]"},
      {"load not finite", "@@load\nnan inf 1.5\n", "/cpu/loadAverage", "[null,null,1.5]"},
      {"proc unreadable", "@@proc\n12 13\n", "/processCount", "0"},
      {"proc with plus", "@@proc\n+42\n", "/processCount", "42"},
      {"proc too large", "@@proc\n4294967296\n", "/processCount", "0"},
      {"docker not numbers", "@@docker\nServer Version: 24\n", "/docker", "null"},
      {"docker two pieces", "@@docker\n1 2\n", "/docker", "null"},
      {"docker extra pieces", "@@docker\n1 2 3 4\n", "/docker", "{\"running\":1,\"total\":2,\"images\":3}"},
      {"no marker", "cpu 1 2 3 4\n3 5 12\n", "/docker", "null"},
      {"before the first marker", "3 5 12\n@@end\n3 5 12\n", "/docker", "null"},
      {"unknown section", "@@other\n3 5 12\n", "/docker", "null"},
      {"marker trimmed", "@@  docker \n3 5 12\n", "/docker/images", "12"},
      {"disk header is no disk", "@@disk\nFilesystem 1 2 3 4 Mounted on\n", "/disks", "[]"},
      {"disk zero total", "@@disk\nnone 0 0 0 - /x\n", "/disks", "[]"},
      {"disk short line", "@@disk\n/dev/a 10 5 5 50%\n", "/disks", "[]"},
      {"disk unreadable used", "@@disk\n/dev/a 10 x 5 50% /\n", "/disks", "[]"},
      {"gpu three fields", "@@gpu\nA, 1, 2\n", "/gpus", "[]"},
      {"gpu unreadable numbers", "@@gpu\nA, x, y, z, hot\n", "/gpus/0",
       "{\"name\":\"A\",\"utilizationPercent\":0.0,\"memoryUsedBytes\":0,\"memoryTotalBytes\":0,"
       "\"temperatureCelsius\":null}"},
      {"gpu four fields", "@@gpu\nA, 1.5, 2, 3\n", "/gpus/0/temperatureCelsius", "null"},
      {"net without nine numbers", "@@net\neth0: 1 2 3\n", "/network/rxTotalBytes", "0"},
      {"net sums and repeats", "@@net\neth0: 1 0 0 0 0 0 0 0 2\n@@net\neth1: 10 0 0 0 0 0 0 0 20\n",
       "/network/txTotalBytes", "22"},
      {"empty", "", "/cpu/usagePercent", "0.0"},
  };
  for (const auto& c : cases) {
    SampleBaseline b;
    auto j = parse_sample(c.output, b, Clock::now()).to_json();
    // at throws when the pointer names no field, so a renamed key fails the test. Comparing the
    // dumped text also tells 0.0 from 0.
    EXPECT_EQ(j.at(nlohmann::ordered_json::json_pointer(c.field)).dump(), c.expect) << c.name;
  }
}

// A header line that follows a disk of the same section ends that section's list; a header with no
// disk before it is only skipped. This keeps the fallback's table from repeating the first one,
// yet uses it when the first was empty.
TEST(MetricsParse, DiskTablesOfTheFallback) {
  SampleBaseline b;
  // The filtered df listed disks and then failed: its fallback's full table is not added.
  auto s = parse_sample(
      "@@disk\n"
      "Filesystem 1-blocks Used Available Capacity Mounted on\n"
      "/dev/vda1 1000 400 600 40% /\n"
      "Filesystem 1-blocks Used Available Capacity Mounted on\n"
      "/dev/vda1 1000 400 600 40% /\n"
      "tmpfs 500 0 500 0% /run\n"
      "@@proc\n5\n",
      b, Clock::now());
  ASSERT_EQ(s.disks.size(), 1u);
  EXPECT_EQ(s.disks[0].mount_point, "/");
  // Only the rest of the disk section is passed over; the next marker starts reading again.
  EXPECT_EQ(s.process_count, 5u);
  // The filtered df printed no disk (only its header, or nothing): the second table is used.
  for (const char* first : {"Filesystem 1-blocks Used Available Capacity Mounted on\n", ""}) {
    s = parse_sample(std::string("@@disk\n") + first +
                         "Filesystem 1-blocks Used Available Capacity Mounted on\n"
                         "/dev/vda1 1000 400 600 40% /\n"
                         "tmpfs 500 0 500 0% /run\n",
                     b, Clock::now());
    // The parser itself filters no file system types, so the tmpfs line counts here.
    EXPECT_EQ(s.disks.size(), 2u) << first;
  }
  // A second disk section appends again.
  s = parse_sample("@@disk\n/dev/a 10 1 9 10% /a\nFilesystem x\n@@disk\nFilesystem 1 2 3 4 5\n/dev/b 10 1 9 10% /b\n",
                   b, Clock::now());
  ASSERT_EQ(s.disks.size(), 2u);
  // What matters is the disks of the current section: /dev/a is already in the sample, yet the
  // second section's header does not stop /dev/b.
  EXPECT_EQ(s.disks[1].mount_point, "/b");
}

TEST(MetricsParse, WhitespaceNumbers) {
  // A piece that does not read is skipped without ending the list: -3, x, 4.5 and
  // 18446744073709551616, which is one past the largest 64-bit value. One leading plus is
  // accepted.
  EXPECT_EQ(parse_whitespace_u64s("  12 +7 -3 x 4.5 18446744073709551615 18446744073709551616\t9\n"),
            (std::vector<uint64_t>{12, 7, 18446744073709551615ull, 9}));
  // Unicode white space separates (no-break space, ideographic space).
  EXPECT_EQ(parse_whitespace_u64s("1\u00a02\u30003"), (std::vector<uint64_t>{1, 2, 3}));
  // None of these reads: a doubled plus, a plus without digits, and a hexadecimal prefix.
  EXPECT_EQ(parse_whitespace_u64s("++1 + 0x10"), (std::vector<uint64_t>{}));
}

TEST(MetricsParse, RecordKeysInOrder) {
  SampleBaseline b;
  auto j = parse_sample(kOutput, b, Clock::now()).to_json();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // Compared as a list, so the order of the keys in the JSON is fixed along with their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "cpu", "memory", "disks", "network", "gpus", "uptimeSeconds",
                                            "processCount", "docker"}));
  EXPECT_EQ(j["cpu"].dump(), R"({"usagePercent":0.0,"cores":0,"loadAverage":[0.52,0.4,0.31]})");
  EXPECT_EQ(j["memory"].begin().key(), "totalBytes");
  EXPECT_EQ(j["network"].dump(),
            R"({"rxBytesPerSecond":0,"txBytesPerSecond":0,"rxTotalBytes":1002000,"txTotalBytes":401000})");
  EXPECT_EQ(j["disks"][0].dump(),
            R"({"filesystem":"/dev/vda1","mountPoint":"/","totalBytes":41943040000,"usedBytes":20971520000})");
}
