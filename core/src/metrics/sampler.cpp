/*
 * Polls a server's metrics for as long as its session wants them. start_sampler spawns
 * metrics_poll_loop, which waits for each due time, spawns run_tick to execute the script, and
 * parses, stores and emits what comes back through a shared TickResult. Stops, alarms and finished
 * ticks all ring the same Notify in the SamplerHandle, so a woken waiter must check again what
 * happened. The baseline and the kept Docker counts belong to one loop, while the sudo decision
 * lives in the session's SamplerSlot and passes from one sampler to the next.
 */
#include "metrics/sampler.hpp"

#include <asio/experimental/as_tuple.hpp>

#include "base/error.hpp"
#include "base/log.hpp"
#include "metrics/sample.hpp"
#include "remote/sudo.hpp"
#include "util/format.hpp"
#include "util/split.hpp"

namespace kavrin::metrics {

namespace {
constexpr std::string_view kTarget = "kavrin_lib::metrics";
using SteadyClock = std::chrono::steady_clock;
// Takes the handle by value so that it still exists when the alarm fires, even if its loop has
// ended. as_tuple hands a timer error back as a value instead of throwing, so the ring happens
// either way.
Task<void> ring_at(std::shared_ptr<SamplerHandle> handle, SteadyClock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(at);
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  handle->wake.notify_waiters();
}

class SteadySamplerClock final : public SamplerClock {
 public:
  TimePoint now() const override { return SteadyClock::now(); }
  void ring_at(std::shared_ptr<SamplerHandle> handle, TimePoint at) override {
    // Qualified because the member function hides the free coroutine of the same name.
    Runtime::get().spawn(metrics::ring_at(std::move(handle), at));
  }
};

}  // namespace

// One instance serves all callers; it has no state of its own, so sharing it is harmless.
std::shared_ptr<SamplerClock> steady_sampler_clock() {
  static const auto clock = std::make_shared<SteadySamplerClock>();
  return clock;
}

std::chrono::milliseconds sampler_period(std::optional<uint64_t> interval_ms) {
  uint64_t ms = interval_ms.value_or(2000);
  // Far beyond any real interval, but kept inside the clock's range.
  constexpr uint64_t kMaxMs = 1000ull * 60 * 60 * 24 * 365;
  // Clamped while still a plain integer, which leaves room for the later multiplication by three:
  // 100 becomes 500, and 5000 stays as it is.
  return std::chrono::milliseconds(std::clamp<uint64_t>(ms, 500, kMaxMs));
}

std::chrono::milliseconds tick_time_limit(std::chrono::milliseconds period) {
  // A 2 s period gives 10 s, a 5 s period 15 s.
  return std::max<std::chrono::milliseconds>(std::chrono::seconds(10), period * 3);
}

namespace {
// A shell function takes precedence over the command of the same name, so the script's own sudo
// call fails without starting sudo.
constexpr std::string_view kSudoStub = "sudo() { return 1; }\n";
// sudo_answer compares whole lines with these, so the script must print them exactly.
constexpr std::string_view kAnswerYes = "kavrin-sudo yes", kAnswerNo = "kavrin-sudo no";
}  // namespace

std::string plain_tick_script(std::optional<bool> sudo_without_password) {
  std::string script(kSamplingScript);
  // A function defined in the else branch holds for the rest of the shell, so one script can both
  // ask and act on the answer. The answer goes to standard error to keep standard output purely
  // for parse_sample.
  if (!sudo_without_password)
    return format("if sudo -n -l docker >/dev/null 2>&1; then echo '{}' >&2; else {}echo '{}' >&2; fi{}", kAnswerYes,
                  kSudoStub, kAnswerNo, script);
  if (*sudo_without_password) return script;
  return std::string(kSudoStub) + script;
}

std::optional<bool> sudo_answer(std::string_view err) {
  // Other lines on standard error are passed over. With neither answer present the result is null,
  // nothing is recorded, and the next plain tick asks again.
  for (auto line : split_lines(err)) {
    if (line == kAnswerYes) return true;
    if (line == kAnswerNo) return false;
  }
  return std::nullopt;
}

Json update_event(const std::string& session_id, const MetricsSample& sample) {
  Json j = Json::object();
  j["sessionId"] = session_id;
  j["sample"] = sample.to_json();
  return j;
}

Json error_event(const std::string& session_id, const std::string& message) {
  Json j = Json::object();
  j["sessionId"] = session_id;
  j["message"] = message;
  return j;
}

void SamplerHandle::stop() {
  // The flag is set before the job is read, while set_job stores the job before it reads the flag.
  // Whichever runs first, one of the two sees the other's write and cancels the exec; swapping
  // either order would open a gap.
  stopped_.store(true);
  std::shared_ptr<JobControl> job;
  {
    std::lock_guard lk(mu_);
    job = job_;
  }
  if (job) job->cancel();
  wake.notify_waiters();
}

void SamplerHandle::set_job(std::shared_ptr<JobControl> job) {
  std::lock_guard lk(mu_);
  job_ = std::move(job);
  // A stop between the loop's last check and here still reaches the exec.
  if (job_ && stopped()) job_->cancel();
}

namespace {

// One tick's exec, run as a task of its own so the loop can give up on it at the time limit.
struct TickResult {
  // Guards the fields below. They are filled together with done, so once finished() is true the
  // output and error are complete. The struct is shared, so a tick the loop has given up on can
  // still write its result.
  std::mutex mu;
  bool done = false;
  std::optional<ExecOutput> output;
  std::optional<CoreError> error;

