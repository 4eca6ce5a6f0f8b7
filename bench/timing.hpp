// Timing and load for the benchmarks' reports: the machine may be shared, so every figure goes out
// with the load average it was taken under.
#pragma once
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "../testenv/ssh_env.hpp"

namespace kavrin::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The 1, 5 and 15 minute load averages as /proc/loadavg has them.
inline std::string loadavg() {
  std::string s = testenv::slurp("/proc/loadavg");
  return s.substr(0, s.find(' ', s.find(' ', s.find(' ') + 1) + 1));
}

}  // namespace kavrin::bench
