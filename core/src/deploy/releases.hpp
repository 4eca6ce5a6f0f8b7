// The release folders of a deploy root, and rollback: pointing `current` at an earlier release.
#pragma once
#include <string>
#include <vector>

#include "deploy/records.hpp"
#include "ssh/session.hpp"

namespace kavrin::deploy {

// Newest first, by name; each release's time read from its name.
Task<std::vector<DeployRelease>> list_releases(SshSession& session, std::string remote_path);
Task<void> rollback(SshSession& session, std::string remote_path, std::string release);

// Parts, for the tests.
std::string releases_command(const std::string& root);
std::vector<DeployRelease> parse_releases(std::string_view stdout_text, const std::string& root);
// RFC 3339 of a release name's time ("20250102T030405Z" or with a "-{n}" suffix); nullopt otherwise.
std::optional<std::string> release_time(std::string_view name);

}  // namespace kavrin::deploy
