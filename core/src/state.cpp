/*
 * Finds and drains registered sessions under a reader-writer lock, handing out shared pointers so
 * a found session outlives its removal from the map.
 */
#include "state.hpp"

#include "error.hpp"

namespace kavrin {

Task<std::vector<std::shared_ptr<SshSession>>> SessionRegistry::take_all() {
  std::vector<std::shared_ptr<SshSession>> out;
  auto guard = co_await lock_.write();
  out.reserve(map_.size());
  for (auto& [id, s] : map_) out.push_back(std::move(s));
  // The moves left null pointers under their ids; clearing before the write lock goes keeps
  // readers from seeing them.
  map_.clear();
  co_return out;
}

Task<std::shared_ptr<SshSession>> SessionRegistry::find(const std::string& id) {
  auto guard = co_await lock_.read();
  auto it = map_.find(id);
  co_return it == map_.end() ? nullptr : it->second;
}

Task<std::shared_ptr<SshSession>> lookup_session(const AppState& state, const std::string& session_id) {
  auto s = co_await state.sessions->find(session_id);
  if (!s) throw CoreError::session_not_found(session_id);
  co_return s;
}

}  // namespace kavrin
