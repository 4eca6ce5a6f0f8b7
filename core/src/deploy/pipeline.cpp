#include "deploy/pipeline.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include "base/error.hpp"
#include "deploy/compare.hpp"
#include "remote/sudo.hpp"
#include "services/runs.hpp"
#include "services/systemd.hpp"
#include "sftp/copy.hpp"
#include "sftp/session_link.hpp"
#include "util/decimal.hpp"
#include "util/format.hpp"
#include "util/shell_quote.hpp"
#include "util/split.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace kavrin::deploy {

namespace {

constexpr size_t kHeldLines = 30;

CoreError wrap(std::string_view phase, const CoreError& e) {
  if (e.kind() == ErrorKind::Cancelled) return e;
  return CoreError::invalid(format("Failed during {}: {}", phase, e.message()));
}

// Standard output of a command that must succeed; "{message}: {stderr}" otherwise.
Task<ExecOutput> strict_run(SshSession& s, std::string command, std::shared_ptr<JobControl> control,
                            std::string message) {
  auto out = co_await run_remote(s, std::move(command), control);
  if (out.exit_code != 0 || !out.ended_known)
    throw CoreError::invalid(format("{}: {}", message, trim(out.stderr_text)));
  co_return out;
}

// The hook runner's line sink: each line to the log, the last ones held for the error.
struct HookSink {
  RunRecorder* rec;
  std::shared_ptr<std::mutex> mu;
  std::shared_ptr<std::deque<std::string>> held;
  void operator()(std::string line) const {
    rec->log(line);
    std::lock_guard lk(*mu);
    if (held->size() >= kHeldLines) held->pop_front();
    held->push_back(std::move(line));
  }
};

// Takes the pid that the command's shell says first, under the run's marker (a login shell's
// start-up files may print before it); every other line goes on to `next`.
struct PidSink {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<uint64_t>> shell_pid = std::make_shared<std::optional<uint64_t>>();
  std::string marker = "@@KAVRIN_DEPLOY_SHELL_" + new_uuid().substr(0, 8) + " ";
  std::function<void(std::string)> next;
  void operator()(std::string line) const {
    if (line.starts_with(marker)) {
      auto pid = parse_decimal(std::string_view(line).substr(marker.size()), 99999999999ull);
      std::lock_guard lk(*mu);
      if (pid && *pid > 1 && !*shell_pid) {
        *shell_pid = pid;
        return;
      }
    }
    next(std::move(line));
  }
};

// TERM, then KILL after five seconds, to what is left of a cancelled hook; whatever the run's control
// says, and quietly: the cancel is reported in any case.
Task<void> stop_hook(SshSession& s, uint64_t pid) {
  try {
    std::string script = recipes::stop_processes_script(pid);
    co_await s.exec(std::move(script));
  } catch (const CoreError&) {
  }
}

// Runs `command` with each output line to `on_line` and answers its exit code. The shell says its
// pid first: a cancel ends every process of its session and group, and their descendants, before
// the cancel is thrown.
Task<int32_t> run_stoppable(SshSession& s, std::string command, std::shared_ptr<JobControl> control,
                            std::function<void(std::string)> on_line) {
  PidSink sink;
  sink.next = std::move(on_line);
  std::function<void(std::string)> fn = sink;
  std::string cmd = "printf '%s%s\\n' " + shell_quote(sink.marker) + " \"$$\"; " + command;
  int32_t code = 0;
  std::optional<CoreError> failure;
  try {
    code = co_await s.exec_streaming(std::move(cmd), control, fn);
  } catch (const CoreError& e) {
    failure = e;
  }
  if (!failure) co_return code;
  std::optional<uint64_t> pid;
  {
    std::lock_guard lk(*sink.mu);
    pid = *sink.shell_pid;
  }
  if (failure->kind() == ErrorKind::Cancelled && pid) co_await stop_hook(s, *pid);
  throw *failure;
}

Task<void> run_hooks(RunRecorder& rec, SshSession& s, std::string label, std::vector<std::string> commands,
                     std::string target, std::shared_ptr<JobControl> control) {
  std::string phase = label == "Post-deploy" ? "hook" : "setup";
  size_t n = commands.size();
  for (size_t i = 0; i < n; ++i) {
    co_await control->wait_if_paused();
    rec.log(format("==> {} {}/{}: {}", label, i + 1, n, commands[i]));
    HookSink sink{&rec, std::make_shared<std::mutex>(), std::make_shared<std::deque<std::string>>()};
    std::function<void(std::string)> fn = sink;
    int32_t code = 0;
    try {
      std::string cmd = hook_command(target, commands[i]);
      code = co_await run_stoppable(s, std::move(cmd), control, fn);
    } catch (const CoreError& e) {
      throw wrap(phase, e);
    }
    if (code != 0) {
      rec.set_failed_step(phase);
      std::string lines;
      {
        std::lock_guard lk(*sink.mu);
        for (const auto& l : *sink.held) lines += (lines.empty() ? "" : "\n") + l;
      }
      std::string msg = format("{} command {}/{} exited {}: {}", label, i + 1, n, code, commands[i]);
      if (!lines.empty()) msg += "\n" + lines;
      throw CoreError::invalid(msg);
    }
  }
}

// The release folder is built as ".<name>.partial", a name that the release list, rollback and the
// prune never take, and gets its release name only once complete (see publish_command). Plain
// mkdir, so two runs in one second never share one (the later takes a suffix). First the leftovers
// of a run that was dropped are removed: unfinished releases, and stage folders of this login over
// an hour old. Seeded with hard links to the live release; when linking fails part-way, the
// folder is emptied and filled with a full copy (always a copy with `own_files`). Prints the folder's release name before the copy,
// then one line per virtual environment that came over by hard links.
std::string prepare_release_command(const std::string& root, const std::string& name, bool own_files) {
  std::string releases = shell_quote(root + "/releases");
  std::string current = shell_quote(root + "/current");
  std::string base = shell_quote(name);
  // Commands that run in the release before the switch get files of its own: through a hard link
  // they would change the live release. A reflink copy where the file system has them.
  std::string full_copy = "rm -rf -- \"$p\"; mkdir -- \"$p\"; cp -a " + current + "/. \"$p\"/";
  std::string seed =
      own_files ? "cp -a --reflink=auto " + current + "/. \"$p\"/ 2>/dev/null || { " + full_copy + "; }"
                : "if ! cp -al " + current + "/. \"$p\"/ 2>/dev/null; then " + full_copy +
                      "; else for v in venv .venv virtualenv .virtualenv env; do [ -f \"$p/$v/pyvenv.cfg\" ] && "
                      "printf 'venv %s\\n' \"$v\"; done; fi";
  return "set -e; mkdir -p " + releases + "; cd " + releases + "; for old in .*.partial; do if [ -d \"$old\" ] && "
         "[ ! -L \"$old\" ]; then rm -rf -- \"./$old\"; fi; done; find \"${TMPDIR:-/tmp}\" -maxdepth 1 -name "
         "'kavrin-deploy.*' -user \"$(id -u)\" -mmin +60 -exec rm -rf -- {} + 2>/dev/null || true; n=" + base +
         "; i=1; while [ -e \"$n\" ] || ! mkdir -- \".$n.partial\" 2>/dev/null; do i=$((i+1)); if [ $i -gt 50 ]; "
         "then echo \"cannot create the release folder $n\" >&2; exit 1; fi; n=" + base +
         "-$i; done; p=\".$n.partial\"; printf 'name %s\\n' \"$n\"; if [ -d " + current + " ]; then " + seed +
         "; fi; exit 0";
}

std::string partial_release_path(const std::string& root, const std::string& name) {
  return root + "/releases/." + name + ".partial";
}

std::string live_release_name_command(const std::string& root) {
  return "basename \"$(readlink -f " + shell_quote(root + "/current") + " 2>/dev/null)\" 2>/dev/null";
}

// Removes a release folder this run made and never published (under either of its names), whatever
// the run's control says.
Task<void> drop_unpublished(std::shared_ptr<SshSession> session, std::string root, std::string target) {
  std::string cmd = "rm -rf -- " + shell_quote(target) + "; [ \"$(readlink -f " + shell_quote(root + "/current") +
                    " 2>/dev/null)\" = \"$(readlink -f " + shell_quote(release_path_of(target)) +
                    " 2>/dev/null)\" ] || rm -rf -- " + shell_quote(release_path_of(target));
  try {
    co_await session->exec(std::move(cmd));
  } catch (const CoreError&) {
  }
}

Task<void> restart_units(RunRecorder& rec, SshSession& s, const DeployRequest& request,
                         const std::vector<UnitToRestart>& units, std::shared_ptr<JobControl> control) {
  for (const auto& u : units) {
    co_await control->wait_if_paused();
    rec.log(format("Restarting {}", u.unit));
    std::optional<systemd::Scope> scope = u.user ? systemd::Scope::User : systemd::Scope::System;
    if (!u.user) {
      try {
        co_await ensure_sudo(s, request.sudo_password);
      } catch (const CoreError& e) {
        rec.set_failed_step("restart");
        throw CoreError::invalid(format("Could not restart {}: {}", u.unit, e.message()));
      }
    }
    std::optional<CoreError> failure;
    try {
      co_await systemd::systemctl_action(s, "restart", u.unit, scope);
    } catch (const CoreError& e) {
      failure = e;
    }
    if (!failure) {
      rec.log(format("{} restarted", u.unit));
      continue;
    }
    std::string journal;
    try {
      journal = co_await systemd::journal_tail_command(s, u.unit, 25, scope);
    } catch (const CoreError&) {
    }
    rec.set_failed_step("restart");
    std::string msg = format("Could not restart {}: {}", u.unit, failure->message());
    std::string_view tail = trim(journal);
    if (!tail.empty()) msg += "\n" + std::string(tail);
    throw CoreError::invalid(msg);
  }
}

uint32_t count32(size_t n) { return static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX)); }