  bool finished() {
    std::lock_guard lk(mu);
    return done;
  }
};

// The digest the session's decision was made for: of the remembered password, 0 for none.
Task<size_t> password_digest(SshSession& session) {
  auto pw = co_await sudo_password(session);
  // Setting the lowest bit keeps the digest of a real password from being 0, the value that stands
  // for no password.
  co_return pw ? std::hash<std::string>{}(*pw) | 1 : 0;
}

Task<void> run_tick(std::shared_ptr<SshSession> session, bool privileged, std::shared_ptr<JobControl> job,
                    std::shared_ptr<TickResult> result, std::shared_ptr<SamplerHandle> handle,
                    std::shared_ptr<SudoDecision> sudo) {
  std::optional<ExecOutput> out;
  std::optional<CoreError> error;
  try {
    std::function<void(std::string)> no_sink;  // gcc12-coro: a named argument
    if (privileged) {
      std::string script(kSamplingScript);
      out = co_await sudo_script(*session, std::move(script), job, std::move(no_sink));
    } else {
      // Decided on the first tick of a session, and again when the remembered password has changed.
      size_t digest = co_await password_digest(*session);
      std::optional<bool> known;
      {
        std::lock_guard lk(sudo->mu);
        // A digest that differs means the decision was made for another password; known then stays
        // null and the script asks again.
        if (sudo->decided_for == digest) known = sudo->without_password;
      }
      std::string script = plain_tick_script(known);
      out = co_await session->exec(std::move(script), job);
      // Only a script that was sent without a known decision prints an answer.
      auto answer = known ? std::nullopt : sudo_answer(out->stderr_text);
      if (answer) {
        std::lock_guard lk(sudo->mu);
        // Stores the digest read before the exec, so a password changed in the meantime does not
        // match and leads to a new question.
        sudo->decided_for = digest;
        sudo->without_password = *answer;
      }
    }
  } catch (const CoreError& e) {
    // Errors are kept as values because the loop learns of them only through result; an exception
    // leaving here would skip done and look like a timeout.
    error = e;
  } catch (const std::exception& e) {
    error = CoreError::invalid(e.what());
  }
  {
    std::lock_guard lk(result->mu);
    result->output = std::move(out);
    result->error = std::move(error);
    result->done = true;
  }
  // Rung only after done is set, or the loop could wake, find the tick unfinished and go back to
  // waiting.
  handle->wake.notify_waiters();
}

// Waits until `until` passes, the handle is stopped or (when given) the tick has finished.
Task<void> wait_until(SamplerClock& clock, std::shared_ptr<SamplerHandle> handle, SteadyClock::time_point until,
                      TickResult* tick) {
  bool alarm = false;
  for (;;) {
    // The ticket is taken before the conditions are checked, so that a ring between the check and
    // the wait is not missed.
    auto ticket = handle->wake.ticket();
    if (handle->stopped() || clock.now() >= until || (tick && tick->finished())) co_return;
    // One alarm is enough for the whole call; being woken for another reason does not use it up.
    if (!alarm) {
      clock.ring_at(handle, until);
      alarm = true;
    }
    co_await handle->wake.wait(ticket);
  }
}

CoreError timed_out(std::chrono::milliseconds limit) {
  double secs = std::chrono::duration<double>(limit).count();
  return CoreError::invalid(format("The server did not answer the metrics script within {} s.", secs));
}

// An event that cannot be delivered is logged and dropped, so it does not end the poll loop.
void emit(const AppHandle& app, std::string_view name, const Json& payload) {
  try {
    app->emit(name, payload);
  } catch (const std::exception& e) {
    log::debug(kTarget, format("metrics event {} not sent: {}", name, e.what()));
  }
}

}  // namespace

Task<void> metrics_poll_loop(AppHandle app, std::shared_ptr<SshSession> session, std::shared_ptr<MetricsDb> db,
                             SamplerOptions o, std::shared_ptr<SamplerHandle> handle,
                             std::shared_ptr<SudoDecision> sudo) {
  const std::string session_id = session->id();
  const std::optional<std::string> profile_id = session->info().profile_id;
  SampleBaseline baseline;
  uint64_t good_samples = 0;
  uint32_t failure_streak = 0;
  bool error_sent = false;
  // Empty at the start, so the first tick may already be a privileged one.
  std::optional<SteadyClock::time_point> last_privileged;
  // Docker counts of the last privileged tick, for the plain ticks between.
  std::optional<DockerMetrics> kept_docker;
  SteadyClock::time_point kept_at{};
  // A tick that ran over its limit and whose exec has not ended yet: no second channel meanwhile.
  std::shared_ptr<TickResult> overrun;

  SamplerClock& clock = *o.clock;
  // The first tick is due at once rather than after one period.
  auto due = clock.now();
  while (!handle->stopped()) {
    co_await wait_until(clock, handle, due, nullptr);
    if (handle->stopped()) break;
    auto started = clock.now();

    std::optional<ExecOutput> out;
    std::optional<CoreError> failure;
    bool privileged = false;
    // While the old exec is still running, this round counts as another failure and starts
    // nothing.
    if (overrun && !overrun->finished()) {
      failure = timed_out(o.time_limit);
    } else {
      overrun.reset();
      // The password is looked up only when a privileged tick is due. With a 2 s period and the 60
      // s default, that is about one tick in thirty.
      if (!o.sudo_refused && (!last_privileged || started - *last_privileged >= o.privileged_every)) {
        bool has_password = co_await has_sudo_password(*session);
        privileged = has_password;
      }
      // Counted from the start of the tick whether or not it succeeds, so a password that fails is
      // not tried again before the interval is over.
      if (privileged) last_privileged = started;
      auto job = JobControl::create();
      // Registered before the tick is spawned, so a stop can reach the exec from its first moment.
      handle->set_job(job);
      auto tick = std::make_shared<TickResult>();
      Runtime::get().spawn(run_tick(session, privileged, job, tick, handle, sudo));
      co_await wait_until(clock, handle, started + o.time_limit, tick.get());
      handle->set_job(nullptr);
      if (handle->stopped()) {
        // The handle's job was cleared just above, so a stop arriving after that found nothing to
        // cancel; it is done here instead.
        job->cancel();
        break;
      }
      // The wait also ends at the time limit, so the result has to be checked again. A tick that
      // finished right at the limit still counts.
      if (tick->finished()) {
        std::lock_guard lk(tick->mu);
        out = std::move(tick->output);
        failure = std::move(tick->error);
      } else {
        job->cancel();
        // Cancelling does not mean the exec has ended. Its result is kept to learn when it has;
        // whatever it delivers late is thrown away.
        overrun = tick;
        failure = timed_out(o.time_limit);
      }
    }

    if (out) {
      // The clock is read after the exec has returned, close to when the counters were read, so
      // the rates do not rest on the planned schedule.
      auto sample = parse_sample(out->stdout_text, baseline, clock.now());
      {
        auto g = co_await session->environment.lock().read();
        sample.cpu.cores = session->environment.value().cpu_cores;
      }
      auto now = clock.now();
      if (privileged) {
        // Also taken over when null, so counts vanish once a privileged tick no longer finds
        // Docker.
        kept_docker = sample.docker;
        kept_at = now;
      } else if (!sample.docker && kept_docker && now - kept_at <= o.privileged_every + o.period) {
        sample.docker = kept_docker;
      }
      failure_streak = 0;
      error_sent = false;
      ++good_samples;
      // At the default 2 s period a sample is stored every 30 s, and the prune below runs about
      // once an hour. Failed ticks do not count towards either.
      if (good_samples % 15 == 0) {
        try {
          store_sample(*db, session_id, profile_id, sample);
        } catch (const CoreError& e) {
          log::debug(kTarget, format("metrics sample of {} not stored: {}", session_id, e.message()));
        }
      }
      if (good_samples % 1800 == 0) {
        try {
          prune_samples(*db);
        } catch (const CoreError& e) {
          log::debug(kTarget, format("metrics.db prune failed: {}", e.message()));
        }
      }
      // A stop may have come while the sample was parsed or stored; no event is sent after it has
      // been seen.
      if (handle->stopped()) break;
      emit(app, "metrics://update", update_event(session_id, sample));
    } else {
      if (handle->stopped()) break;
      std::string message = failure ? failure->message() : std::string("no output");
      ++failure_streak;
      log::debug(kTarget, format("metrics poll failed for {}: {}", session_id, message));
      // Reported at the third failure in a row and then not again until a good tick has reset both
      // the streak and the flag.
      if (failure_streak >= 3 && !error_sent) {
        error_sent = true;
        emit(app, "metrics://error", error_event(session_id, message));
      }
    }

    // The next tick on the schedule counted from the start; ticks missed while this one ran are
    // skipped rather than fired back to back.
    due += o.period;
    auto now = clock.now();
    // With a period of 2000 ms, due at 2000 and now at 7000, the division gives 2, plus 1 makes 3
    // periods, and the next tick is at 8000. The plus one keeps due later than now, even when the
    // two are equal.
    if (due <= now) due += o.period * ((now - due) / o.period + 1);
  }
}

namespace {

// The session's slot for its sampler.
class SamplerSlot final : public SessionAttachment {
 public:
  AsyncMutex lock;  // starts and stops of one session take turns
  std::shared_ptr<SamplerHandle> running;  // under lock
  bool closed = false;                     // under lock
  // Outlives a restart of the sampler: the question is asked once a session.
  const std::shared_ptr<SudoDecision> sudo = std::make_shared<SudoDecision>();

