// The time limit of the interface call a task runs for, so a step started deep inside a command can
// find it without every function on the way passing it down.
//
// A bounded call's body runs on an executor of its own (a strand made for the call); the call is
// registered under that executor while it runs, and `current_call()` finds it from any coroutine of
// the body by asking for the executor it runs on. Tasks the body spawns onto the runtime (runs,
// samplers) run on the runtime's executor and so are bounded by nothing.
#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "base/control.hpp"
#include "base/runtime.hpp"

namespace kavrin {

struct CallBound {
  std::string command;                              // the command's name, for the failure text
  std::chrono::seconds limit{0};
  std::chrono::steady_clock::time_point deadline{};
  std::shared_ptr<JobControl> control = JobControl::create();  // cancelled when the interface goes away
};

// Registers `bound` under a fresh strand of the runtime's workers for as long as the scope lives.
class CallScope {
 public:
  explicit CallScope(std::shared_ptr<CallBound> bound);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  const asio::strand<asio::io_context::executor_type>& executor() const { return strand_; }

 private:
  std::shared_ptr<CallBound> bound_;
  asio::strand<asio::io_context::executor_type> strand_;
};

// The bound of the call the current coroutine runs for, or null outside a bounded call.
Task<std::shared_ptr<CallBound>> current_call();

// Cancels every bounded call under way (the window went away); answers how many there were.
size_t cancel_all_calls();
// Whether any bounded call is still registered.
bool calls_in_flight();

// "{what} did not finish within {N} s.": the one wording of a reached limit, shared
// by the step runner and the command frame.
std::string limit_text(const std::string& what, std::chrono::seconds limit);

}  // namespace kavrin
