// Local ("this computer") sessions and their terminals.
#pragma once
#include <map>
#include <memory>
#include <string>

#include "runtime.hpp"

namespace kavrin {

struct LocalSession;  // defined with the local terminals

class LocalPtyManager {
 public:
  AsyncMutex& lock() { return lock_; }
  std::map<std::string, std::shared_ptr<LocalSession>>& sessions() { return sessions_; }  // under lock()

  // Kills every terminal's child (SIGHUP, then SIGKILL after five checks 50 ms apart) and empties the map.
  Task<void> close_all();

 private:
  AsyncMutex lock_;
  std::map<std::string, std::shared_ptr<LocalSession>> sessions_;
};

}  // namespace kavrin
