#include "remote/step.hpp"

#include "base/call_bound.hpp"
#include "base/error.hpp"
#include "remote/script.hpp"
#include "remote/sudo.hpp"
#include "util/format.hpp"
#include "util/shell_quote.hpp"
#include "util/utf8.hpp"

namespace kavrin::remote {

namespace {
constexpr std::string_view kTag = "kavrin-step";

// The first lines of every step: the tag the stop script finds the step's processes by (it is in the
// command line of the exec's shell, and of sudo's shell for a root step), and a trap that keeps that
// shell from replacing itself with its last command (bash and dash do so when no signal is trapped),
// which would take the tag out of the process list. Children get the signal's default back.
std::string tag_line(const std::string& nonce) { return "# " + std::string(kTag) + " " + nonce + "\ntrap : USR2\n"; }

std::string words(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    s += shell_quote(a);
  }
  return s;
}

// Ends the step's processes: as root first when sudo may work (a root step's processes, apt under
// sudo), then as the login user.
Task<void> stop_on_server(std::shared_ptr<SshSession> keep, std::string nonce, std::chrono::seconds grace,
                          bool try_root) {
  SshSession& s = *keep;
  std::string script = stop_step_script(nonce, grace);
  SshSession::ExecOptions o;
  o.deadline = std::chrono::steady_clock::now() + grace + std::chrono::seconds(10);
  if (try_root) {
    auto pw = co_await sudo_password(s);
    auto ro = o;
    if (pw) ro.input = *pw + "\n";
    try {
      std::string text = root_shell_text(pw.has_value(), script);  // gcc12-coro: named arguments
      auto out = co_await s.exec_with(std::move(text), std::move(ro));
      if (out.ended_known && out.exit_code == 0) co_return;
    } catch (const CoreError&) {
    }
  }
  try {
    co_await s.exec_with(std::move(script), std::move(o));
  } catch (const CoreError&) {
  }
}

// Runs the stop on the runtime's own executor, outside the interface call: the call's limit has
// passed by now, or its cancel has fired, and neither may cut the stop short.
Task<void> stop_step(SshSession& s, const std::string& nonce, std::chrono::seconds grace, bool try_root) {
  auto keep = s.shared_from_this();
  Task<void> stop = stop_on_server(std::move(keep), nonce, grace, try_root);  // gcc12-coro: named
  co_await asio::co_spawn(Runtime::get().executor(), std::move(stop), asio::use_awaitable);
}

struct Attempt {
  std::string command;  // the whole exec text
  bool root = false;
  bool with_password = false;
  std::string program;  // argv[0] of a program step
};

Task<StepResult> run_attempt(SshSession& s, Attempt a, const StepOptions& o, const std::string& nonce) {
  SshSession::ExecOptions eo;
  eo.input = o.input;
  if (a.with_password) {
    auto pw = co_await sudo_password(s);
    if (pw) eo.input = *pw + "\n" + o.input;
  }
  eo.job = o.job;
  eo.line_sink = o.line_sink;
  std::optional<std::chrono::steady_clock::time_point> own;
  if (o.limit) own = std::chrono::steady_clock::now() + *o.limit;
  eo.deadline = own;
  auto call = co_await current_call();
  std::optional<CoreError> ended;
  StepResult r;
  r.as_root = a.root;
  try {
    r.out = co_await s.exec_with(std::move(a.command), std::move(eo));
    co_return r;
  } catch (const CoreError& e) {
    bool cancelled = e.kind() == ErrorKind::Cancelled;
    auto now = std::chrono::steady_clock::now();
    bool own_due = own && now >= *own;
    bool call_due = call && now >= call->deadline;
    if (!cancelled && !own_due && !call_due) throw;
    ended = e;
  }
  // Past the limit or cancelled: the channel is closed, but sshd leaves the step's processes running.
  co_await stop_step(s, nonce, o.stop_grace, a.root || a.with_password || o.sudo_inside);
  if (ended->kind() == ErrorKind::Cancelled) throw *ended;
  bool own_first = own && (!call || *own <= call->deadline);
  std::string what = format("The step '{}'", o.name);
  if (!own_first) what = format("{}: the step '{}'", call->command, o.name);
  auto limit = own_first ? *o.limit : call->limit;
  throw CoreError::ssh(limit_text(what, limit) + " Its processes on the server were ended.");
}

Task<bool> may_sudo(SshSession& s) {
  if (co_await has_sudo_password(s)) co_return true;
  SshSession::ExecOptions o;
  std::string text = "sudo -n true";  // gcc12-coro: named arguments
  auto out = co_await s.exec_with(std::move(text), std::move(o));
  co_return out.ended_known && out.exit_code == 0;
}

Attempt shell_attempt(const std::string& text, const StepOptions& o, bool root, bool pw) {
  Attempt a;
  a.root = root;
  if (root) {
    a.command = root_shell_text(pw, text);
    a.with_password = pw;
  } else if (o.sudo_inside) {
    a.command = script_text(pw, text);
    a.with_password = pw;
  } else {
    a.command = text;
  }
  return a;
}

Attempt program_attempt(const std::string& nonce, const std::vector<std::string>& argv, bool root, bool pw) {
  Attempt a;
  a.root = root;
  a.program = argv.empty() ? std::string() : argv[0];
  if (root) {
    a.command = tag_line(nonce) + root_text(pw, argv);
    a.with_password = pw;
  } else {
    a.command = tag_line(nonce) + words(argv);
  }
  return a;
}
}  // namespace

std::string StepResult::detail() const {
  if (!out.ended_known) return "the server closed the channel without saying how the step ended";
  std::string text = join_command_output(out.stdout_text, out.stderr_text);
  if (text.empty()) return format("exit {}", out.exit_code);
  return text;
}

