// Pending keyboard-interactive prompts: prompt id to the one-shot reply that carries the answers.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime.hpp"

namespace kavrin {

class PendingPrompts {
 public:
  // Delivers the user's answers (nullopt: the user gave up) exactly once.
  using Reply = std::function<void(std::optional<std::vector<std::string>>)>;
  AsyncMutex& lock() { return lock_; }
  std::map<std::string, Reply>& pending() { return pending_; }  // under lock()

 private:
  AsyncMutex lock_;
  std::map<std::string, Reply> pending_;
};

}  // namespace kavrin
