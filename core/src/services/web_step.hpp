// What the web-stack modules (nginx, certbot, ufw) share about a finished remote step.
#pragma once
#include <string>

#include "ssh/session.hpp"

namespace kavrin::web {

// Exit status 0 that the server really reported; a channel that closed without one is no success.
inline bool succeeded(const ExecOutput& out) { return out.exit_code == 0 && out.ended_known; }

// The detail text of a failure message: both outputs trimmed and joined.
inline std::string output_of(const ExecOutput& out) { return join_command_output(out.stdout_text, out.stderr_text); }

}  // namespace kavrin::web
