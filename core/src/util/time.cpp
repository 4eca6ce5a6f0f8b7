/*
 * Turns system-clock points into UTC text: utc splits a point into calendar fields and
 * nanoseconds, and three formatters print them, two of which drop the fraction.
 */
#include "util/time.hpp"

#include <ctime>

namespace kavrin::timefmt {

static std::tm utc(Clock::time_point t, long long* nanos) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000LL;
  long long frac = ns % 1000000000LL;
  // Division rounds towards zero, so times before 1970 need a borrow: -0.25 s gives 0 and
  // -250000000, corrected to -1 and 750000000.
  if (frac < 0) {
    frac += 1000000000LL;
    secs -= 1;
  }
  if (nanos) *nanos = frac;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

std::string rfc3339(Clock::time_point t) {
  long long nanos = 0;
  std::tm tm = utc(t, &nanos);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  if (nanos != 0) {
    char frac[16];
    // The shortest form that loses nothing: 250000000 prints as .250 and 1500000 as .001500.
    if (nanos % 1000000 == 0)
      std::snprintf(frac, sizeof frac, ".%03lld", nanos / 1000000);
    else if (nanos % 1000 == 0)
      std::snprintf(frac, sizeof frac, ".%06lld", nanos / 1000);
    else
      std::snprintf(frac, sizeof frac, ".%09lld", nanos);
    out += frac;
  }
  out += "+00:00";
  return out;
}

std::string rfc3339_seconds(Clock::time_point t) {
  std::tm tm = utc(t, nullptr);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

std::string compact_utc(Clock::time_point t) {
  std::tm tm = utc(t, nullptr);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace kavrin::timefmt