uint32_t count_value(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + uint64_t(c - '0');
    if (n > UINT32_MAX) return 0;
  }
  return uint32_t(n);
}

struct Run;
// The prepare command's lines; the release's name is taken as soon as it is said, so a cancel
// during the copy knows which folder to remove.
struct LineCollector {
  std::shared_ptr<std::vector<std::string>> lines;
  Run* run;
  void operator()(std::string line) const;
};

struct Run {
  std::shared_ptr<SshSession> session;
  DeployRequest request;
  std::shared_ptr<JobControl> control;
  RunRecorder& rec;
  std::string root;
  std::string target;
  std::optional<std::string> release;
  bool published = false;
};

void LineCollector::operator()(std::string line) const {
  if (line.starts_with("name ") && !run->release) {
    std::string name = line.substr(5);
    if (is_release_name(name)) {
      run->release = name;
      run->target = partial_release_path(run->root, name);
    }
  }
  lines->push_back(std::move(line));
}

// Commands that run inside a release see the folder under its release name: what they record of
// their own path (a virtual environment's scripts, generated configs) must stay true after the
// switch. So the unfinished name is given up just before the first such command; a run that fails
// from then on still removes the folder, as it never went live.
Task<void> name_release(Run& run, std::shared_ptr<JobControl> control) {
  if (!run.release || release_path_of(run.target) == run.target) co_return;
  std::string cmd = name_command(run.target);
  std::string what = "Could not name the release folder";
  try {
    co_await strict_run(*run.session, std::move(cmd), control, std::move(what));
  } catch (const CoreError& e) {
    throw wrap("prepare", e);
  }
  run.target = release_path_of(run.target);
}

