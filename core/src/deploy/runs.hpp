// The deploy run registry: every run of the application's lifetime, its record and its job control.
// Every change of a record goes through the operations here, and each pushes the whole record as
// "deploy://update" — at once for a start, a cancel and the end of a run, otherwise paced to about
// ten events a second per run, the last state always delivered.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/control.hpp"
#include "base/run_registry.hpp"
#include "deploy/records.hpp"
#include "ssh/session.hpp"

namespace kavrin {

struct DeployRunEntry {
  std::mutex mu;  // "deploy runs": the record and the pacing below
  deploy::DeployRun run;
  std::shared_ptr<JobControl> control;
  std::chrono::steady_clock::time_point last_emit{};
  bool emit_pending = false;  // a paced emit is scheduled
  std::mutex emit_mu;         // keeps the events of one run in the order of their copies
};

using DeployRunRegistry = RunRegistry<DeployRunEntry>;

}  // namespace kavrin

namespace kavrin::deploy {

inline constexpr std::chrono::milliseconds kEventPace{100};
inline constexpr std::chrono::milliseconds kRateWindow{150};
inline constexpr size_t kLogLines = 400;

// One per upload: the bytes counted since it opened, for bytesPerSecond.
struct DeployProgressWindow {
  std::mutex mu;  // "deploy progress window"
  std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
  uint64_t bytes = 0;
};

// Test switches: force the SFTP path, or make the fast path's merge fail once it has uploaded.
struct UploadHooks {
  bool no_fast_path = false;
  bool fail_merge = false;
};

// What a run needs besides its request; tests replace the clock that names releases.
struct DeployOptions {
  UploadHooks upload;
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
};

class RunRecorder {
 public:
  RunRecorder(std::shared_ptr<DeployRunRegistry> registry, std::string run_id)
      : registry_(std::move(registry)), id_(std::move(run_id)) {}
  const std::string& id() const { return id_; }

  void set_status(DeployStatus status, std::optional<std::string> phase);
  void log(std::string line);
  void set_target(std::string target, std::optional<std::string> release);
  void set_counters(uint32_t files_total, uint64_t bytes_total, uint32_t added, uint32_t changed, uint32_t removed,
                    uint32_t unchanged, uint32_t skipped, bool hashed);
  void mark_setup_ran();
  void set_failed_step(std::optional<std::string> phase);
  void set_current_path(std::optional<std::string> path);
  void file_done();
  void files_done(uint32_t n);
  void reset_progress();
  void progress(uint64_t bytes, DeployProgressWindow& window);
  std::optional<std::string> failed_step() const;
  // The record as it is now.
  std::optional<DeployRun> snapshot() const;

 private:
  // Applies `change` under the entry's lock and emits the copy, paced unless `now`.
  void change(const std::function<bool(DeployRun&)>& change, bool now = false);
  std::shared_ptr<DeployRunRegistry> registry_;
  std::string id_;
};

// Emits the entry's record now, or paced (at most one event per kEventPace, the latest record).
void emit_run(const std::shared_ptr<DeployRunRegistry>& registry, const std::shared_ptr<DeployRunEntry>& entry,
              bool now);

// deploy_start: builds and registers the run (refusing a second active run for the session and root),
// emits it, spawns the pipeline and answers the record.
DeployRun start_deploy(std::shared_ptr<DeployRunRegistry> registry, std::shared_ptr<SshSession> session,
                       DeployRequest request, DeployOptions options = {});
// Copies of every run, oldest first.
std::vector<DeployRun> list_runs(const DeployRunRegistry& registry);
// Invalid "Deploy {} is unknown." for an id not registered.
void cancel_run(const std::shared_ptr<DeployRunRegistry>& registry, const std::string& run_id);
void clear_finished(DeployRunRegistry& registry);
// The end of a run: final status, error and phase, emitted at once.
void finish_deploy_run(const std::shared_ptr<DeployRunRegistry>& registry, const std::string& run_id,
                       DeployStatus status, std::optional<std::string> error, std::optional<std::string> failed_step);

// The deploy root of a remote path: trailing "/" removed ("/" gives the empty root).
std::string deploy_root(std::string_view remote_path);

}  // namespace kavrin::deploy
