// The records deploys exchange with the interface: the request, its unit bindings, the run record and
// its statuses, a release folder, and the comparison's and the local preview's answers.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace kavrin::deploy {

// Plain value types that carry a deploy from request to answer. A request arrives through
// from_json with its bindings, a run record holds progress while its status moves on, and the diff
// and preview types return results through to_json. They own their strings and lists and hold no
// locks, so code that shares one between threads must guard it. The member defaults matter:
// decoding keeps or repeats them for absent keys.
struct DeployUnitBinding {
  std::string unit;
  std::optional<std::string> scope;
  bool restart = true;
  static DeployUnitBinding from_json(const Json& v);
};

// Just the two paths are required; the rest has a default that leaves optional work off.
struct DeployRequest {
  std::string local_path;
  std::string remote_path;
  std::vector<std::string> excludes;
  bool releases = false;
  uint32_t keep_releases = 5;
  bool delete_removed = false;
  std::optional<std::string> post_command;
  std::vector<std::string> post_commands;
  std::vector<std::string> setup_commands;
  std::vector<std::string> pre_commands;
  std::vector<std::string> post_once_commands;
  bool run_setup = false;
  std::optional<std::string> systemd_unit;
  std::optional<std::string> systemd_scope;
  bool restart_unit = false;
  std::vector<DeployUnitBinding> systemd_units;
  // DeployRun has no field for this, so the password is not a part of the run's JSON.
  std::optional<std::string> sudo_password;
  std::optional<std::string> target_id;
  bool list_removed = false;
  // Unknown keys are ignored; a missing required key or a wrong type is a DecodeError.
  static DeployRequest from_json(const Json& v);
};

// The order carries meaning: is_active compares values, so a new working status must stay below
// Completed and a new final one must not.
enum class DeployStatus : uint8_t {
  Preparing = 0,
  Scanning = 1,
  Setup = 2,
  Uploading = 3,
  Hook = 4,
  Restarting = 5,
  Publishing = 6,
  Cancelling = 7,
  Completed = 8,
  Failed = 9,
  Cancelled = 10,
};
std::string_view status_text(DeployStatus s);
// Cancelling (7) is still active, since 7 < 8; Completed, Failed and Cancelled are not.
inline bool is_active(DeployStatus s) { return s < DeployStatus::Completed; }

// The optional members are those that may have no value, and they become null in the JSON.
struct DeployRun {
  std::string id;
  std::string session_id;
  std::string label;
  std::string local_path;
  std::string remote_path;
  std::string target_path;
  std::optional<std::string> release;
  // A fresh record counts as active from the moment it is created.
  DeployStatus status = DeployStatus::Preparing;
  uint32_t files_total = 0, files_done = 0;
  uint64_t bytes_total = 0, bytes_done = 0, bytes_per_second = 0;
  uint32_t added = 0, changed = 0, removed = 0, unchanged = 0, skipped = 0;
  bool hashed = true;
  std::optional<std::string> current_path;
  std::vector<std::string> log;
  std::optional<std::string> hook_terminal_id;
  std::optional<std::string> target_id;
  bool setup_ran = false;
  std::optional<std::string> failed_step;
  std::optional<std::string> error;
  std::string started_at;
  std::optional<std::string> finished_at;
  Json to_json() const;
};

// The last non-empty segment of the path split at "/" and "\"; the whole path when it has none.
std::string run_label(std::string_view local_path);

struct DeployRelease {
  std::string name;
  std::string path;
  std::optional<std::string> created_at;
  bool is_current = false;
  Json to_json() const;
};

struct DeployFile {
  std::string path;
  uint64_t size = 0;
};

// The lists and their counts are separate members, and nothing here keeps them in step.
struct DeployDiff {
  std::string target_path;
  std::vector<DeployFile> added, changed;
  std::vector<std::string> removed;
  uint32_t unchanged = 0, skipped = 0;
  uint64_t bytes = 0;
  bool hashed = true;
  uint32_t added_count = 0, changed_count = 0, removed_count = 0;
  Json to_json() const;
};

struct DeployPreviewEntry {
  std::string name;
  std::string relative;
  bool directory = false;
  uint64_t size = 0;
  // 1 for a file. For a folder it is the number of files below it, capped at kPreviewCount, so it
  // is exact just when truncated is false.
  uint32_t file_count = 0;
  bool truncated = false;
  // Filled for top-level folders; folders one level down carry counts and no children.
  std::vector<DeployPreviewEntry> children;
  Json to_json() const;
};

// The totals are bounded like the entries, so with truncated set they are lower limits, not exact
// figures.
struct DeployLocalPreview {
  std::string root;
  std::vector<DeployPreviewEntry> entries;
  uint32_t included_files = 0;
  uint64_t included_bytes = 0;
  uint32_t skipped = 0;
  bool truncated = false;
  Json to_json() const;
};

}  // namespace kavrin::deploy