Task<void> pipeline(Run& run, const DeployOptions& options) {
  auto& s = *run.session;
  auto& req = run.request;
  auto& rec = run.rec;
  auto control = run.control;

  co_await control->wait_if_paused();
  rec.set_status(DeployStatus::Preparing, "prepare");
  if (req.releases) {
    std::string name = timefmt::compact_utc(options.clock());
    try {
      // A cancel ends the copy on the server; the unfinished folder goes with the run's other
      // leftovers below, and the next deploy removes any this run could not.
      bool hooks_inside = (req.run_setup && !filter_commands(req.setup_commands).empty()) ||
                          !filter_commands(req.pre_commands).empty() || !post_list(req).empty();
      std::string cmd = prepare_release_command(run.root, name, hooks_inside);
      auto lines = std::make_shared<std::vector<std::string>>();
      LineCollector collect{lines, &run};
      std::function<void(std::string)> fn = collect;
      int32_t code = co_await run_stoppable(s, std::move(cmd), control, fn);
      std::vector<std::string> venvs, said;
      for (const auto& line : *lines) {
        if (line.starts_with("venv "))
          venvs.emplace_back(line.substr(5));
        else if (!line.starts_with("name "))
          said.push_back(line);
      }
      if (code != 0) {
        std::string text;
        for (const auto& l : said) text += (text.empty() ? "" : "\n") + l;
        throw CoreError::invalid(format("Could not prepare the release directory: {}", trim(text)));
      }
      if (!run.release || !is_release_name(*run.release))
        throw CoreError::invalid("Could not prepare the release directory: no release folder was made");
      run.target = partial_release_path(run.root, *run.release);
      co_await control->wait_if_paused();
      if (!venvs.empty()) {
        std::string live_cmd = live_release_name_command(run.root);
        auto live = co_await run_remote(s, std::move(live_cmd), control);
        std::string from(trim(live.stdout_text));
        for (const auto& v : venvs)
          rec.log(format("Warning: the Python virtual environment {} came over by hard links from release {}; its "
                         "scripts still name that release's folder, so pruning {} will break it here.",
                         v, from, from));
      }
    } catch (const CoreError& e) {
      throw wrap("prepare", e);
    }
  } else {
    run.target = run.root;
    try {
      SessionSftpSource source(run.session);
      co_await ensure_remote_dir(source, run.target);
    } catch (const CoreError& e) {
      throw wrap("prepare", e);
    }
  }
  // Shown as the release it becomes; until then it is built under its unfinished name.
  rec.set_target(release_path_of(run.target), run.release);
  rec.log(format("Target {}", release_path_of(run.target)));

  auto setup = filter_commands(req.setup_commands);
  if (req.run_setup && !setup.empty()) {
    rec.set_status(DeployStatus::Setup, "setup");
    co_await name_release(run, control);
    co_await run_hooks(rec, s, "Setup", setup, run.target, control);
    rec.mark_setup_ran();
    rec.log("Setup finished");
  }
  auto pre = filter_commands(req.pre_commands);
  if (!pre.empty()) {
    rec.set_status(DeployStatus::Setup, "setup");
    co_await name_release(run, control);
    co_await run_hooks(rec, s, "Pre-deploy", pre, run.target, control);
    rec.log("Pre-deploy finished");
  }

  rec.set_status(DeployStatus::Scanning, "scan");
  rec.log("Comparing local folder with the server…");
  ScanOutcome scan;
  try {
    scan = co_await scan_and_diff(run.session, req, run.target, control);
  } catch (const CoreError& e) {
    throw wrap("scan", e);
  }
  uint64_t bytes = 0;
  for (const auto& f : scan.added) bytes += f.size;
  for (const auto& f : scan.changed) bytes += f.size;
  rec.set_counters(count32(scan.added.size() + scan.changed.size()), bytes, count32(scan.added.size()),
                   count32(scan.changed.size()), count32(scan.removed.size()), scan.unchanged, scan.skipped, scan.hashed);
  rec.log(format("{} added, {} changed, {} unchanged, {} to remove ({} skipped)", scan.added.size(),
                 scan.changed.size(), scan.unchanged, scan.removed.size(), scan.skipped));
  if (!scan.hashed) rec.log("No sha256sum on the server — compared file sizes only.");
  for (const auto& o : scan.odd) rec.log(format("Skipped {}: {}", o.path, o.why));

  rec.set_status(DeployStatus::Uploading, "upload");
  UploadPlan plan;
  plan.run_id = rec.id();
  plan.local_root = req.local_path;
  plan.target = run.target;
  plan.release = req.releases;
  plan.changed_from = scan.added.size();
  plan.files = std::move(scan.added);
  plan.files.insert(plan.files.end(), scan.changed.begin(), scan.changed.end());
  plan.stale = std::move(scan.removed);
  plan.delete_removed = req.delete_removed;
  co_await run_upload(rec, run.session, std::move(plan), control, options.upload);

  auto post_once = filter_commands(req.post_once_commands);
  auto post = post_list(req);
  if (!post.empty()) {
    co_await control->wait_if_paused();
    rec.set_status(DeployStatus::Hook, "hook");
    co_await name_release(run, control);
    co_await run_hooks(rec, s, "Post-deploy", post, run.target, control);
    if (req.run_setup && !post_once.empty()) rec.mark_setup_ran();
    rec.log("Post-deploy finished");
  }

  auto units = restart_list(req);
  // Old releases go only once the new one is live and its units have restarted; with no units to
  // restart, the prune follows the switch in the same command.
  bool prune = req.releases && req.keep_releases > 0;
  if (req.releases) {
    co_await control->wait_if_paused();
    rec.set_status(DeployStatus::Publishing, "publish");
    std::string cmd = publish_command(run.root, run.target);
    if (prune && units.empty()) cmd = "(" + cmd + ") || exit $?; " + prune_command(run.root, req.keep_releases);
    std::string what = "Could not switch the current release";
    ExecOutput out;
    try {
      out = co_await strict_run(s, std::move(cmd), control, std::move(what));
    } catch (const CoreError& e) {
      throw wrap("publish", e);
    }
    run.published = true;
    rec.log("Switched current to this release");
    if (prune && units.empty()) {
      prune = false;
      uint32_t n = count_value(out.stdout_text);
      if (n > 0) rec.log(format("Pruned {} old releases", n));
    }
  }

  if (!units.empty()) {
    co_await control->wait_if_paused();
    rec.set_status(DeployStatus::Restarting, "restart");
    co_await restart_units(rec, s, req, units, control);
  }

  if (prune) {
    rec.set_status(DeployStatus::Publishing, "publish");
    try {
      std::string cmd = prune_command(run.root, req.keep_releases);
      auto out = co_await run_remote(s, std::move(cmd), control);
      uint32_t n = count_value(out.stdout_text);
      if (n > 0) rec.log(format("Pruned {} old releases", n));
    } catch (const CoreError& e) {
      throw wrap("publish", e);
    }
  }
  rec.set_failed_step(std::nullopt);
}

}  // namespace

