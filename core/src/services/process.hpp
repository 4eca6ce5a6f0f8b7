// The server's processes: the top rows of ps, a signal to one process, a new nice value.
//
// Signals and renice run as the login user first; only when that fails, and root is available
// (a remembered password, or `sudo -n true`), once more through sudo_exec. A pid outside 1 to
// 2147483647 is refused before anything is sent: procps kill narrows a larger number to -1 or another
// negative pid, which would signal every process the caller may signal.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "ssh/session.hpp"

namespace kavrin::process {

struct ProcessInfo {
  uint32_t pid = 0;
  std::string user;
  float cpu_percent = 0, mem_percent = 0;
  std::string state, elapsed, command;
  Json to_json() const;
  bool operator==(const ProcessInfo&) const = default;
};

// The list's command line: limit 80 when absent, 0 made 1, above 500 made 500; sort "cpu" (the
// default), "mem" or "pid".
std::string list_command(std::optional<uint64_t> limit, std::optional<std::string> sort);
// ps rows in output order; rows that do not parse are skipped.
std::vector<ProcessInfo> parse_list(std::string_view stdout_text);
// "term" | "kill" | "hup" to the kill flag.
std::string signal_flag(std::string_view signal);

// CoreError invalid "Invalid PID." for 0 and for pids above 2147483647.
void check_pid(uint64_t pid);

Task<std::vector<ProcessInfo>> list(SshSession& s, std::optional<uint64_t> limit, std::optional<std::string> sort);
Task<void> signal(SshSession& s, uint64_t pid, std::string signal);
Task<void> renice(SshSession& s, uint64_t pid, int64_t nice);

}  // namespace kavrin::process
