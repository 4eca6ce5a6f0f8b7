// systemd on a server: unit actions and journals, listings and unit-file search, unit files and new
// units. Everything is one or a few shell commands over exec channels of the session; nothing is kept
// between calls.
//
// Sudo: an action, a reload and a journal read decide first whether root is available (can_sudo in
// sudo.hpp) and run once, so a failed privileged attempt keeps its own error. Listings, the
// fragment-path query and the search never use sudo. System-scope files are written through
// sudo_exec_input (the text on standard input, so no command-line limit applies); user-scope files are
// written as the login user, only under the session's home folder.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "ssh/session.hpp"

namespace kavrin::systemd {

enum class Scope { System, User, All };
// "system" | "user" | "all"; nullopt for no scope. Other texts never get here (the command table
// decodes the enum).
std::optional<Scope> parse_scope(const std::optional<std::string>& text);
inline bool is_user(std::optional<Scope> s) { return s == Scope::User; }

struct Unit {
  std::string name, load_state, active_state, sub_state, description, scope, unit_file_state;
  Json to_json() const;
  bool operator==(const Unit&) const = default;
};

struct UnitFile {
  std::string path, contents;
  // Some bytes of the file were not UTF-8 and were replaced in `contents`: saving it unedited would
  // change them on disk.
  bool invalid_utf8 = false;
  Json to_json() const;
};

struct UnitTemplate {
  std::string name, description;
  std::optional<std::string> working_directory;
  std::string exec_start;
  std::optional<std::string> user, environment_file;
  std::string restart = "on-failure";
  std::string wanted_by, service_type;
  std::optional<std::string> group;
  std::vector<std::string> environment;
  std::string after, extra_service;
  bool enable = true, start = true;
  std::optional<Scope> scope;
  // Unknown keys are ignored; a missing name, description or execStart is a DecodeError.
  static UnitTemplate from_json(const Json& v);
};

// ---- pure parts ----------------------------------------------------------------------------------

// Trimmed; a name without any "." gets ".service".
std::string normalize_unit_name(std::string_view name);
// For new units: ".service" unless the name already ends with a unit type suffix, so "api.v2"
// becomes "api.v2.service".
std::string new_unit_name(std::string_view trimmed);
bool looks_like_unit_file_name(std::string_view token);
// The lower-cased filter against the name, then the description (ASCII letters folded).
bool unit_matches_filter(const Unit& unit, std::string_view lower_filter);
// Both tables of one scope's listing (the unit table, the marker line, the unit-file table).
std::vector<Unit> parse_listing(std::string_view stdout_text, bool user);
// Sorted by scope then name (bytes), filtered by the trimmed, lower-cased filter when not blank.
void sort_and_filter(std::vector<Unit>& units, const std::optional<std::string>& filter);
// The names of grep's output lines, once each, templates left out.
std::vector<std::string> parse_search_output(std::string_view stdout_text);
std::string normalize_unit_text(std::string_view text);
// With the defaults resolved from the template and the scope.
std::string render_unit_text(const UnitTemplate& t, bool user);
// systemctl steps joined by " && "; each step not ending in "daemon-reload" gets "-- <quoted unit>".
std::string join_systemctl_steps(const std::vector<std::string>& steps, const std::string& unit);
// Whether `path` is a unit file (or a drop-in of one) directly inside one of `folders`.
bool inside_unit_folders(std::string_view path, const std::vector<std::string>& folders);
// The system scope's unit folders; the user scope's under `home`.
std::vector<std::string> unit_folders(bool user, const std::string& home);

// The one command that lists a scope: both tables, the marker line between them.
std::string listing_command(bool user);

// ---- on the server (callers prime sudo first) ------------------------------------------------------

Task<void> systemctl_action(SshSession& s, std::string action, std::string unit, std::optional<Scope> scope);
Task<std::string> journal_tail_command(SshSession& s, std::string unit, uint32_t lines, std::optional<Scope> scope);
Task<std::vector<Unit>> list_units_in_scope(SshSession& s, bool user);
Task<std::vector<Unit>> list_units(SshSession& s, std::optional<std::string> filter, std::optional<Scope> scope);
Task<std::vector<std::string>> search_unit_files(SshSession& s, std::string query, std::optional<Scope> scope);
Task<UnitFile> unit_file(SshSession& s, std::string unit, std::optional<Scope> scope);
Task<void> write_unit(SshSession& s, std::string path, std::string contents, std::optional<Scope> scope, bool reload);
Task<void> daemon_reload(SshSession& s, std::optional<Scope> scope);
// Answers the installed unit's name.
Task<std::string> create_unit(SshSession& s, UnitTemplate t);

}  // namespace kavrin::systemd
