#include "services/runs.hpp"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <mutex>

#include "base/error.hpp"
#include "base/log.hpp"
#include "services/probe.hpp"
#include "services/recipe_loader.hpp"
#include "remote/step.hpp"
#include "remote/sudo.hpp"
#include "util/format.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace kavrin {

namespace {
std::string_view action_word(ServiceAction a) { return a == ServiceAction::Install ? "install" : "uninstall"; }
std::string_view status_word(ServiceRunStatus s) {
  switch (s) {
    case ServiceRunStatus::Preparing:
      return "preparing";
    case ServiceRunStatus::Running:
      return "running";
    case ServiceRunStatus::Completed:
      return "completed";
    case ServiceRunStatus::Failed:
      return "failed";
    case ServiceRunStatus::Cancelled:
      return "cancelled";
  }
  return "failed";
}
Json opt_text(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }
}  // namespace

bool ServiceRun::finished() const {
  return status != ServiceRunStatus::Preparing && status != ServiceRunStatus::Running;
}

Json ServiceRun::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["sessionId"] = session_id;
  j["recipeId"] = recipe_id;
  j["recipeName"] = recipe_name;
  j["action"] = action_word(action);
  j["status"] = status_word(status);
  j["stepIndex"] = step_index;
  j["stepTotal"] = step_total;
  j["currentStep"] = opt_text(current_step);
  Json lines = Json::array();
  for (const auto& l : log) lines.push_back(l);
  j["log"] = std::move(lines);
  j["error"] = opt_text(error);
  j["startedAt"] = started_at;
  j["finishedAt"] = opt_text(finished_at);
  return j;
}

}  // namespace kavrin

