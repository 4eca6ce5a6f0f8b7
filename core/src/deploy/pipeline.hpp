// One deploy run: prepare the target folder, run the setup and pre-deploy commands, compare, upload
// and remove stale files, run the post-deploy commands, switch `current` of a release deploy,
// restart the bound units and prune old releases. Every step reports through the run's record.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/control.hpp"
#include "deploy/records.hpp"
#include "deploy/runs.hpp"
#include "deploy/upload.hpp"
#include "ssh/session.hpp"

namespace kavrin::deploy {

Task<void> run_deploy(std::shared_ptr<DeployRunRegistry> registry, std::shared_ptr<SshSession> session,
                      DeployRequest request, std::string run_id, std::shared_ptr<JobControl> control,
                      DeployOptions options);

// ---- parts, for the tests and the release commands -------------------------------------------------

// Trimmed entries; empty ones and comments ("#…") dropped.
std::vector<std::string> filter_commands(const std::vector<std::string>& list);
// The post-deploy list: postCommands, or the lines of the older postCommand when that is empty;
// once-only commands first when runSetup.
std::vector<std::string> post_list(const DeployRequest& r);
struct UnitToRestart {
  std::string unit;
  bool user = false;
};
std::vector<UnitToRestart> restart_list(const DeployRequest& r);

// Release folder names: "%Y%m%dT%H%M%SZ", with "-{n}" when two runs started in the same second.
bool is_release_name(std::string_view name);
std::string prune_command(const std::string& root, uint32_t keep);
// Points `current` at the target through the pending link, atomically.
std::string switch_command(const std::string& root, const std::string& target);
// An unfinished release folder ("<root>/releases/.<name>.partial") and the path it is published at.
std::string release_path_of(const std::string& partial);
// Gives the complete release its name, then makes it current.
// Gives an unfinished release folder its release name ("true" when it already has it).
std::string name_command(const std::string& partial);
std::string publish_command(const std::string& root, const std::string& partial);
// "cd {target} && {command}".
std::string hook_command(const std::string& target, const std::string& command);

}  // namespace kavrin::deploy
