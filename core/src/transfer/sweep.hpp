// Upload siblings a dropped connection or a crash left on a server (".<name>.kavrin-part", hidden):
// when their job ends (completed, cancelled, failed, cleared) the job's record names the ones its
// uploads began and never ended. They are kept beside transfers.json with the job's server, one list
// a job, and removed over a connection to that server: at once when one is up, else the next one.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"

namespace kavrin {

class SshSession;
struct SessionInfo;

// Which server a job's files are on, as the job keeps it.
struct ServerKey {
  std::optional<std::string> profile_id;
  std::optional<std::string> host;
  std::optional<uint16_t> port;
  std::optional<std::string> username;
};

// Whether a session is on that server: the same profile, or the same host, port and user name (a
// key without its port is matched by its profile only: another port may be another server).
bool same_server(const ServerKey& key, const SessionInfo& info);

// Keeps the list for the job (a blocking write; nothing for an empty list).
void keep_siblings_for_sweep(const std::filesystem::path& transfers_file, const std::string& job_id,
                             const ServerKey& server, const std::vector<std::string>& siblings);

// Removes over `session` the kept siblings of its server that are still regular files; those inside
// `busy` (the destinations of unfinished uploads, whose next attempt takes them over) wait for a
// later sweep. A list is dropped once each of its siblings is gone; a connection lost on the way
// keeps the rest. Two sweeps never take the same list.
Task<void> sweep_siblings(std::filesystem::path transfers_file, std::shared_ptr<SshSession> session,
                          std::vector<std::string> busy);

}  // namespace kavrin
