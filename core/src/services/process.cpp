/*
 * Turns one ps call into rows, and runs kill or renice on a single process. Listing builds a
 * command line from fixed parts, runs it as one step and parses the text line by line. The two
 * changing calls check their numbers first, then pass separate argument words to one shared
 * helper, which throws the caller's message when the run is not ok. Nothing is kept between calls.
 */
#include "services/process.hpp"

#include <charconv>
#include <cmath>

#include "base/error.hpp"
#include "remote/step.hpp"
#include "util/format.hpp"
#include "util/split.hpp"
#include "util/utf8.hpp"

namespace kavrin::process {

namespace {
constexpr uint64_t kMaxPid = 2147483647;

// from_chars takes no sign for an unsigned type, so one leading '+' is dropped by hand, and the
// digit test then refuses "-5" and "++5". A number above 4294967295, or one with text after it,
// gives none.
std::optional<uint32_t> parse_pid(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || t[0] < '0' || t[0] > '9') return std::nullopt;
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<float> parse_float(std::string_view t) {
  float v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars also reads "inf" and "nan", which JSON numbers cannot express, hence the finite
  // test.
  if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A 32-bit float as JSON by its shortest decimal form, so 0.1 stays 0.1 rather than 0.10000000149.
Json float_json(float f) {
  char buf[32];
  // to_chars writes no terminating zero, so the reading back is bounded by end.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, end, d);
  return d;
}

// One program as the user, then through sudo (a rule that names only that program matches it).
Task<void> plain_then_root(SshSession& s, std::vector<std::string> argv, std::string name, std::string failure) {
  remote::StepOptions o;
  o.name = std::move(name);
  o.privilege = remote::Privilege::UserThenRoot;
  auto r = co_await remote::run_program(s, std::move(argv), std::move(o));
  // Only the caller's message is thrown; the program's own error text is not part of it.
  if (!r.ok()) throw CoreError::invalid(failure);
}
}  // namespace

Json ProcessInfo::to_json() const {
  Json j = Json::object();
  j["pid"] = pid;
  j["user"] = user;
  j["cpuPercent"] = float_json(cpu_percent);
  j["memPercent"] = float_json(mem_percent);
  j["state"] = state;
  j["elapsed"] = elapsed;
  j["command"] = command;
  return j;
}

std::string list_command(std::optional<uint64_t> limit, std::optional<std::string> sort) {
  uint64_t n = limit.value_or(80);
  n = std::clamp<uint64_t>(n, 1, 500);
  // The caller's sort text is only compared and never placed in the command. The '-' puts the
  // largest share first, and any unknown word sorts by pid.
  std::string key = !sort || *sort == "cpu" ? "-%cpu" : *sort == "mem" ? "-%mem" : "pid";
  // user:32, so names up to 32 characters are not cut to "name+".
  return format("ps -eo pid=,user:32=,%cpu=,%mem=,stat=,etime=,args= --sort={} 2>/dev/null | head -n {}", key, n);
}

std::vector<ProcessInfo> parse_list(std::string_view out) {
  std::vector<ProcessInfo> rows;
  for (auto line : split_lines(out)) {
    auto t = split_blanks(unicode_trim(line));
    // The command may be empty, so six words already make a row. Later words are rejoined with
    // single blanks, which loses wider gaps: "7 root 0.0 0.1 S 01:02 sh -c ls" gives pid 7 and the
    // command "sh -c ls".
    if (t.size() < 6) continue;
    auto pid = parse_pid(t[0]);
    auto cpu = parse_float(t[2]);
    auto mem = parse_float(t[3]);
    if (!pid || !cpu || !mem) continue;
    ProcessInfo p;
    p.pid = *pid;
    p.user = std::string(t[1]);
    p.cpu_percent = *cpu;
    p.mem_percent = *mem;
    p.state = std::string(t[4]);
    p.elapsed = std::string(t[5]);
    for (size_t i = 6; i < t.size(); ++i) {
      if (!p.command.empty()) p.command += ' ';
      p.command += t[i];
    }
    rows.push_back(std::move(p));
  }
  return rows;
}

std::string signal_flag(std::string_view signal) {
  if (signal == "kill") return "-KILL";
  if (signal == "hup") return "-HUP";
  // Any unknown word also becomes TERM, not an error.
  return "-TERM";
}

void check_pid(uint64_t pid) {
  if (pid == 0 || pid > kMaxPid) throw CoreError::invalid("Invalid PID.");
}

Task<std::vector<ProcessInfo>> list(SshSession& s, std::optional<uint64_t> limit, std::optional<std::string> sort) {
  std::string command = list_command(limit, std::move(sort));
  remote::StepOptions o;
  o.name = "list the processes";
  auto r = co_await remote::run_step(s, std::move(command), std::move(o));
  if (!r.ok()) throw CoreError::invalid(format("ps failed: {}", trim(r.out.stderr_text)));
  co_return parse_list(r.out.stdout_text);
}

Task<void> signal(SshSession& s, uint64_t pid, std::string signal) {
  check_pid(pid);
  auto argv = remote::words("kill", signal_flag(signal), std::to_string(pid));
  std::string failure = format("Could not signal PID {} (permission denied?).", pid);
  co_await plain_then_root(s, std::move(argv), "signal the process", std::move(failure));
}

Task<void> renice(SshSession& s, uint64_t pid, int64_t nice) {
  check_pid(pid);
  if (nice < -20 || nice > 19) throw CoreError::invalid("Nice value must be between -20 and 19.");
  auto argv = remote::words("renice", std::to_string(nice), "-p", std::to_string(pid));
  std::string failure = format("Could not renice PID {}.", pid);
  co_await plain_then_root(s, std::move(argv), "renice the process", std::move(failure));
}

}  // namespace kavrin::process
