// Keyboard-interactive rounds that need the user: parked under an id until ssh_interactive_respond
// answers them (or 120 seconds pass).
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/event_hub.hpp"
#include "base/runtime.hpp"

namespace kavrin {

struct InteractiveRequest;

// The parked rounds by id. Each operation holds a plain mutex for one map operation, never while a
// reply runs.
class PendingPrompts {
 public:
  // Delivers the user's answers (nullopt: the user gave up) exactly once.
  using Reply = std::function<void(std::optional<std::vector<std::string>>)>;
  void park(const std::string& id, Reply reply);
  // Removes and answers the round's reply; an empty function when the id is not parked.
  Reply take(const std::string& id);
  void forget(const std::string& id);
  bool empty() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Reply> pending_;
};

// Emits "ssh://interactive" and waits for the answers; CoreError auth when the window cannot be
// asked, the user gives up, or `wait` passes.
Task<std::vector<std::string>> request_interactive_answers(AppHandle app, std::shared_ptr<PendingPrompts> prompts,
                                                           InteractiveRequest request,
                                                           std::chrono::milliseconds wait = std::chrono::seconds(120));

// ssh_interactive_respond: delivers to the parked round of `id`, if it is still there.
Task<void> respond_interactive(PendingPrompts& prompts, const std::string& id,
                               std::optional<std::vector<std::string>> answers);

}  // namespace kavrin
