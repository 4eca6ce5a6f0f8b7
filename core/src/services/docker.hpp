// Docker on a server: containers, their logs and actions, Compose projects and prune.
//
// Each command runs with the session's Docker prefix: "docker" when the login user may run it, else
// "sudo -n docker", which here means through sudo_exec (the remembered password on standard input).
// The prefix is found once per session (the first callers that race detect once) and kept in the
// session's sudo cache. Container ids reach docker after "--".
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "ssh/session.hpp"

namespace kavrin::docker {

struct Container {
  std::string id, name, image, status, state, ports;
  Json to_json() const;
  bool operator==(const Container&) const = default;
};

// The six fields of `docker ps --format`, joined by tabs.
extern const char* const kPsFormat;

// docker ps lines: at most six tab-separated parts, the sixth the rest of the line; five parts give
// empty ports; fewer are skipped.
std::vector<Container> parse_ps(std::string_view stdout_text);
// Both outputs when both hold more than blanks (joined by a line feed), else the one that does.
std::string join_docker_output(std::string_view out, std::string_view err);
// Standard output, then standard error on a line of its own when it is not blank.
std::string log_text(std::string_view out, std::string_view err);

enum class Action { Start, Stop, Restart, Remove };
// "start" | "stop" | "restart" | "remove" (decoded by the command table).
Action parse_action(std::string_view text);

// The prefix, detected on first use. CoreError invalid (the detection refusal) when docker needs
// root and no password is remembered; nothing is stored then.
Task<std::string> prefix(SshSession& s);

Task<std::vector<Container>> ps(SshSession& s);
Task<std::string> logs(SshSession& s, std::string container, uint32_t tail);
Task<void> act(SshSession& s, std::string container, Action action);
Task<std::string> compose(SshSession& s, std::string directory, bool up);
Task<std::string> prune(SshSession& s);

}  // namespace kavrin::docker
