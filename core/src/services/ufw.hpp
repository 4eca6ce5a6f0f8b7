// The ufw firewall of a server: status, on and off, rules added and deleted, the ports of saved
// forwards. Every ufw call is a root step through sudo_exec; callers prime sudo first (ensure_sudo).
//
// Enabling keeps the session reachable: SSH is allowed first, by the OpenSSH profile or 22/tcp, and
// so is the port this session came in on (the fourth field of $SSH_CONNECTION, read as the login
// user because sudo's env_reset drops it); the firewall is enabled only when the allowance that
// covers that port succeeded.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "ssh/session.hpp"

namespace kavrin::ufw {

struct Rule {
  uint32_t number = 0;
  std::string to, action, from;
  bool ipv6 = false;
  Json to_json() const;
  bool operator==(const Rule&) const = default;
};

struct Status {
  bool active = false;
  std::string default_incoming, default_outgoing, logging;
  std::vector<Rule> rules;
  Json to_json() const;
};

struct RuleRequest {
  std::string action, port;
  std::optional<std::string> from, comment;
  // Unknown keys are ignored; a missing action or port is a DecodeError.
  static RuleRequest from_json(const Json& v);
};

// ---- pure parts ----------------------------------------------------------------------------------

inline constexpr std::string_view kStatusCommand =
    "ufw status numbered verbose 2>/dev/null || ufw status numbered";
Status parse_ufw_status(std::string_view text);
// The root step of a new rule, after its checks (CoreError invalid).
std::string add_rule_command(const RuleRequest& r);
std::string delete_command(uint32_t number);
std::string allow_port_command(uint16_t port);
// The port in the fourth field of an $SSH_CONNECTION value; nullopt when there is none.
std::optional<uint16_t> session_port(std::string_view ssh_connection);
// The root step that allows SSH and the session's port, then enables.
std::string enable_command(std::optional<uint16_t> session_port);

// ---- on the server -------------------------------------------------------------------------------

Task<Status> status(SshSession& s);
Task<void> set_enabled(SshSession& s, bool enabled);
Task<void> add_rule(SshSession& s, RuleRequest r);
Task<void> delete_rule(SshSession& s, uint32_t number);
Task<void> allow_ports(SshSession& s, std::vector<uint16_t> ports);

}  // namespace kavrin::ufw
