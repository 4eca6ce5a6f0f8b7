// The live sessions by id: every lookup, insertion and removal locks inside.
#pragma once
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "ssh/session.hpp"

namespace kavrin {

class SessionRegistry {
 public:
  // Moves every entry out under the write lock and leaves the registry empty.
  Task<std::vector<std::shared_ptr<SshSession>>> take_all();
  Task<std::shared_ptr<SshSession>> find(const std::string& id);
  // Fails with session_not_found when the id is not registered.
  Task<std::shared_ptr<SshSession>> lookup(const std::string& id);
  Task<bool> contains(const std::string& id);
  // Refuses (answers false) when the id is taken: the registry never holds two sessions under one id.
  Task<bool> insert(std::shared_ptr<SshSession> session);
  // The session that was registered under the id, or null.
  Task<std::shared_ptr<SshSession>> remove(const std::string& id);
  Task<std::vector<std::shared_ptr<SshSession>>> handles();

  // Held by whoever removes a session, from before the removal until the session is closed and
  // announced: the shutdown waits for every close under way (closes_done), so nothing of a session
  // runs on once the application's state is torn down.
  std::shared_ptr<void> closing();
  // Waits until no close is under way, or `limit` has passed.
  Task<void> closes_done(std::chrono::milliseconds limit);

 private:
  AsyncRwLock lock_;
  std::map<std::string, std::shared_ptr<SshSession>> map_;
  std::shared_ptr<std::atomic<int>> closing_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace kavrin
