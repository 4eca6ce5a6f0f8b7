// Service runs: the install or uninstall steps of a recipe, one after another over SSH, each step's
// output streamed into the run's log, every change pushed as "services://update" with the whole
// record (at most about ten a second for log lines; status and step changes go at once).
//
// Steps call sudo themselves, so each runs in sudo_script's shape: with a remembered password their
// sudo asks through a helper instead of a terminal. A cancel ends the remote step before the run
// reports cancelled: each exec runs in a process group and session of its own (sshd starts every
// exec channel's shell with setsid), the step's first line names that shell, and the cancel signals
// that group and its descendants (TERM, then KILL after five seconds), as root through sudo_exec when
// it can (apt under sudo) and as the login user otherwise, then waits for the step's channel to end.
#pragma once
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/control.hpp"
#include "base/json.hpp"
#include "base/run_registry.hpp"
#include "ssh/session.hpp"
#include "services/recipe.hpp"

namespace kavrin {

enum class ServiceAction { Install, Uninstall };
enum class ServiceRunStatus { Preparing, Running, Completed, Failed, Cancelled };

struct ServiceRun {
  std::string id, session_id, recipe_id, recipe_name;
  ServiceAction action = ServiceAction::Install;
  ServiceRunStatus status = ServiceRunStatus::Preparing;
  uint32_t step_index = 0, step_total = 0;
  std::optional<std::string> current_step;
  std::deque<std::string> log;
  std::optional<std::string> error;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::chrono::system_clock::time_point started{};  // orders the listing; not sent
  bool finished() const;
  Json to_json() const;
};

inline constexpr size_t kServiceRunLogLines = 500;
inline constexpr std::chrono::milliseconds kServiceRunEventPace{100};

struct ServiceRunEntry {
  ServiceRun run;
  std::shared_ptr<JobControl> control;
  // Event pacing, under the "service runs" lock.
  std::chrono::steady_clock::time_point last_event{};
  bool unsent = false;           // a change not yet sent
  bool flush_scheduled = false;  // a timer will send it
};

using ServiceRunRegistry = RunRegistry<ServiceRunEntry>;  // as AppState names it

}  // namespace kavrin

namespace kavrin::recipes {

// Creates, registers and launches a run; CoreError invalid for an unknown recipe, an empty step list
// or an unfinished run of the same recipe on the same session.
ServiceRun start_service_run(std::shared_ptr<ServiceRunRegistry> registry, std::shared_ptr<SshSession> session,
                             const std::string& recipe_id, ServiceAction action,
                             std::optional<std::string> sudo_password);

// Every run, oldest first.
std::vector<ServiceRun> list_runs(const ServiceRunRegistry& registry);
// CoreError invalid "Service run {} is unknown." for an id never registered.
void cancel_run(const ServiceRunRegistry& registry, const std::string& run_id);
void clear_finished(ServiceRunRegistry& registry);

// The shell text that ends every process of the exec whose shell is `pid` (its process group and
// session, and their descendants): TERM, then KILL for what is left after five seconds.
std::string stop_processes_script(uint64_t pid);

}  // namespace kavrin::recipes
