// A registry of long runs (deploys, service installs) by id. Every access locks inside; entries are
// shared, so a run goes on while a listing copies the handles.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/event_hub.hpp"

namespace kavrin {

template <typename Entry>
class RunRegistry {
 public:
  explicit RunRegistry(AppHandle app) : app_(std::move(app)) {}
  AppHandle app() const { return app_; }

  void put(const std::string& id, std::shared_ptr<Entry> entry) {
    std::lock_guard lk(mu_);
    runs_[id] = std::move(entry);
  }
  std::shared_ptr<Entry> find(const std::string& id) const {
    std::lock_guard lk(mu_);
    auto it = runs_.find(id);
    return it == runs_.end() ? nullptr : it->second;
  }
  std::vector<std::shared_ptr<Entry>> all() const {
    std::lock_guard lk(mu_);
    std::vector<std::shared_ptr<Entry>> out;
    out.reserve(runs_.size());
    for (const auto& [id, e] : runs_) out.push_back(e);
    return out;
  }
  // Drops every entry `drop` answers true for (called under the lock: keep it short); answers how many.
  template <typename Pred>
  size_t remove_if(Pred drop) {
    std::lock_guard lk(mu_);
    return std::erase_if(runs_, [&](const auto& kv) { return drop(*kv.second); });
  }

 private:
  AppHandle app_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> runs_;
};

}  // namespace kavrin
