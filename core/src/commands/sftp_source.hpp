// The SFTP clients of a live session for the file commands: its shared client, and a client on a
// channel of its own for each range worker of a large copy.
#pragma once
#include <memory>
#include <string>

#include "base/runtime.hpp"
#include "sftp/client.hpp"

namespace kavrin {
struct AppState;
}

namespace kavrin::commands {

// Fails with session_not_found like lookup_session.
Task<std::shared_ptr<sftp::SftpSource>> session_source(AppState& state, const std::string& session_id);

}  // namespace kavrin::commands
