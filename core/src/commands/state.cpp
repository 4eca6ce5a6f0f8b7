/*
 * Passes the lookup to the session registry, whose failure reaches the caller unchanged.
 */
#include "commands/state.hpp"

namespace kavrin {

Task<std::shared_ptr<SshSession>> lookup_session(const AppState& state, const std::string& session_id) {
  co_return co_await state.sessions->lookup(session_id);
}

}  // namespace kavrin