namespace kavrin::recipes {

namespace {

constexpr std::string_view kEvent = "services://update";
constexpr std::string_view kPidMarker = "@@KAVRIN_STEP_SHELL ";

// "service runs": every change of an entry and the start's check-and-insert.
std::mutex g_runs;
// Held from taking a record's copy until it is handed to the hub (taken before "service runs", never
// inside it), so events leave in the order of the changes: a timer's copy cannot overtake a newer one.
std::mutex g_sending;

using Registry = std::shared_ptr<ServiceRunRegistry>;

void send(const ServiceRunRegistry& reg, const std::optional<Json>& record) {
  if (!record) return;
  if (auto app = reg.app()) {
    try {
      app->emit(kEvent, *record);
    } catch (...) {  // a failure to emit is no failure of the run
    }
  }
}

Task<void> flush_later(std::weak_ptr<ServiceRunRegistry> weak, std::string id, std::chrono::steady_clock::time_point at);

// Applies `change` under the lock. `paced` changes (log lines) go out when the last event is older
// than the pace, else a timer sends the record once the pace allows; every other change goes at once.
template <typename F>
void update(const Registry& reg, const std::string& id, bool paced, F change) {
  std::lock_guard order(g_sending);
  std::optional<Json> record;
  std::optional<std::chrono::steady_clock::time_point> flush_at;
  {
    std::lock_guard lk(g_runs);
    auto e = reg->find(id);
    if (!e) return;
    change(e->run);
    auto now = std::chrono::steady_clock::now();
    if (!paced || now - e->last_event >= kServiceRunEventPace) {
      record = e->run.to_json();
      e->last_event = now;
      e->unsent = false;
    } else {
      e->unsent = true;
      if (!e->flush_scheduled) {
        e->flush_scheduled = true;
        flush_at = e->last_event + kServiceRunEventPace;
      }
    }
  }
  send(*reg, record);
  if (flush_at) {  // the timer's flush takes the order lock itself, later
    std::weak_ptr<ServiceRunRegistry> weak = reg;
    Runtime::get().spawn(flush_later(weak, id, *flush_at));
  }
}

// Sends the record when a change is still unsent.
void flush_now(ServiceRunRegistry& reg, const std::string& id) {
  std::lock_guard order(g_sending);
  std::optional<Json> record;
  {
    std::lock_guard lk(g_runs);
    auto e = reg.find(id);
    if (!e) return;
    e->flush_scheduled = false;
    if (e->unsent) {
      record = e->run.to_json();
      e->unsent = false;
      e->last_event = std::chrono::steady_clock::now();
    }
  }
  send(reg, record);
}

Task<void> flush_later(std::weak_ptr<ServiceRunRegistry> weak, std::string id, std::chrono::steady_clock::time_point at) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_at(at);
  co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  auto reg = weak.lock();
  if (reg) flush_now(*reg, id);
}

void append_run_log(const Registry& reg, const std::string& id, std::string line) {
  update(reg, id, true, [&](ServiceRun& r) {
    if (r.log.size() >= kServiceRunLogLines) r.log.pop_front();
    r.log.push_back(std::move(line));
  });
}

void finish_service_run(const Registry& reg, const std::string& id, ServiceRunStatus status,
                        std::optional<std::string> error) {
  update(reg, id, false, [&](ServiceRun& r) {
    if (r.finished()) return;
    r.status = status;
    r.error = std::move(error);
    r.current_step.reset();
    r.finished_at = timefmt::now_rfc3339();
  });
}

// ---- One remote command of a run, and its stop ---------------------------------------------------

// What the run and the cancel watcher share about the command under way.
struct StepWatch {
  std::mutex mu;
  std::optional<uint64_t> shell_pid;  // from the command's first line
  bool ended = false;
  std::shared_ptr<JobControl> channel = JobControl::create();  // closes the channel: the last resort
};

struct RunWatch {
  std::mutex mu;
  std::shared_ptr<StepWatch> current;
  bool stopping = false;  // the watcher is ending the current command
};

// Takes the shell's pid from the marker the command prints first (a login shell's start-up files
// may print before it); every other line goes to the log, or nowhere for a `when` check.
struct StepSink {
  std::shared_ptr<StepWatch> watch;
  Registry reg;
  std::string run_id;
  bool log_output = true;
  bool seen = false;
  void operator()(std::string line) {
    if (!seen && line.starts_with(kPidMarker)) {
      seen = true;
      std::string_view digits = std::string_view(line).substr(kPidMarker.size());
      uint64_t pid = 0;
      bool ok = !digits.empty() && digits.size() < 12;
      for (char c : digits) {
        if (c < '0' || c > '9') ok = false;
        pid = pid * 10 + uint64_t(c - '0');
      }
      if (ok && pid > 1) {
        std::lock_guard lk(watch->mu);
        watch->shell_pid = pid;
      }
      return;
    }
    if (log_output) append_run_log(reg, run_id, "  " + line);
  }
};

Task<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

bool step_ended(StepWatch& w) {
  std::lock_guard lk(w.mu);
  return w.ended;
}

// Ends every process of the command: as root when sudo lets us (apt and dpkg run under sudo), else
// as the login user; then waits for its channel to end, and closes the channel when it does not.
Task<void> stop_step(std::weak_ptr<SshSession> weak, std::shared_ptr<StepWatch> step) {
  std::optional<uint64_t> pid;
  for (int i = 0; i < 250 && !pid; ++i) {
    {
      std::lock_guard lk(step->mu);
      if (step->ended) co_return;
      pid = step->shell_pid;
    }
    if (!pid) co_await pause_for(std::chrono::milliseconds(20));
  }
  auto session = weak.lock();
  if (pid && session) {
    std::string script = stop_processes_script(*pid);
    bool done = false;
    try {
      auto out = co_await sudo_exec(*session, script);
      done = out.ended_known && out.exit_code == 0;
    } catch (const CoreError&) {
    }
    if (!done) {
      try {
        co_await session->exec(script);
      } catch (const CoreError&) {
      }
    }
  }
  session.reset();
  for (int i = 0; i < 500 && !step_ended(*step); ++i) co_await pause_for(std::chrono::milliseconds(20));
  if (!step_ended(*step)) step->channel->cancel();
}

// One per run: waits for the run's cancel and stops the command under way. Holds the control by a
// plain pointer, as the exec's own watcher does: the frame goes with the control's wake-up list.
Task<void> watch_run(JobControl* control, std::weak_ptr<SshSession> session, std::shared_ptr<RunWatch> rw) {
  co_await control->cancelled();
  std::shared_ptr<StepWatch> step;
  {
    std::lock_guard lk(rw->mu);
    step = rw->current;
    if (step) rw->stopping = true;
  }
  if (!step) co_return;
  co_await stop_step(session, step);
  std::lock_guard lk(rw->mu);
  rw->stopping = false;
}

bool watcher_stopping(RunWatch& rw) {
  std::lock_guard lk(rw.mu);
  return rw.stopping;
}

struct RunTask {
  std::string id;
  Registry reg;
  std::shared_ptr<SshSession> session;
  ServiceRecipe recipe;
  ServiceAction action;
  std::optional<std::string> sudo_password;
  std::optional<std::string> notice;
  std::shared_ptr<JobControl> control;
};

// Runs `command` (the step prefix and a trimmed script) and answers its exit code; a cancel during it
// ends the remote command first and then fails with cancelled.
Task<int32_t> run_tracked(RunTask& t, std::shared_ptr<RunWatch> rw, std::string command, bool log_output) {
  auto step = std::make_shared<StepWatch>();
  {
    std::lock_guard lk(rw->mu);
    rw->current = step;
  }
  if (t.control->is_cancelled()) {
    std::lock_guard lk(rw->mu);
    rw->current.reset();
    throw CoreError::cancelled();
  }
  std::string script = "printf '%s\\n' \"" + std::string(kPidMarker) + "$$\"\n" + command;
  std::function<void(std::string)> sink = StepSink{step, t.reg, t.id, log_output};
  std::exception_ptr failure;
  int32_t code = 0;
  try {
    auto out = co_await sudo_script(*t.session, std::move(script), step->channel, std::move(sink));
    code = out.exit_code;
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard lk(step->mu);
    step->ended = true;
  }
  {
    std::lock_guard lk(rw->mu);
    rw->current.reset();
  }
  if (t.control->is_cancelled()) {
    // The watcher may still be waiting for the last processes of the command to go.
    for (int i = 0; i < 1000 && watcher_stopping(*rw); ++i) co_await pause_for(std::chrono::milliseconds(20));
    throw CoreError::cancelled();
  }
  if (failure) std::rethrow_exception(failure);
  co_return code;
}

// The changes of the run task, as named objects (gcc12-coro: no lambdas in coroutine bodies).
struct SetRunning {
  void operator()(ServiceRun& r) const { r.status = ServiceRunStatus::Running; }
};
struct SetStep {
  uint32_t index;
  const std::string* name;
  void operator()(ServiceRun& r) const {
    r.step_index = index;
    r.current_step = *name;
  }
};
struct SetDone {
  void operator()(ServiceRun& r) const {
    r.step_index = r.step_total;
    r.current_step.reset();
  }
};

Task<void> run_steps(RunTask& t, std::shared_ptr<RunWatch> rw) {
  co_await t.control->wait_if_paused();
  update(t.reg, t.id, false, SetRunning{});
  if (t.notice) append_run_log(t.reg, t.id, *t.notice);
  if (t.sudo_password && !unicode_trim(*t.sudo_password).empty()) {
    append_run_log(t.reg, t.id, "Caching sudo credentials\u2026");
    co_await ensure_sudo(*t.session, t.sudo_password);
  }
  const auto& steps = t.action == ServiceAction::Install ? t.recipe.install : t.recipe.uninstall;
  for (size_t i = 0; i < steps.size(); ++i) {
    const RecipeStep& s = steps[i];
    co_await t.control->wait_if_paused();
    update(t.reg, t.id, false, SetStep{static_cast<uint32_t>(i), &s.name});
    append_run_log(t.reg, t.id, "\u2192 " + s.name);
    if (s.when) {
      int32_t guard = co_await run_tracked(t, rw, step_command(*s.when), false);
      if (guard != 0) {
        append_run_log(t.reg, t.id, format("  skipped ({})", s.name));
        continue;
      }
    }
    int32_t code = co_await run_tracked(t, rw, step_command(s.run), true);
    if (code == 0) continue;
    std::string text = format("Step '{}' failed with exit code {}.", s.name, code);
    if (s.required) throw CoreError::invalid(text);
    append_run_log(t.reg, t.id, "  warning: " + text);
  }
  update(t.reg, t.id, false, SetDone{});
}

Task<void> run_service_steps(RunTask t) {
  auto rw = std::make_shared<RunWatch>();
  std::weak_ptr<SshSession> weak = t.session;
  Runtime::get().spawn(watch_run(t.control.get(), weak, rw));
  std::exception_ptr failure;
  try {
    co_await run_steps(t, rw);
  } catch (...) {
    failure = std::current_exception();
  }
  ServiceRunStatus status = ServiceRunStatus::Completed;
  std::optional<std::string> error;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const CoreError& e) {
      if (e.kind() == ErrorKind::Cancelled) {
        status = ServiceRunStatus::Cancelled;
      } else {
        status = ServiceRunStatus::Failed;
        error = e.message();
      }
    } catch (const std::exception& e) {
      status = ServiceRunStatus::Failed;
      error = e.what();
    }
  }
  finish_service_run(t.reg, t.id, status, std::move(error));
}

}  // namespace

