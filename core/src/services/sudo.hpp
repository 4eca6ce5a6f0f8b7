// Privileged commands on a server.
//
// Measured against sudo 1.9 with its default timestamp settings (per-terminal records): a
// `sudo -S -v` proof in one exec channel does not let a later `sudo -n` in another exec channel run
// (each channel is a new, terminal-less login shell, so the cached proof does not apply to it). So
// privileged commands do not rely on the cache: sudo_exec feeds the remembered password to
// `sudo -S` on standard input for each command, and falls back to `sudo -n` only when no password is
// known. The password never appears in a command line, where the server's other users could read it.
//
// What is remembered lives on the session as its SudoCache attachment, so the session's close forgets
// the password.
#pragma once
#include <optional>
#include <string>

#include "base/control.hpp"
#include "ssh/session.hpp"

namespace kavrin {

// Remembers a given (trimmed, non-empty) password for the session and proves it to sudo when it was
// not proved in the last 60 seconds. CoreError invalid "Could not cache sudo credentials. Check the
// sudo password." when sudo refuses it; session_not_found once the session has begun to close.
Task<void> ensure_sudo(SshSession& session, std::optional<std::string> password);

// The command text run as root: `sudo -S -k -p '' -- sh -c '<command>'` with the password on standard
// input, or `sudo -n -- sh -c '<command>'` without a remembered password. `command` is shell text
// built with shell_quote for every value in it.
Task<ExecOutput> sudo_exec(SshSession& session, std::string command, std::shared_ptr<JobControl> job = nullptr);

}  // namespace kavrin
