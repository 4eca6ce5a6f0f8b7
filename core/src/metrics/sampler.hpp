// The metrics sampler of a session: one task that runs the sampling script every period, emits each
// sample ("metrics://update"), stores every fifteenth in metrics.db and reports a failing server once
// ("metrics://error").
//
// The runtime cannot abort a task, so a sampler is stopped through its handle: a flag checked at
// every waiting point, and the cancel of the running tick's exec. The session keeps the handle of its
// sampler in its Sampler attachment; closing the session stops it.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/control.hpp"
#include "base/event_hub.hpp"
#include "metrics/store.hpp"
#include "ssh/session.hpp"

namespace kavrin::metrics {

// The interval as requested (null: 2000 ms), never below 500 ms.
std::chrono::milliseconds sampler_period(std::optional<uint64_t> interval_ms);
// How long one tick may take before it counts as failed: the larger of 10 s and three periods.
std::chrono::milliseconds tick_time_limit(std::chrono::milliseconds period);

class SamplerHandle;

// The sampler's time: when a tick is due, how long it has run, the rates' intervals. The steady
// clock and its timers unless a test gives a clock that moves only when it is told to.
class SamplerClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~SamplerClock() = default;
  virtual TimePoint now() const = 0;
  // Rings the handle's `wake` once `at` has come (at once when it already has).
  virtual void ring_at(std::shared_ptr<SamplerHandle> handle, TimePoint at) = 0;
};
std::shared_ptr<SamplerClock> steady_sampler_clock();

struct SamplerOptions {
  std::shared_ptr<SamplerClock> clock = steady_sampler_clock();
  std::chrono::milliseconds period{2000};
  std::chrono::milliseconds time_limit{10000};
  // With a remembered sudo password, at most one tick in this time runs the script through sudo's
  // askpass shape, so the script's own `sudo` reaches Docker; the ticks between keep its counts.
  std::chrono::milliseconds privileged_every{60000};
  // The password was refused when the sampler started: no tick tries it (each try is a failed
  // authentication on the server).
  bool sudo_refused = false;
};

inline SamplerOptions sampler_options(std::optional<uint64_t> interval_ms) {
  SamplerOptions o;
  o.period = sampler_period(interval_ms);
  o.time_limit = tick_time_limit(o.period);
  return o;
}

// What a plain tick runs: the sampling script, and when sudo does not run Docker without a password
// on this login, a `sudo` that fails at once in the shell before it (each real try would be a failed
// authentication on the server, every period). Not yet known (null): the script first asks sudo
// once whether it would (`sudo -n -l docker`, a listing, so Docker itself does not run), says the
// answer on standard error (sudo_answer) and goes on as that answer says.
std::string plain_tick_script(std::optional<bool> sudo_without_password);
// The answer of a tick that asked, from its standard error.
std::optional<bool> sudo_answer(std::string_view stderr_text);

// What a session has decided about sudo for its samplers: asked once, and again when the remembered
// password changes (by a digest of it, so the password itself is not kept twice).
struct SudoDecision {
  std::mutex mu;
  std::optional<size_t> decided_for;  // under mu: the digest of the remembered password (0: none)
  bool without_password = false;      // under mu
};

// The payloads of "metrics://update" and "metrics://error".
Json update_event(const std::string& session_id, const MetricsSample& sample);
Json error_event(const std::string& session_id, const std::string& message);

// What stops one sampler.
class SamplerHandle {
 public:
  void stop();
  bool stopped() const { return stopped_.load(); }

  // For the loop: the running tick's exec, cancelled by stop().
  void set_job(std::shared_ptr<JobControl> job);
  Notify wake;  // stop, the loop's alarms and a finished tick ring it

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::shared_ptr<JobControl> job_;  // under mu_
};

// The sampler task; returns only once stopped.
Task<void> metrics_poll_loop(AppHandle app, std::shared_ptr<SshSession> session, std::shared_ptr<MetricsDb> db,
                             SamplerOptions options, std::shared_ptr<SamplerHandle> handle,
                             std::shared_ptr<SudoDecision> sudo);

// Starts a sampler on the session and stops the one it replaces; starts and stops of one session take
// turns. CoreError session_not_found once the session has begun to close.
Task<void> start_sampler(AppHandle app, std::shared_ptr<SshSession> session, std::shared_ptr<MetricsDb> db,
                         SamplerOptions options);
// Stops the session's sampler, if it has one.
Task<void> stop_sampler(SshSession& session);

}  // namespace kavrin::metrics
