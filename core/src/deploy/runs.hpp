// The registry of deploy runs.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app.hpp"
#include "control.hpp"

namespace kavrin {

struct DeployRunEntry;  // defined with the deploy runner

class DeployRunRegistry {
 public:
  explicit DeployRunRegistry(AppHandle app) : app_(std::move(app)) {}
  AppHandle app() const { return app_; }
  std::mutex& lock() { return mu_; }  // "deploy runs"
  std::map<std::string, std::shared_ptr<DeployRunEntry>>& runs() { return runs_; }

 private:
  AppHandle app_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<DeployRunEntry>> runs_;
};

}  // namespace kavrin
