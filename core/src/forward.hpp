// Port-forward tunnels: the registry of open tunnels.
#pragma once
#include <map>
#include <memory>
#include <string>

#include "app.hpp"
#include "runtime.hpp"

namespace kavrin {

struct TunnelEntry;  // defined with the tunnel runner

class ForwardRegistry {
 public:
  explicit ForwardRegistry(AppHandle app) : app_(std::move(app)) {}
  AppHandle app() const { return app_; }
  AsyncRwLock& lock() { return lock_; }
  std::map<std::string, std::shared_ptr<TunnelEntry>>& tunnels() { return tunnels_; }  // under lock()

 private:
  AppHandle app_;
  AsyncRwLock lock_;
  std::map<std::string, std::shared_ptr<TunnelEntry>> tunnels_;
};

// Stops every tunnel of the session; each sends its last "forward://update" with status closed.
Task<void> close_session_forwards(std::shared_ptr<ForwardRegistry> registry, std::string session_id);

}  // namespace kavrin
