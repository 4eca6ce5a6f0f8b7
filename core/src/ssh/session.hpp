// One live SSH connection, as the rest of the core sees it.
#pragma once
#include <string>

#include "runtime.hpp"

namespace kavrin {

class SshSession {
 public:
  virtual ~SshSession() = default;
  virtual const std::string& id() const = 0;
  // Stops the sampler, empties the sudo cache, closes terminals and SFTP, disconnects (reason 11),
  // then the jump hosts from the innermost outwards.
  virtual Task<void> close() = 0;
};

}  // namespace kavrin
