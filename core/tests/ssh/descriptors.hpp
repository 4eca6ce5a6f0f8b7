// What a process holds open, read from /proc: its descriptors, and which of them are TCP sockets to
// a given port on the other end (mapped through the socket inodes of /proc/net/tcp and tcp6).
#pragma once
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kavrin::testing {

// Every open descriptor of `pid`: its number and what it points at ("socket:[123]", a path, ...).
inline std::map<int, std::string> open_fds(pid_t pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    auto target = std::filesystem::read_symlink(e.path(), lec);
    if (lec) continue;  // closed while we looked
    out[std::stoi(e.path().filename().string())] = target.string();
  }
  return out;
}

inline size_t thread_count(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    ++n;
  return n;
}

// The TCP sockets of this network namespace whose remote end has port `port`: inode to state name.
inline std::map<std::string, std::string> tcp_sockets_to(uint16_t port) {
  static const std::map<std::string, std::string> states = {
      {"01", "ESTABLISHED"}, {"02", "SYN-SENT"},  {"04", "FIN-WAIT-1"}, {"05", "FIN-WAIT-2"}, {"06", "TIME-WAIT"},
      {"07", "CLOSE"},       {"08", "CLOSE-WAIT"}, {"09", "LAST-ACK"},  {"0A", "LISTEN"},     {"0B", "CLOSING"}};
  std::map<std::string, std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // the header
    while (std::getline(f, line)) {
      std::istringstream ss(line);
      std::string sl, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
      if (!(ss >> sl >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
      auto colon = remote.rfind(':');
      if (colon == std::string::npos || std::stoul(remote.substr(colon + 1), nullptr, 16) != port) continue;
      auto it = states.find(st);
      out[inode] = it != states.end() ? it->second : st;
    }
  }
  return out;
}

// The descriptors of `pid` that are TCP sockets to port `port`, as "fd 7 (CLOSE-WAIT)".
inline std::vector<std::string> sockets_to(pid_t pid, uint16_t port) {
  auto tcp = tcp_sockets_to(port);
  std::vector<std::string> out;
  for (auto& [fd, target] : open_fds(pid)) {
    if (target.rfind("socket:[", 0) != 0) continue;
    auto inode = target.substr(8, target.size() - 9);
    if (auto it = tcp.find(inode); it != tcp.end()) out.push_back("fd " + std::to_string(fd) + " (" + it->second + ")");
  }
  return out;
}

// What `now` holds that `before` did not, as "7 -> socket:[123]" lines.
inline std::string opened_since(const std::map<int, std::string>& before, const std::map<int, std::string>& now) {
  std::string out;
  for (auto& [fd, target] : now) {
    auto it = before.find(fd);
    if (it == before.end() || it->second != target) out += "  " + std::to_string(fd) + " -> " + target + "\n";
  }
  return out;
}

}  // namespace kavrin::testing