std::string stop_processes_script(uint64_t pid) {
  std::string p = std::to_string(pid);
  // The list: every process whose group or session is the shell's, and their descendants (sudo's
  // commands may run in a session of their own under use_pty).
  std::string list = "kv_p=" + p + R"(
kv_list() {
  ps -e -o pid=,ppid=,pgid=,sid= 2>/dev/null | awk -v p="$kv_p" -v me="$$" '
    { pid[NR] = $1; pp[NR] = $2; if ($3 == p || $4 == p) s[$1] = 1 }
    END {
      do { more = 0; for (i = 1; i <= NR; i++) if (!(pid[i] in s) && (pp[i] in s)) { s[pid[i]] = 1; more = 1 } } while (more)
      for (k in s) if (k != me) printf "%s ", k
    }'
}
)";
  return remote::stop_listed_script(std::move(list), std::chrono::seconds(5));
}

ServiceRun start_service_run(std::shared_ptr<ServiceRunRegistry> registry, std::shared_ptr<SshSession> session,
                             const std::string& recipe_id, ServiceAction action,
                             std::optional<std::string> sudo_password) {
  ServiceRecipe recipe = find_recipe(recipe_id);
  const auto& steps = action == ServiceAction::Install ? recipe.install : recipe.uninstall;
  if (steps.empty())
    throw CoreError::invalid(
        format("Recipe {} has no {} steps.", recipe.id, action == ServiceAction::Install ? "Install" : "Uninstall"));
  auto entry = std::make_shared<ServiceRunEntry>();
  ServiceRun& r = entry->run;
  r.id = new_uuid();
  r.session_id = session->id();
  r.recipe_id = recipe.id;
  r.recipe_name = recipe.name;
  r.action = action;
  r.step_total = static_cast<uint32_t>(steps.size());
  r.started = std::chrono::system_clock::now();
  r.started_at = timefmt::rfc3339(r.started);
  entry->control = JobControl::create();
  Json record;
  std::unique_lock order(g_sending);
  {
    std::lock_guard lk(g_runs);
    for (const auto& e : registry->all())
      if (e->run.session_id == r.session_id && e->run.recipe_id == r.recipe_id && !e->run.finished())
        throw CoreError::invalid(format("A {} run for {} is already in progress.", action_word(action), recipe.name));
    entry->last_event = std::chrono::steady_clock::now();
    registry->put(r.id, entry);
    record = r.to_json();
  }
  ServiceRun answer = r;  // copied before the task can change it
  send(*registry, record);
  order.unlock();
  RunTask t{r.id,     registry,
            session,  recipe,
            action,   std::move(sudo_password),
            action == ServiceAction::Install ? install_notice(recipe) : std::nullopt,
            entry->control};
  Runtime::get().spawn(run_service_steps(std::move(t)));
  return answer;
}

std::vector<ServiceRun> list_runs(const ServiceRunRegistry& registry) {
  std::vector<ServiceRun> out;
  {
    std::lock_guard lk(g_runs);
    for (const auto& e : registry.all()) out.push_back(e->run);
  }
  std::stable_sort(out.begin(), out.end(), [](const ServiceRun& a, const ServiceRun& b) { return a.started < b.started; });
  return out;
}

void cancel_run(const ServiceRunRegistry& registry, const std::string& run_id) {
  std::shared_ptr<JobControl> control;
  {
    std::lock_guard lk(g_runs);
    auto e = registry.find(run_id);
    if (!e) throw CoreError::invalid(format("Service run {} is unknown.", run_id));
    control = e->control;
  }
  control->cancel();
}

void clear_finished(ServiceRunRegistry& registry) {
  std::lock_guard lk(g_runs);
  registry.remove_if([](const ServiceRunEntry& e) { return e.run.finished(); });
}

}  // namespace kavrin::recipes
