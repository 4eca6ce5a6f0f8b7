#include "local_pty.hpp"

namespace kavrin {

Task<void> LocalPtyManager::close_all() {
  // Local terminals are not part of this build yet, so there is no child to kill.
  auto guard = co_await lock_.lock();
  sessions_.clear();
}

}  // namespace kavrin