  Task<void> close() override {
    auto g = co_await lock.lock();
    // Set under the lock, so a start_sampler that gets the lock afterwards sees it and cannot
    // leave a sampler running on a closing session.
    closed = true;
    if (running) running->stop();
    running.reset();
  }
};

std::shared_ptr<SessionAttachment> new_slot() { return std::make_shared<SamplerSlot>(); }

// Start and stop look up the same key, and the casts to SamplerSlot rely on new_slot being what
// fills it.
const AttachmentKey kSlotKey{AttachmentKind::Sampler, {}};

}  // namespace

Task<void> start_sampler(AppHandle app, std::shared_ptr<SshSession> session, std::shared_ptr<MetricsDb> db,
                         SamplerOptions options) {
  auto key = kSlotKey;  // gcc12-coro: a named argument
  auto found = co_await session->attachments().find_or_attach(std::move(key), &new_slot);
  auto slot = std::static_pointer_cast<SamplerSlot>(found);
  auto handle = std::make_shared<SamplerHandle>();
  // The loop is spawned before the slot's lock is taken, so every way out below must either store
  // the handle in the slot or stop it; otherwise nothing could end the loop.
  Runtime::get().spawn(metrics_poll_loop(std::move(app), session, std::move(db), options, handle, slot->sudo));
  auto g = co_await slot->lock.lock();
  if (slot->closed) {
    handle->stop();
    throw CoreError::session_not_found(session->id());
  }
  // The new sampler is already running when the old one is told to stop, so the two may overlap
  // for a moment.
  auto old = std::exchange(slot->running, handle);
  if (old) old->stop();
}

Task<void> stop_sampler(SshSession& session) {
  auto key = kSlotKey;  // gcc12-coro: a named argument
  // Uses find rather than find_or_attach, so stopping a session that never had a sampler does not
  // create a slot.
  auto found = co_await session.attachments().find(std::move(key));
  if (!found) co_return;
  auto slot = std::static_pointer_cast<SamplerSlot>(found);
  auto g = co_await slot->lock.lock();
  if (slot->running) slot->running->stop();
  // The slot stays attached and open, so a later start_sampler can reuse it together with its sudo
  // decision.
  slot->running.reset();
}

}  // namespace kavrin::metrics
