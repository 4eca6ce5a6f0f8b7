/*
 * Holds one process-wide starter in an atomic pointer, so install and hand_over may run on
 * different threads; a later install replaces the earlier starter.
 */
#include "files/drag_out.hpp"

#include <atomic>

#include "base/error.hpp"

namespace kavrin::drag_out {

namespace {
std::atomic<Starter> installed{nullptr};
}

void install(Starter starter) { installed.store(starter); }

void hand_over(void* window, const std::vector<std::string>& paths) {
  if (paths.empty()) throw CoreError::invalid("No files to drag.");
  // Loaded once, so the null test and the call use the same pointer.
  Starter start = installed.load();
  if (!start) throw CoreError::io("this build has no window shell to start a drag from");
  start(window, paths);
}

}  // namespace kavrin::drag_out
