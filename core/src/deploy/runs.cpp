/*
 * Keeps the live record of each deploy run and announces its changes to the application.
 * start_deploy registers an entry and spawns the pipeline, which reports through RunRecorder; its
 * setters all go through change, which edits the record under the entry's mutex and hands it to
 * emit_run. Finishing and cancelling edit the record directly and emit at once. The final status
 * comes from how run_deploy ends, not from the record. Locks are taken in the order emit_mu, then
 * mu; change releases mu before emitting because emit_run takes both.
 */
#include "deploy/runs.hpp"

#include <algorithm>
#include <cmath>

#include "base/error.hpp"
#include "base/log.hpp"
#include "deploy/pipeline.hpp"
#include "util/format.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace kavrin::deploy {

namespace {

constexpr std::string_view kTarget = "kavrin_lib::deploy";

// Serialises deploy_start's check for a run on the same root with its insertion.
std::mutex& starts_mutex() {
  static std::mutex mu;
  return mu;
}

// A failed announcement is only logged, so an event that cannot be sent does not end the deploy
// that caused it.
void deliver(const std::shared_ptr<DeployRunRegistry>& registry, const DeployRun& run) {
  try {
    registry->app()->emit("deploy://update", run.to_json());
  } catch (const std::exception& e) {
    log::warn(kTarget, format("could not announce deploy {}: {}", run.id, e.what()));
  }
}

// The paced emit's wait: a task of its own, so the run never waits for its events.
Task<void> emit_later(std::shared_ptr<DeployRunRegistry> registry, std::shared_ptr<DeployRunEntry> entry,
                      std::chrono::steady_clock::duration delay) {
  asio::steady_timer timer(Runtime::get().executor());
  timer.expires_after(delay);
  co_await timer.async_wait(asio::use_awaitable);
  // Taken before the copy and held through deliver, so an immediate emit cannot slip a newer
  // record out ahead of this one. The mutex is not recursive: nothing called from deliver may emit
  // the same run again on this thread.
  std::lock_guard order(entry->emit_mu);
  DeployRun copy;
  {
    std::lock_guard lk(entry->mu);
    if (!entry->emit_pending) co_return;  // an immediate emit sent the latest record already
    entry->emit_pending = false;
    entry->last_emit = std::chrono::steady_clock::now();
    copy = entry->run;
  }
  deliver(registry, copy);
}

}  // namespace

// Strips repeated slashes too, so "/srv/app//" and "/srv/app" give the same root and start_deploy
// sees them as one target. Slashes inside the path and "." parts are left alone.
std::string deploy_root(std::string_view remote_path) {
  while (!remote_path.empty() && remote_path.back() == '/') remote_path.remove_suffix(1);
  return std::string(remote_path);
}

void emit_run(const std::shared_ptr<DeployRunRegistry>& registry, const std::shared_ptr<DeployRunEntry>& entry,
              bool now) {
  std::unique_lock order(entry->emit_mu);
  DeployRun copy;
  {
    std::lock_guard lk(entry->mu);
    auto t = std::chrono::steady_clock::now();
    // With the last event at 0 ms, a change at 30 ms schedules a task for 70 ms later; another at
    // 60 ms finds it pending and returns. The task copies the record when it wakes, so its one
    // event carries both changes.
    if (!now && t - entry->last_emit < kEventPace) {
      if (!entry->emit_pending) {
        entry->emit_pending = true;
        auto delay = entry->last_emit + kEventPace - t;
        Runtime::get().spawn(emit_later(registry, entry, delay));
      }
      return;
    }
    // Clearing the flag makes a task that is already waiting return without sending, since this
    // event includes what it would have sent.
    entry->emit_pending = false;
    entry->last_emit = t;
    copy = entry->run;
  }
  deliver(registry, copy);
}

// Runs fn with the entry's mutex held, so fn must not call other recorder methods, which would
// lock it again. When fn returns false, its edits stay in the record but no event is requested.
void RunRecorder::change(const std::function<bool(DeployRun&)>& fn, bool now) {
  auto entry = registry_->find(id_);
  if (!entry) return;  // cleared meanwhile
  {
    std::lock_guard lk(entry->mu);
    if (!fn(entry->run)) return;
  }
  emit_run(registry_, entry, now);
}

void RunRecorder::set_status(DeployStatus status, std::optional<std::string> phase) {
  change([&](DeployRun& r) {
    // A cancel request stays visible while the pipeline moves through further phases;
    // finish_deploy_run is what replaces Cancelling. The phase is stored either way, as
    // run_and_finish reads it back if the run fails.
    if (r.status != DeployStatus::Cancelling) r.status = status;
    r.failed_step = phase;
    return true;
  });
}

