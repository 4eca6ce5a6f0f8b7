// The one step runner: every server-side module runs its shell steps through run_step (shell text,
// usually a remote::Script) or run_program (one program and its arguments).
//
// A step is bounded: by its own limit when it has one, and always by the interface call it runs
// for (base/call_bound.hpp). At the limit, or when its job or call is cancelled, the step's processes
// on the server are ended (every process of its exec's session and group, and their descendants:
// TERM, then KILL), as root when sudo allows, and the step fails with CoreError ssh naming the step
// and the limit (or CoreError cancelled). A result succeeds only with a known exit status of 0: a
// channel that closes without one is never success.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/control.hpp"
#include "ssh/session.hpp"

namespace kavrin::remote {

enum class Privilege {
  User,             // as the login user
  Root,             // through sudo; fails when sudo refuses
  UserThenRoot,     // as the user; once more as root when that fails and sudo may work
  RootIfAvailable,  // as root when sudo may work, else as the user
};

struct StepOptions {
  std::string name;  // what the step does, for failure texts: "list the units"
  Privilege privilege = Privilege::User;
  std::string input;                        // the step's own standard input, byte for byte
  std::shared_ptr<JobControl> job;          // cancels the step (CoreError cancelled)
  std::optional<std::chrono::seconds> limit;  // the step's own limit, besides the call's
  std::function<void(std::string)> line_sink;  // streaming: output lines (stdout and stderr merged)
  bool sudo_inside = false;  // the text calls sudo itself (recipe steps): run in sudo_script's shape
  std::chrono::seconds stop_grace{3};  // between TERM and KILL when the step is ended
};

// A known exit status of 0: the one success test of a step's output.
inline bool exited_zero(const ExecOutput& out) { return out.ended_known && out.exit_code == 0; }

struct StepResult {
  ExecOutput out;
  bool as_root = false;
  bool ok() const { return exited_zero(out); }
  // Both outputs trimmed and joined, as they are (empty when there are none).
  std::string output() const { return join_command_output(out.stdout_text, out.stderr_text); }
  // Both outputs trimmed and joined; for a lost channel a text that says so.
  std::string detail() const;
};

// Runs shell text as the options say. A lost connection is CoreError ssh, a reached limit CoreError
// ssh with limit_text, a cancel CoreError cancelled; any other end is a result.
Task<StepResult> run_step(SshSession& session, std::string text, StepOptions options);

// Shell text as root with no input of its own: the usual privileged step.
Task<StepResult> run_root(SshSession& session, std::string text, std::string name);

// An argument vector from words (a call, not a braced list: gcc 12 cannot keep a braced list of
// literals in a coroutine's frame).
template <typename... Words>
std::vector<std::string> words(Words&&... w) {
  return std::vector<std::string>{std::string(std::forward<Words>(w))...};
}

// Runs one program (argv[0] found on PATH) with its arguments. As root it goes through sudo directly
// (`sudo -- argv...`), so a rule that names only that program (`NOPASSWD: /usr/bin/docker`) lets it
// run; no root shell is needed and `sudo -n true` is not asked.
Task<StepResult> run_program(SshSession& session, std::vector<std::string> argv, StepOptions options);

// "Could not {name}: {detail}", the one wording of a failed step; when sudo refused, the text says
// which rule was missing.
std::string failure_text(const StepOptions& options, const StepResult& result);
// Throws CoreError invalid with failure_text unless the result is ok.
void require_ok(const StepOptions& options, const StepResult& result);

// Whether sudo itself refused (no rule, or a password it needs and was not given), from its stderr.
bool sudo_refused(const ExecOutput& out);

// The shell text that ends the processes a shell function `kv_list` (defined by `list_function`)
// prints: TERM, then KILL for what is left after `grace`.
std::string stop_listed_script(std::string list_function, std::chrono::seconds grace);

// The shell text that ends every process of the step tagged `nonce`: TERM, then KILL for what is left
// after `grace`.
std::string stop_step_script(const std::string& nonce, std::chrono::seconds grace);

}  // namespace kavrin::remote
