// OpenSSH client configuration (~/.ssh/config) as import candidates: one host per concrete Host
// pattern, with its address, port, user, key, jump host and forwards. Match and Include are not
// followed.
#pragma once
#include <optional>
#include <string>

#include "import/record.hpp"

namespace kavrin::imports {

// Reads and parses one file (source "ssh_config").
SessionImport parse_ssh_config(const std::string& path);

// The given file, or ~/.ssh/config with the home folder of posix::home_dir(); io "could not
// resolve the home directory" when there is none.
SessionImport ssh_config_import(const std::optional<std::string>& path);

}  // namespace kavrin::imports
