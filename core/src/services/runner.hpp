// The registry of service install and uninstall runs.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app.hpp"
#include "control.hpp"

namespace kavrin {

struct ServiceRunEntry;  // defined with the recipe runner

class ServiceRunRegistry {
 public:
  explicit ServiceRunRegistry(AppHandle app) : app_(std::move(app)) {}
  AppHandle app() const { return app_; }
  std::mutex& lock() { return mu_; }  // "service runs"
  std::map<std::string, std::shared_ptr<ServiceRunEntry>>& runs() { return runs_; }

 private:
  AppHandle app_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<ServiceRunEntry>> runs_;
};

}  // namespace kavrin
