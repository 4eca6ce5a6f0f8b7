/*
 * Converts between the deploy records and JSON. Requests are decoded key by key through small
 * helpers that apply a fallback when an optional key is absent, and a nested binding decodes
 * itself with the same helpers. Answers go the other way: each record writes its own object and
 * calls the conversions of the records it contains. The conversions keep no state, so they may run
 * in any order. The key strings are the contract with the interface, and renaming a member here
 * does not change them.
 */
#include "deploy/records.hpp"

namespace kavrin::deploy {

namespace {

// An absent key gives nullopt, while an empty string is kept as a present value; callers can tell
// the two apart.
std::optional<std::string> opt_text(const Json& v, std::string_view key) {
  const Json* f = json::opt_field(v, key);
  if (!f) return std::nullopt;
  return json::as_string(*f);
}

// The fallback covers absence alone: a value that is present still goes through as_bool.
bool opt_bool(const Json& v, std::string_view key, bool fallback) {
  const Json* f = json::opt_field(v, key);
  return f ? json::as_bool(*f) : fallback;
}

// Absence and an empty array both give an empty list. The order of the array is kept, which
// matters for command lists.
std::vector<std::string> texts(const Json& v, std::string_view key) {
  std::vector<std::string> out;
  const Json* f = json::opt_field(v, key);
  if (!f) return out;
  if (!f->is_array()) json::invalid_type(*f, "a sequence");
  for (const auto& x : *f) out.push_back(json::as_string(x));
  return out;
}

// Writes null for a missing value, so the key stays in the object and readers need not test for
// its presence.
Json opt(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

DeployUnitBinding DeployUnitBinding::from_json(const Json& v) {
  json::expect_object(v, "DeployUnitBinding");
  DeployUnitBinding b;
  b.unit = json::as_string(json::field(v, "unit"));
  b.scope = opt_text(v, "scope");
  // A listed unit restarts unless told otherwise, whereas restartUnit of the single-unit form
  // defaults to false.
  b.restart = opt_bool(v, "restart", true);
  return b;
}

DeployRequest DeployRequest::from_json(const Json& v) {
  json::expect_object(v, "DeployRequest");
  DeployRequest r;
  r.local_path = json::as_string(json::field(v, "localPath"));
  r.remote_path = json::as_string(json::field(v, "remotePath"));
  r.excludes = texts(v, "excludes");
  r.releases = opt_bool(v, "releases", false);
  // Without the key the default of 5 from the struct stays. UINT32_MAX is passed as the upper
  // bound, so the cast does not cut off high bits.
  if (const Json* k = json::opt_field(v, "keepReleases"))
    r.keep_releases = static_cast<uint32_t>(json::as_unsigned(*k, UINT32_MAX, "u32"));
  r.delete_removed = opt_bool(v, "deleteRemoved", false);
  r.post_command = opt_text(v, "postCommand");
  r.post_commands = texts(v, "postCommands");
  r.setup_commands = texts(v, "setupCommands");
  r.pre_commands = texts(v, "preCommands");
  r.post_once_commands = texts(v, "postOnceCommands");
  r.run_setup = opt_bool(v, "runSetup", false);
  r.systemd_unit = opt_text(v, "systemdUnit");
  r.systemd_scope = opt_text(v, "systemdScope");
  r.restart_unit = opt_bool(v, "restartUnit", false);
  // Both the single systemdUnit and this list are stored as they came; decoding neither merges
  // them nor drops duplicates.
  if (const Json* units = json::opt_field(v, "systemdUnits")) {
    if (!units->is_array()) json::invalid_type(*units, "a sequence");
    for (const auto& u : *units) r.systemd_units.push_back(DeployUnitBinding::from_json(u));
  }
  r.sudo_password = opt_text(v, "sudoPassword");
  r.target_id = opt_text(v, "targetId");
  r.list_removed = opt_bool(v, "listRemoved", false);
  return r;
}

// These words are part of the JSON contract. The switch has no default, so compilers that check
// enum switches can point out a status added without a word.
std::string_view status_text(DeployStatus s) {
  switch (s) {
    case DeployStatus::Preparing: return "preparing";
    case DeployStatus::Scanning: return "scanning";
    case DeployStatus::Setup: return "setup";
    case DeployStatus::Uploading: return "uploading";
    case DeployStatus::Hook: return "hook";
    case DeployStatus::Restarting: return "restarting";
    case DeployStatus::Publishing: return "publishing";
    case DeployStatus::Cancelling: return "cancelling";
    case DeployStatus::Completed: return "completed";
    case DeployStatus::Failed: return "failed";
    case DeployStatus::Cancelled: return "cancelled";
  }
  // Reached just for a value outside the enum, such as one made by a cast.
  return "failed";
}

// Emits the full record each time, not a change against an earlier one. Fields that are not known
// yet, such as finishedAt during a run, appear as null.
Json DeployRun::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["sessionId"] = session_id;
  j["label"] = label;
  j["localPath"] = local_path;
  j["remotePath"] = remote_path;
  j["targetPath"] = target_path;
  j["release"] = opt(release);
  j["status"] = std::string(status_text(status));
  j["filesTotal"] = files_total;
  j["filesDone"] = files_done;
  j["bytesTotal"] = bytes_total;
  j["bytesDone"] = bytes_done;
  j["bytesPerSecond"] = bytes_per_second;
  j["added"] = added;
  j["changed"] = changed;
  j["removed"] = removed;
  j["unchanged"] = unchanged;
  j["skipped"] = skipped;
  j["hashed"] = hashed;
  j["currentPath"] = opt(current_path);
  j["log"] = log;
  j["hookTerminalId"] = opt(hook_terminal_id);
  j["targetId"] = opt(target_id);
  j["setupRan"] = setup_ran;
  j["failedStep"] = opt(failed_step);
  j["error"] = opt(error);
  j["startedAt"] = started_at;
  j["finishedAt"] = opt(finished_at);
  return j;
}

// Empty segments never replace the last one found, so trailing slashes do no harm: "/srv/app/"
// sets "srv", then "app", and the empty piece at the end is passed over. For "/" no segment is
// found and the path itself is returned.
std::string run_label(std::string_view local_path) {
  std::string_view last;
  size_t start = 0;
  for (size_t i = 0; i <= local_path.size(); ++i) {
    // The end of the text acts as one more separator, so the final segment is closed too. It must
    // be tested first, as it keeps the index in range.
    if (i == local_path.size() || local_path[i] == '/' || local_path[i] == '\\') {
      if (i > start) last = local_path.substr(start, i - start);
      start = i + 1;
    }
  }
  return last.empty() ? std::string(local_path) : std::string(last);
}

Json DeployRelease::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["path"] = path;
  j["createdAt"] = opt(created_at);
  j["isCurrent"] = is_current;
  return j;
}

static Json files_json(const std::vector<DeployFile>& files) {
  Json out = Json::array();
  for (const auto& f : files) {
    Json j = Json::object();
    j["path"] = f.path;
    j["size"] = f.size;
    out.push_back(std::move(j));
  }
  return out;
}

// Added and changed files carry sizes, while removed ones are bare paths.
Json DeployDiff::to_json() const {
  Json j = Json::object();
  j["targetPath"] = target_path;
  j["added"] = files_json(added);
  j["changed"] = files_json(changed);
  j["removed"] = removed;
  j["unchanged"] = unchanged;
  j["skipped"] = skipped;
  j["bytes"] = bytes;
  j["hashed"] = hashed;
  // The counts come from their own fields, not from the length of the lists, so whoever fills a
  // diff must set both.
  j["addedCount"] = added_count;
  j["changedCount"] = changed_count;
  j["removedCount"] = removed_count;
  return j;
}

// Recurses through the children, so the depth of the JSON is that of the tree. A file gets an
// empty children array, not null.
Json DeployPreviewEntry::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["relative"] = relative;
  j["kind"] = directory ? "directory" : "file";
  j["size"] = size;
  j["fileCount"] = file_count;
  j["truncated"] = truncated;
  Json kids = Json::array();
  for (const auto& c : children) kids.push_back(c.to_json());
  j["children"] = std::move(kids);
  return j;
}

Json DeployLocalPreview::to_json() const {
  Json j = Json::object();
  j["root"] = root;
  Json list = Json::array();
  for (const auto& e : entries) list.push_back(e.to_json());
  j["entries"] = std::move(list);
  j["includedFiles"] = included_files;
  j["includedBytes"] = included_bytes;
  j["skipped"] = skipped;
  j["truncated"] = truncated;
  return j;
}

}  // namespace kavrin::deploy