void RunRecorder::log(std::string line) {
  change([&](DeployRun& r) {
    // Makes room before appending: at 400 lines, 400 - 400 + 1 = 1 line is dropped from the front,
    // and the push brings the log back to 400.
    if (r.log.size() >= kLogLines) r.log.erase(r.log.begin(), r.log.begin() + (r.log.size() - kLogLines + 1));
    r.log.push_back(std::move(line));
    return true;
  });
}

void RunRecorder::set_target(std::string target, std::optional<std::string> release) {
  change([&](DeployRun& r) {
    r.target_path = std::move(target);
    r.release = std::move(release);
    return true;
  });
}

void RunRecorder::set_counters(uint32_t files_total, uint64_t bytes_total, uint32_t added, uint32_t changed,
                               uint32_t removed, uint32_t unchanged, uint32_t skipped, bool hashed) {
  change([&](DeployRun& r) {
    r.files_total = files_total;
    r.bytes_total = bytes_total;
    r.added = added;
    r.changed = changed;
    r.removed = removed;
    r.unchanged = unchanged;
    r.skipped = skipped;
    r.hashed = hashed;
    return true;
  });
}

void RunRecorder::mark_setup_ran() {
  change([](DeployRun& r) {
    r.setup_ran = true;
    return true;
  });
}

void RunRecorder::set_failed_step(std::optional<std::string> phase) {
  change([&](DeployRun& r) {
    r.failed_step = phase;
    return true;
  });
}

void RunRecorder::set_current_path(std::optional<std::string> path) {
  change([&](DeployRun& r) {
    r.current_path = path;
    return true;
  });
}

void RunRecorder::file_done() {
  change([](DeployRun& r) {
    ++r.files_done;
    return true;
  });
}

// Sets the count outright, where file_done adds one; the fast path uses it because its files
// arrive together in one archive.
void RunRecorder::files_done(uint32_t n) {
  change([&](DeployRun& r) {
    r.files_done = n;
    r.current_path.reset();
    return true;
  });
}

// Used before falling back to SFTP, so bytes already counted for the archive are not added to
// those of the second attempt.
void RunRecorder::reset_progress() {
  change([](DeployRun& r) {
    r.files_done = 0;
    r.bytes_done = 0;
    return true;
  });
}

void RunRecorder::progress(uint64_t bytes, DeployProgressWindow& window) {
  change([&](DeployRun& r) {
    r.bytes_done += bytes;
    // Always nested inside the entry's mutex, which change holds here; taking the two in the
    // opposite order elsewhere could deadlock.
    std::lock_guard wl(window.mu);
    window.bytes += bytes;
    auto now = std::chrono::steady_clock::now();
    auto elapsed = now - window.opened;
    // Until 150 ms have passed, only the totals grow; the new bytes_done goes out with the next
    // emitted change.
    if (elapsed < kRateWindow) return false;
    double rate = std::round(double(window.bytes) / std::chrono::duration<double>(elapsed).count());
    // 300000 bytes in 0.2 s give 1500000. The upper bound is 2^64 as a double, and converting a
    // value that large to uint64_t would be undefined, so it is capped.
    r.bytes_per_second = rate <= 0 ? 0 : rate >= 18446744073709551615.0 ? UINT64_MAX : uint64_t(rate);
    window.opened = now;
    window.bytes = 0;
    return true;
  });
}

std::optional<std::string> RunRecorder::failed_step() const {
  auto entry = registry_->find(id_);
  if (!entry) return std::nullopt;
  std::lock_guard lk(entry->mu);
  return entry->run.failed_step;
}

std::optional<DeployRun> RunRecorder::snapshot() const {
  auto entry = registry_->find(id_);
  if (!entry) return std::nullopt;
  std::lock_guard lk(entry->mu);
  return entry->run;
}

void finish_deploy_run(const std::shared_ptr<DeployRunRegistry>& registry, const std::string& run_id,
                       DeployStatus status, std::optional<std::string> error, std::optional<std::string> failed_step) {
  auto entry = registry->find(run_id);
  if (!entry) return;
  {
    std::lock_guard lk(entry->mu);
    auto& r = entry->run;
    // Overwrites Cancelling as well, unlike set_status.
    r.status = status;
    r.error = std::move(error);
    r.failed_step = std::move(failed_step);
    r.current_path.reset();
    r.bytes_per_second = 0;
    r.finished_at = timefmt::now_rfc3339();
  }
  emit_run(registry, entry, true);
}