bool sudo_refused(const ExecOutput& out) {
  if (out.exit_code == 0) return false;
  const std::string& e = out.stderr_text;
  for (const char* sign : {"sudo: a password is required", "is not allowed to execute", "is not in the sudoers file",
                           "may not run sudo", "sudo: a terminal is required", "incorrect password attempt",
                           "sudo: no askpass program"})
    if (e.find(sign) != std::string::npos) return true;
  return false;
}

std::string failure_text(const StepOptions& o, const StepResult& r) {
  if (r.as_root && r.out.ended_known && sudo_refused(r.out))
    return format("Could not {}: sudo refused to run it as root ({}). Add a sudo password to the server profile, or "
                  "a sudoers rule that lets this user run it without one.",
                  o.name, trim(r.out.stderr_text));
  return format("Could not {}: {}", o.name, r.detail());
}

void require_ok(const StepOptions& o, const StepResult& r) {
  if (!r.ok()) throw CoreError::invalid(failure_text(o, r));
}

Task<StepResult> run_step(SshSession& s, std::string text, StepOptions o) {
  std::string nonce = new_nonce();
  std::string tagged = tag_line(nonce) + text;
  bool pw = co_await has_sudo_password(s);
  bool root = o.privilege == Privilege::Root;
  if (o.privilege == Privilege::RootIfAvailable) root = co_await may_sudo(s);
  Attempt first = shell_attempt(tagged, o, root, pw);  // gcc12-coro: named arguments
  StepResult r = co_await run_attempt(s, std::move(first), o, nonce);
  if (o.privilege == Privilege::UserThenRoot && !r.ok() && r.out.ended_known) {
    bool may = co_await may_sudo(s);
    if (may) {
      std::string again = new_nonce();
      Attempt second = shell_attempt(tag_line(again) + text, o, true, pw);
      r = co_await run_attempt(s, std::move(second), o, again);
    }
  }
  co_return r;
}

Task<StepResult> run_root(SshSession& s, std::string text, std::string name) {
  StepOptions o;
  o.name = std::move(name);
  o.privilege = Privilege::Root;
  co_return co_await run_step(s, std::move(text), std::move(o));
}

Task<StepResult> run_program(SshSession& s, std::vector<std::string> argv, StepOptions o) {
  bool pw = co_await has_sudo_password(s);
  // The first try, and for the two mixed privileges the second (gcc12-coro: attempts are named).
  bool first_root = o.privilege == Privilege::Root || o.privilege == Privilege::RootIfAvailable;
  std::string nonce = new_nonce();
  Attempt first = program_attempt(nonce, argv, first_root, pw);
  StepResult r = co_await run_attempt(s, std::move(first), o, nonce);
  bool again = false;
  if (o.privilege == Privilege::RootIfAvailable) again = !r.ok() && sudo_refused(r.out);
  if (o.privilege == Privilege::UserThenRoot) again = !r.ok() && r.out.ended_known;
  if (!again) co_return r;
  std::string nonce2 = new_nonce();
  Attempt second = program_attempt(nonce2, argv, !first_root, pw);
  co_return co_await run_attempt(s, std::move(second), o, nonce2);
}

std::string stop_listed_script(std::string list_function, std::chrono::seconds grace) {
  // On a loaded server a step's shell may still be starting, or its processes still dying, when
  // they are first listed: an empty first list is looked at again, and KILL is repeated until the
  // list stays empty, so the caller's "were ended" holds.
  return list_function + format("kv_g={}\n", grace.count() * 10) + R"SH(kv_l=$(kv_list)
if [ -z "$kv_l" ]; then
  sleep 0.3
  kv_l=$(kv_list)
  [ -n "$kv_l" ] || exit 0
fi
kill -TERM $kv_l 2>/dev/null
kv_i=0
while [ "$kv_i" -lt "$kv_g" ]; do
  sleep 0.1
  kv_l=$(kv_list)
  [ -n "$kv_l" ] || exit 0
  kv_i=$((kv_i + 1))
done
kv_i=0
while [ -n "$kv_l" ] && [ "$kv_i" -lt 20 ]; do
  kill -KILL $kv_l 2>/dev/null
  sleep 0.1
  kv_l=$(kv_list)
  kv_i=$((kv_i + 1))
done
exit 0
)SH";
}

std::string stop_step_script(const std::string& nonce, std::chrono::seconds grace) {
  // The tag is put together only in awk's environment, so neither this script's command line nor
  // awk's holds it whole: the list is the step's processes and nothing of the stop itself.
  std::string s = "kv_t=" + shell_quote(kTag) + "\nkv_n=" + shell_quote(nonce) + "\n";
  s += R"SH(kv_list() {
  ps -e -o pid=,ppid=,pgid=,sid=,args= -ww 2>/dev/null | KV_T="$kv_t $kv_n" awk -v me="$$" '
    { pid[NR] = $1; pp[NR] = $2; pg[NR] = $3; sd[NR] = $4; $1 = $2 = $3 = $4 = ""
      if (index($0, ENVIRON["KV_T"])) r[pid[NR]] = 1 }
    END {
      for (i = 1; i <= NR; i++) if ((pid[i] in r) || (pg[i] in r) || (sd[i] in r)) s[pid[i]] = 1
      do { more = 0; for (i = 1; i <= NR; i++) if (!(pid[i] in s) && (pp[i] in s)) { s[pid[i]] = 1; more = 1 } } while (more)
      for (k in s) if (k != me) printf "%s ", k
    }'
}
)SH";
  return stop_listed_script(std::move(s), grace);
}

}  // namespace kavrin::remote