std::vector<std::string> filter_commands(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) {
    std::string_view t = trim(c);
    if (t.empty() || t.front() == '#') continue;
    out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> post_list(const DeployRequest& r) {
  auto post = filter_commands(r.post_commands);
  if (post.empty() && r.post_command) {
    std::vector<std::string> lines;
    for (auto l : split_lines(*r.post_command)) lines.emplace_back(l);
    post = filter_commands(lines);
  }
  std::vector<std::string> out;
  if (r.run_setup) out = filter_commands(r.post_once_commands);
  out.insert(out.end(), post.begin(), post.end());
  return out;
}

std::vector<UnitToRestart> restart_list(const DeployRequest& r) {
  std::vector<UnitToRestart> out;
  auto is_user = [](const std::optional<std::string>& scope) { return scope && trim(*scope) == "user"; };
  if (!r.systemd_units.empty()) {
    for (const auto& b : r.systemd_units) {
      std::string_view u = trim(b.unit);
      if (b.restart && !u.empty()) out.push_back({std::string(u), is_user(b.scope)});
    }
  } else if (r.restart_unit && r.systemd_unit && !trim(*r.systemd_unit).empty()) {
    out.push_back({std::string(trim(*r.systemd_unit)), is_user(r.systemd_scope)});
  }
  return out;
}

bool is_release_name(std::string_view n) {
  auto digits = [&](size_t from, size_t count) {
    if (n.size() < from + count) return false;
    for (size_t i = from; i < from + count; ++i)
      if (n[i] < '0' || n[i] > '9') return false;
    return true;
  };
  if (n.size() < 16 || !digits(0, 8) || n[8] != 'T' || !digits(9, 6) || n[15] != 'Z') return false;
  if (n.size() == 16) return true;
  return n.size() > 17 && n[16] == '-' && digits(17, n.size() - 17);
}

std::string prune_command(const std::string& root, uint32_t keep) {
  // Only folders named like releases count or go; names reach rm quoted.
  return "cd " + shell_quote(root + "/releases") + " 2>/dev/null || exit 0; set -f; current=$(basename \"$(readlink -f " +
         shell_quote(root + "/current") +
         " 2>/dev/null)\" 2>/dev/null); count=0; i=0; for name in $(ls -1 | grep -E "
         "'^[0-9]{8}T[0-9]{6}Z(-[0-9]+)?$' | sort -r); do [ -d \"$name\" ] && [ ! -L \"$name\" ] || continue; "
         "i=$((i+1)); [ $i -le " + std::to_string(keep) +
         " ] && continue; [ \"$name\" = \"$current\" ] && continue; rm -rf -- \"./$name\" && count=$((count+1)); "
         "done; echo \"$count\"";
}

std::string release_path_of(const std::string& partial) {
  size_t slash = partial.rfind('/');
  std::string_view name = std::string_view(partial).substr(slash + 1);
  if (!name.starts_with('.') || !name.ends_with(".partial")) return partial;
  return partial.substr(0, slash + 1) + std::string(name.substr(1, name.size() - 9));
}

std::string name_command(const std::string& partial) {
  std::string final_path = release_path_of(partial);
  if (final_path == partial) return "true";
  return "set -e; mv -T -- " + shell_quote(partial) + " " + shell_quote(final_path);
}

std::string publish_command(const std::string& root, const std::string& partial) {
  return "set -e; " + name_command(partial) + "; " + switch_command(root, release_path_of(partial));
}

std::string switch_command(const std::string& root, const std::string& target) {
  std::string pending = shell_quote(root + "/.current.pending");
  return "set -e; ln -sfn " + shell_quote(target) + " " + pending + "; mv -Tf " + pending + " " +
         shell_quote(root + "/current");
}

std::string hook_command(const std::string& target, const std::string& command) {
  return "cd " + shell_quote(target) + " && " + command;
}

Task<void> run_deploy(std::shared_ptr<DeployRunRegistry> registry, std::shared_ptr<SshSession> session,
                      DeployRequest request, std::string run_id, std::shared_ptr<JobControl> control,
                      DeployOptions options) {
  RunRecorder rec(registry, run_id);
  std::string root = deploy_root(request.remote_path);
  if (root.empty()) throw CoreError::invalid("The deploy root is empty.");
  Run run{session, std::move(request), control, rec, root, {}, {}, false};
  std::exception_ptr failure;
  try {
    co_await pipeline(run, options);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A release folder that never went live is removed, so rollback never offers it and it never
    // pushes a good release out of the kept ones.
    if (run.release && !run.published) co_await drop_unpublished(session, run.root, run.target);
    std::rethrow_exception(failure);
  }
}

}  // namespace kavrin::deploy
