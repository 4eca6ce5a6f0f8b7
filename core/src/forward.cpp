#include "forward.hpp"

namespace kavrin {

Task<void> close_session_forwards(std::shared_ptr<ForwardRegistry> registry, std::string session_id) {
  // No tunnel kind exists in this build yet, so the registry stays empty; the lock is still taken so
  // callers see the same ordering they will once tunnels land.
  auto guard = co_await registry->lock().write();
  (void)session_id;
}

}  // namespace kavrin