namespace {

// The task wrapper: the pipeline's outcome becomes the run's final status.
Task<void> run_and_finish(std::shared_ptr<DeployRunRegistry> registry, std::shared_ptr<SshSession> session,
                          DeployRequest request, std::string run_id, std::shared_ptr<JobControl> control,
                          DeployOptions options) {
  std::optional<CoreError> failure;
  try {
    co_await run_deploy(registry, session, std::move(request), run_id, control, std::move(options));
  } catch (const CoreError& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = CoreError::invalid(e.what());
  }
  // A cancel that arrives too late to stop the pipeline still ends as Completed, because only a
  // Cancelled error leads to the Cancelled status.
  if (!failure) {
    finish_deploy_run(registry, run_id, DeployStatus::Completed, std::nullopt, std::nullopt);
  } else if (failure->kind() == ErrorKind::Cancelled) {
    finish_deploy_run(registry, run_id, DeployStatus::Cancelled, std::nullopt, std::nullopt);
  } else {
    RunRecorder rec(registry, run_id);
    // The phase is read before finish_deploy_run overwrites it, so the failed record names the
    // last phase set.
    finish_deploy_run(registry, run_id, DeployStatus::Failed, failure->message(), rec.failed_step());
  }
}

}  // namespace

DeployRun start_deploy(std::shared_ptr<DeployRunRegistry> registry, std::shared_ptr<SshSession> session,
                       DeployRequest request, DeployOptions options) {
  auto entry = std::make_shared<DeployRunEntry>();
  DeployRun& r = entry->run;
  r.id = new_uuid();
  r.session_id = session->id();
  r.label = run_label(request.local_path);
  r.local_path = request.local_path;
  r.remote_path = request.remote_path;
  r.target_path = request.remote_path;
  r.target_id = request.target_id;
  r.started_at = timefmt::now_rfc3339();
  // Must be set before the entry is registered: cancel_run uses the control without checking it.
  entry->control = JobControl::create();
  {
    // Held across both the scan and the put; otherwise two simultaneous starts could each find the
    // root free. A refusal throws before the put, leaving nothing registered.
    std::lock_guard start(starts_mutex());
    std::string root = deploy_root(request.remote_path);
    for (const auto& other : registry->all()) {
      std::lock_guard lk(other->mu);
      if (other->run.session_id == r.session_id && deploy_root(other->run.remote_path) == root &&
          is_active(other->run.status))
        throw CoreError::invalid(format("A deploy to {} is already running.", request.remote_path));
    }
    registry->put(r.id, entry);
  }
  DeployRun copy = r;
  // Emitted before the spawn, so the start is announced ahead of the pipeline's own changes.
  emit_run(registry, entry, true);
  Runtime::get().spawn(run_and_finish(registry, std::move(session), std::move(request), copy.id, entry->control,
                                      std::move(options)));
  return copy;
}

std::vector<DeployRun> list_runs(const DeployRunRegistry& registry) {
  std::vector<DeployRun> out;
  for (const auto& e : registry.all()) {
    std::lock_guard lk(e->mu);
    out.push_back(e->run);
  }
  // Times are compared as text, which relies on now_rfc3339 keeping one format and zone. Equal
  // times keep the registry's order.
  std::stable_sort(out.begin(), out.end(),
                   [](const DeployRun& a, const DeployRun& b) { return a.started_at < b.started_at; });
  return out;
}

void cancel_run(const std::shared_ptr<DeployRunRegistry>& registry, const std::string& run_id) {
  auto entry = registry->find(run_id);
  if (!entry) throw CoreError::invalid(format("Deploy {} is unknown.", run_id));
  entry->control->cancel();
  {
    std::lock_guard lk(entry->mu);
    auto& r = entry->run;
    // Depends on the declaration order of DeployStatus: a status at or past Cancelling is left
    // alone, so a repeated cancel adds no second log line.
    if (r.status < DeployStatus::Cancelling) {
      r.status = DeployStatus::Cancelling;
      if (r.log.size() >= kLogLines) r.log.erase(r.log.begin());
      r.log.push_back("Stopping — aborting the current step…");
    }
  }
  emit_run(registry, entry, true);
}

void clear_finished(DeployRunRegistry& registry) {
  registry.remove_if([](DeployRunEntry& e) {
    std::lock_guard lk(e.mu);
    // Active runs stay registered, so their recorders can still find the entry and store the
    // outcome.
    return !is_active(e.run.status);
  });
}

}  // namespace kavrin::deploy
