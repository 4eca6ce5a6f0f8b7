// TLS certificates on a server through its certbot (nginx installer): issue, renew, list. Each is one
// root step through sudo_exec; the listing is parsed here. Callers prime sudo first (ensure_sudo).
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "ssh/session.hpp"

namespace kavrin::certbot {

struct CertificateInfo {
  std::string name;
  std::vector<std::string> domains;
  std::optional<std::string> expiry;
  std::optional<int64_t> days_remaining;
  std::optional<std::string> certificate_path, private_key_path;
  bool expired = false, expiring_soon = false;
  Json to_json() const;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;
// Microseconds, so that expiries centuries ahead do not overflow the clock's nanoseconds.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// ---- pure parts ----------------------------------------------------------------------------------

// The expiry text read as a time: "%Y-%m-%d %H:%M:%S%z", RFC 3339, or the text without "+00:00"
// and "Z" as UTC. nullopt when none fits.
std::optional<Instant> read_expiry(std::string_view text);
// "certbot certificates" output; `now` is read once per expiry line. Never fails.
std::vector<CertificateInfo> parse_certbot_certificates(std::string_view text, const Clock& now);
// The root step of an issue, after the domain and e-mail checks (CoreError invalid).
std::string issue_command(const std::vector<std::string>& domains, std::string_view email);
// The root step of a renewal (CoreError invalid for a name with other characters).
std::string renew_command(const std::optional<std::string>& name);

// ---- on the server -------------------------------------------------------------------------------

// Answers certbot's combined output.
Task<std::string> issue_certificate(SshSession& s, std::vector<std::string> domains, std::string email);
Task<std::string> renew(SshSession& s, std::optional<std::string> name);
Task<std::vector<CertificateInfo>> certificates(SshSession& s);

}  // namespace kavrin::certbot
