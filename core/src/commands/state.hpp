// AppState: the one managed application state every command body reaches, and the session lookup.
#pragma once
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/event_hub.hpp"
#include "base/run_registry.hpp"
#include "forward/forward.hpp"
#include "ssh/interactive.hpp"
#include "terminal/local_pty.hpp"
#include "metrics/history.hpp"
#include "base/runtime.hpp"
#include "ssh/known_hosts.hpp"
#include "ssh/registry.hpp"
#include "ssh/session.hpp"
#include "transfer/manager.hpp"

namespace kavrin {

struct DeployRunEntry;   // defined with the deploy runner
struct ServiceRunEntry;  // defined with the recipe runner
using DeployRunRegistry = RunRegistry<DeployRunEntry>;
using ServiceRunRegistry = RunRegistry<ServiceRunEntry>;

// Members in declaration order; torn down in the same order, so the handle goes last.
struct AppState {
  std::shared_ptr<SessionRegistry> sessions;
  std::shared_ptr<KnownHostStore> known_hosts;
  std::shared_ptr<TransferManager> transfers;
  std::shared_ptr<DeployRunRegistry> deploys;
  std::shared_ptr<ServiceRunRegistry> services;
  std::shared_ptr<ForwardRegistry> forwards;
  std::shared_ptr<MetricsDb> metrics_db;
  std::shared_ptr<PendingPrompts> prompts;
  std::shared_ptr<LocalPtyManager> local;
  AppHandle app;
};

// Fails with session_not_found when the id is not registered.
Task<std::shared_ptr<SshSession>> lookup_session(const AppState& state, const std::string& session_id);

}  // namespace kavrin
