// RFC 3339 time stamps, always UTC with the offset "+00:00".
#pragma once
#include <chrono>
#include <string>

namespace kavrin::timefmt {

using Clock = std::chrono::system_clock;

// Fraction of 3, 6 or 9 digits as the value needs, none when it is zero.
std::string rfc3339(Clock::time_point t);
inline std::string now_rfc3339() { return rfc3339(Clock::now()); }
// Whole seconds only, as cut-offs and file-name stamps want.
std::string rfc3339_seconds(Clock::time_point t);
// "20261215T201005Z": stamps inside file names.
std::string compact_utc(Clock::time_point t);

}  // namespace kavrin::timefmt
