/*
 * Builds certbot command lines, runs them as root on a server and turns the certificate listing
 * into records. The builders check and quote their input and do no I/O; the coroutines at the end
 * call them before the first remote step, so bad input is refused with nothing sent. The listing
 * goes through a line parser that hands each expiry text to three readers in turn, all sharing one
 * cursor and one time conversion. No state is kept between calls, and the clock is passed in, so
 * parsing depends on its arguments alone.
 */
#include "services/certbot.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "services/nginx.hpp"
#include "remote/step.hpp"
#include "util/format.hpp"
#include "util/shell_quote.hpp"
#include "util/split.hpp"
#include "util/utf8.hpp"

namespace kavrin::certbot {

namespace {

using std::chrono::system_clock;

system_clock::time_point system_now() { return system_clock::now(); }

// A cursor over a time text; every reader consumes exactly what it accepts.
struct Cursor {
  // The view owns nothing, so the text must outlive the cursor. Each step forward checks the end
  // first, so i never passes s.size().
  std::string_view s;
  size_t i = 0;
  bool done() const { return i == s.size(); }
  bool lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool one_of(std::string_view cs) {
    if (i < s.size() && cs.find(s[i]) != std::string_view::npos) {
      ++i;
      return true;
    }
    return false;
  }
  // min to max digits as a number.
  std::optional<int> digits(size_t min, size_t max) {
    // Stops at max even if more digits follow: digits(4, 4) on "20250" gives 2025 and leaves the
    // "0" for the next reader, which then refuses it. The callers' max of at most 4 keeps v far
    // from overflow.
    size_t start = i;
    int v = 0;
    while (i < s.size() && i - start < max && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
    if (i - start < min) return std::nullopt;
    return v;
  }
};

// An offset left at zero means UTC, which is how "Z" and a text without a zone are read.
struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::chrono::microseconds fraction{0};
  std::chrono::minutes offset{0};
};

std::optional<Instant> to_time(const Fields& f) {
  using namespace std::chrono;
  year_month_day ymd{year{f.year}, month{static_cast<unsigned>(f.month)}, day{static_cast<unsigned>(f.day)}};
  // ok() refuses days the month lacks, such as 30 February. Second 60 is let through for leap
  // seconds and rolls into the next minute.
  if (!ymd.ok() || f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  // Local time minus offset is UTC: 12:00 at +02:00 becomes 10:00.
  auto t = sys_days{ymd} + hours{f.hour} + minutes{f.minute} + seconds{f.second} + f.fraction - f.offset;
  return time_point_cast<microseconds>(t);
}

// "YYYY-MM-DD" then a separator from `seps`, then "HH:MM:SS", with `width` digits per field after the
// year (1 for one or two, 2 for exactly two).
bool date_time(Cursor& c, Fields& f, std::string_view seps, bool exact) {
  size_t lo = exact ? 2 : 1;
  auto y = c.digits(4, 4);
  if (!y || !c.lit('-')) return false;
  auto mo = c.digits(lo, 2);
  if (!mo || !c.lit('-')) return false;
  auto d = c.digits(lo, 2);
  if (!d || !c.one_of(seps)) return false;
  auto h = c.digits(lo, 2);
  if (!h || !c.lit(':')) return false;
  auto mi = c.digits(lo, 2);
  if (!mi || !c.lit(':')) return false;
  auto se = c.digits(lo, 2);
  if (!se) return false;
  // Stored only once all six parts were read, so a failed read leaves f as it was.
  f.year = *y, f.month = *mo, f.day = *d, f.hour = *h, f.minute = *mi, f.second = *se;
  return true;
}

// [+-]HH[:]MM; with `colon` the colon is required.
bool offset(Cursor& c, Fields& f, bool colon_required) {
  int sign = 0;
  if (c.lit('+')) sign = 1;
  else if (c.lit('-')) sign = -1;
  else return false;
  auto h = c.digits(2, 2);
  if (!h) return false;
  bool colon = c.lit(':');
  if (colon_required && !colon) return false;
  auto m = c.digits(2, 2);
  if (!m || *h > 23 || *m > 59) return false;
  // "-05:30" gives -(5 * 60 + 30) = -330 minutes, which to_time then adds by subtracting it.
  f.offset = std::chrono::minutes(sign * (*h * 60 + *m));
  return true;
}

std::optional<Instant> read_with_offset(std::string_view t) {
  Cursor c{t};
  Fields f;
  if (!date_time(c, f, " ", false) || !offset(c, f, false) || !c.done()) return std::nullopt;
  return to_time(f);
}

std::optional<Instant> read_rfc3339(std::string_view t) {
  Cursor c{t};
  Fields f;
  if (!date_time(c, f, "Tt ", true)) return std::nullopt;
  if (c.lit('.')) {
    size_t start = c.i;
    int64_t us = 0;
    size_t n = 0;
    while (!c.done() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
      // Digits after the sixth are passed over but dropped, so ".1234567" counts as 123456
      // microseconds and a long fraction cannot overflow.
      if (n < 6) us = us * 10 + (c.s[c.i] - '0'), ++n;
      ++c.i;
    }
    // A dot with no digit after it is refused. Otherwise short fractions are scaled up below: ".5"
    // gives 5, then five times ten, 500000.
    if (c.i == start) return std::nullopt;
    while (n < 6) us *= 10, ++n;
    f.fraction = std::chrono::microseconds(us);
  }
  if (!c.one_of("Zz") && !offset(c, f, true)) return std::nullopt;
  if (!c.done()) return std::nullopt;
  return to_time(f);
}

std::optional<Instant> read_bare_utc(std::string_view t) {
  std::string s(t);
  for (std::string_view cut : {std::string_view("+00:00"), std::string_view("Z")})
    for (auto at = s.find(cut); at != std::string::npos; at = s.find(cut)) s.erase(at, cut.size());
  // The cursor views s, so s has to stay alive and unchanged from here on.
  Cursor c{trim(s)};
  Fields f;
  if (!date_time(c, f, " ", false) || !c.done()) return std::nullopt;
  return to_time(f);
}

// The value after "<label>:" at the start of a trimmed line.
std::optional<std::string_view> labelled(std::string_view line, std::string_view label) {
  // The size test guards the index after it. "Domains:" with nothing behind it gives an empty
  // value, not nullopt.
  if (!line.starts_with(label) || line.size() <= label.size() || line[label.size()] != ':') return std::nullopt;
  return unicode_trim(line.substr(label.size() + 1));
}

bool renew_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

}  // namespace

Json CertificateInfo::to_json() const {
  // Absent values are written as null, so every key is present in each object.
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j["name"] = name;
  j["domains"] = Json::array();
  for (auto& d : domains) j["domains"].push_back(d);
  j["expiry"] = opt(expiry);
  j["daysRemaining"] = days_remaining ? Json(*days_remaining) : Json(nullptr);
  j["certificatePath"] = opt(certificate_path);
  j["privateKeyPath"] = opt(private_key_path);
  j["expired"] = expired;
  j["expiringSoon"] = expiring_soon;
  return j;
}

std::optional<Instant> read_expiry(std::string_view text) {
  // The readers start over from the beginning of the text, and the first that consumes all of it
  // wins. The last one catches texts without a zone.
  if (auto t = read_with_offset(text)) return t;
  if (auto t = read_rfc3339(text)) return t;
  return read_bare_utc(text);
}

std::vector<CertificateInfo> parse_certbot_certificates(std::string_view text, const Clock& now) {
  std::vector<CertificateInfo> out;
  std::optional<CertificateInfo> cur;
  for (auto raw : split_lines(text)) {
    auto line = unicode_trim(raw);
    if (auto v = labelled(line, "Certificate Name")) {
      // A name line opens a new record and so closes the one before; the last record has no
      // successor and is added after the loop.
      if (cur) out.push_back(std::move(*cur));
      cur = CertificateInfo{};
      cur->name = std::string(*v);
      continue;
    }
    if (!cur) continue;
    if (auto v = labelled(line, "Domains")) {
      cur->domains.clear();
      for (auto w : split_blanks(*v)) cur->domains.emplace_back(w);
    } else if (auto v = labelled(line, "Expiry Date")) {
      auto e = *v;
      // Cuts certbot's remark, as in "2030-01-31 10:00:00+00:00 (VALID: 40 days)", since the
      // readers accept no trailing text.
      if (auto paren = e.find(" ("); paren != std::string_view::npos) e = e.substr(0, paren);
      e = unicode_trim(e);
      // Kept as text even if no reader understands it; then the days stay empty and both flags
      // false.
      cur->expiry = std::string(e);
      if (auto at = read_expiry(e)) {
        // The clock is brought to microseconds before the subtraction. Otherwise the difference
        // would be computed in the clock's nanoseconds, which overflow for dates after 2262.
        auto diff = std::chrono::duration_cast<std::chrono::seconds>(*at - std::chrono::time_point_cast<std::chrono::microseconds>(now())).count();
        int64_t days = diff / 86400;
        cur->days_remaining = days;
        cur->expired = days < 0;
        // 29 days and 23 hours left divide down to 29 and count as soon; 30 full days do not.
        cur->expiring_soon = days >= 0 && days <= 29;
      }
    } else if (auto v = labelled(line, "Certificate Path")) {
      cur->certificate_path = std::string(*v);
    } else if (auto v = labelled(line, "Private Key Path")) {
      cur->private_key_path = std::string(*v);
    }
  }
  if (cur) out.push_back(std::move(*cur));
  return out;
}

std::string issue_command(const std::vector<std::string>& domains, std::string_view email_in) {
  if (domains.empty()) throw CoreError::invalid("At least one domain is required.");
  for (auto& d : domains)
    if (!nginx::is_valid_domain(d)) throw CoreError::invalid(format("Invalid domain name: {}", d));
  auto email = unicode_trim(email_in);
  // A rough shape test only; certbot and its server judge the address itself, and shell_quote
  // keeps it one word.
  if (email.size() < 3 || email.find('@') == std::string_view::npos || email.find(' ') != std::string_view::npos)
    throw CoreError::invalid("A valid email is required.");
  std::string pieces;
  // Each piece brings its own leading blank, so the format below puts none before the last
  // placeholder. The first domain also names the certificate, so the order of the list matters.
  for (auto& d : domains) pieces += " -d " + shell_quote(trim(d));
  // The tool test runs in the root shell, with the search path that sudo gives certbot itself.
  return format(
      "command -v certbot >/dev/null || { echo 'certbot is not installed. Install the Certbot service first.' >&2; "
      "exit 1; }; certbot --nginx --non-interactive --agree-tos --redirect --cert-name {} -m {}{}",
      shell_quote(trim(domains.front())), shell_quote(email), pieces);
}

std::string renew_command(const std::optional<std::string>& name) {
  auto n = name ? trim(*name) : std::string_view();
  if (n.empty()) return "certbot renew --non-interactive";
  // The name goes into the command unquoted, which holds only while renew_name_char admits no
  // character special to the shell. A blank name has already been answered with the renewal of all
  // certificates.
  if (!std::all_of(n.begin(), n.end(), renew_name_char))
    throw CoreError::invalid("Certificate name contains invalid characters.");
  return format("certbot renew --cert-name {} --non-interactive", n);
}

Task<std::string> issue_certificate(SshSession& s, std::vector<std::string> domains, std::string email) {
  std::string command = issue_command(domains, email);
  auto out = co_await remote::run_root(s, std::move(command), "issue the certificate");
  std::string text = out.output();
  if (!out.ok()) throw CoreError::invalid(format("certbot issue failed: {}", trim(text)));
  co_return text;
}

Task<std::string> renew(SshSession& s, std::optional<std::string> name) {
  std::string command = renew_command(name);
  auto out = co_await remote::run_root(s, std::move(command), "renew the certificates");
  std::string text = out.output();
  if (!out.ok()) throw CoreError::invalid(format("certbot renew failed: {}", trim(text)));
  co_return text;
}

Task<std::vector<CertificateInfo>> certificates(SshSession& s) {
  auto out = co_await remote::run_root(s, "certbot certificates 2>/dev/null", "list the certificates");
  // A failed listing throws rather than answering an empty list, so callers can tell it from a
  // server without certificates.
  if (!out.ok())
    throw CoreError::invalid(format("certbot certificates failed (installed? passwordless sudo?): {}",
                                    out.output()));
  Clock now = &system_now;  // gcc12-coro: no lambda in a coroutine body
  co_return parse_certbot_certificates(out.out.stdout_text, now);
}

}  // namespace kavrin::certbot
