// Privileged commands on a server: the sudo shapes every step of core/src/remote runs through.
//
// Measured against sudo 1.9 with its default timestamp settings (per-terminal records): a
// `sudo -S -v` proof in one exec channel does not let a later `sudo -n` in another exec channel run
// (each channel is a new, terminal-less login shell, so the cached proof does not apply to it). So
// privileged commands do not rely on the cache.
//
// With a remembered password, every shape sends it as the first line of standard input, where the
// remote shell's `read` builtin takes it into a variable; sudo gets it through an askpass helper
// (`sudo -A`) that reads it from a FIFO, so sudo is given the password only when a rule asks for
// one: on a login sudo asks nothing of (root, a NOPASSWD rule), the password never becomes the
// command's input. It is in no command line, no environment and no file. Without a password the
// shapes use `sudo -n`.
//
// What is remembered lives on the session as its SudoCache attachment, so the session's close forgets
// the password.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/control.hpp"
#include "ssh/session.hpp"

namespace kavrin {

// The refusal of a password holding CR or LF (CoreError invalid).
extern const char* const kLineBreakRefusal;

// Remembers a given (trimmed, non-empty) password for the session and proves it to sudo when it was
// not proved in the last 60 seconds. CoreError invalid "Could not cache sudo credentials. Check the
// sudo password." when sudo refuses it, kLineBreakRefusal for a password with a line break;
// session_not_found once the session has begun to close.
Task<void> ensure_sudo(SshSession& session, std::optional<std::string> password);

// The shell text that runs `argv` as root: `sudo -n -- argv...`, or with a password the askpass head
// and `sudo -A -p '' -- argv...` (the password is then the first line of standard input). A
// command-limited rule (`NOPASSWD: /usr/bin/docker`) matches it when argv is that one program.
std::string root_text(bool with_password, const std::vector<std::string>& argv);
// The same for shell text: `sh -c command` as root.
std::string root_shell_text(bool with_password, const std::string& command);
// The shell text that runs `script` as the login user with its own `sudo` calls answered by the
// password (see sudo_script).
std::string script_text(bool with_password, const std::string& script);
// The remembered password, if any.
Task<std::optional<std::string>> sudo_password(SshSession& session);

// `command` (shell text built with shell_quote for every value in it) run as root.
Task<ExecOutput> sudo_exec(SshSession& session, std::string command, std::shared_ptr<JobControl> job = nullptr);

// The same with `input` as the command's own standard input, whole: the shell's `read` takes the
// password line one byte at a time, so nothing of the input goes with it.
Task<ExecOutput> sudo_exec_input(SshSession& session, std::string command, std::string input,
                                 std::shared_ptr<JobControl> job = nullptr);

// The same streamed: each output line (standard output and error merged) to `sink` as it arrives;
// the job cancels it (CoreError cancelled). Answers the exit code.
Task<int32_t> sudo_exec_streaming(SshSession& session, std::string command, std::shared_ptr<JobControl> job,
                                  std::function<void(std::string)> sink);

// Runs `script` as the login user so that its own `sudo` calls succeed with the remembered password:
// `sudo` inside the script is a function that asks through the askpass helper ("-A", with any "-n"
// dropped: the helper prompts no one). The password rests in no file, so a step killed or a
// connection dropped leaves nothing of it on the server. Without a remembered password the script
// runs as it is. With `sink`, output lines stream to it as in sudo_exec_streaming.
Task<ExecOutput> sudo_script(SshSession& session, std::string script, std::shared_ptr<JobControl> job = nullptr,
                             std::function<void(std::string)> sink = {});

// Whether a privileged step can run at all: a password is remembered, or `sudo -n true` succeeds (a
// NOPASSWD rule). Lets callers decide once, then run a step a single time as root or as the user.
Task<bool> can_sudo(SshSession& session);

// Whether the session remembers a sudo password.
Task<bool> has_sudo_password(SshSession& session);

}  // namespace kavrin
