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
#include <functional>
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

// The same with `input` as the command's own standard input, after the password line (sudo reads its
// password one byte at a time up to the line feed, so it takes nothing of the input).
Task<ExecOutput> sudo_exec_input(SshSession& session, std::string command, std::string input,
                                 std::shared_ptr<JobControl> job = nullptr);

// The same streamed: each output line (standard output and error merged) to `sink` as it arrives;
// the job cancels it (CoreError cancelled). Answers the exit code.
Task<int32_t> sudo_exec_streaming(SshSession& session, std::string command, std::shared_ptr<JobControl> job,
                                  std::function<void(std::string)> sink);

// Runs `script` as the login user so that its own `sudo` calls succeed with the remembered password:
// a wrapper reads the password line from standard input into a file of a fresh 0700 folder, points
// SUDO_ASKPASS at a helper that prints it, makes `sudo` inside the script ask through it ("-A", with
// any "-n" dropped: the helper prompts no one), and removes the folder when the script ends or is
// signalled. A cancel closes the channel; sshd leaves the remote shell running, so the folder goes
// when the command the script was in ends or its next write fails. The password is never in argv or the environment. Without a remembered password the
// script runs as it is. With `sink`, output lines stream to it as in sudo_exec_streaming.
Task<ExecOutput> sudo_script(SshSession& session, std::string script, std::shared_ptr<JobControl> job = nullptr,
                             std::function<void(std::string)> sink = {});

// Whether a privileged step can run at all: a password is remembered, or `sudo -n true` succeeds (a
// NOPASSWD rule). Lets callers decide once, then run a step a single time as root or as the user.
Task<bool> can_sudo(SshSession& session);

// Whether the session remembers a sudo password.
Task<bool> has_sudo_password(SshSession& session);

// The session's Docker prefix ("docker" or "sudo -n docker") once found, and its store. Detection runs
// under the session's detection lock, so first calls that race detect once.
Task<std::optional<std::string>> docker_prefix(SshSession& session);
Task<void> set_docker_prefix(SshSession& session, std::string prefix);
struct DetectionLock {
  std::shared_ptr<void> owner;  // keeps the lock's cache alive; destroyed after the guard
  AsyncMutex::Guard guard;
};
Task<DetectionLock> lock_docker_detection(SshSession& session);

}  // namespace kavrin
