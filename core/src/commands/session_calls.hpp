// What the bodies of the server-side commands share: the call's session with sudo primed, and a list
// of records as one JSON array.
#pragma once

#include <memory>
#include <vector>

#include "commands/dispatch.hpp"
#include "commands/state.hpp"

namespace kavrin::commands {

// The session named by the call's sessionId, with sudo primed by its sudoPassword (when given).
Task<std::shared_ptr<SshSession>> primed_session(CallContext& c);

template <typename T>
Json list_json(const std::vector<T>& items) {
  Json out = Json::array();
  for (auto& i : items) out.push_back(i.to_json());
  return out;
}

}  // namespace kavrin::commands
