// The grant table for the shell's service commands and the scopes of the opener. The program's own
// commands are not in it: the bridge admits them from the main window's own page.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrin::shell {

// Services the shell knows; a call to any other answers "plugin {} not found".
bool is_known_service(std::string_view service);

struct ScopeSet {
  std::vector<std::string> url_patterns;   // glob: "*" matches any run of characters
  std::vector<std::string> path_patterns;  // "$HOME/**"
};

struct AclDecision {
  bool allowed = false;
  ScopeSet scopes;  // the matching grants' scopes and the service-wide ones
};

// Checks one call: `full_name` is "plugin:<service>|<command>". `local_origin` is true for content
// served from the embedded assets.
AclDecision check_acl(std::string_view service, std::string_view command, std::string_view window_label,
                      bool local_origin);

std::string acl_refusal(std::string_view full_name);            // "Command {} not allowed by ACL"
std::string plugin_not_found(std::string_view service);         // "plugin {} not found"

// Simple glob: "*" matches any run of characters, everything else itself.
bool glob_match(std::string_view pattern, std::string_view text);

// An address the opener may hand to the system: well-formed and matched by one of the patterns.
bool url_in_scope(std::string_view url, const ScopeSet& scopes);

// Lexical normalising of an absolute path: "." and ".." resolved, repeated "/" folded. nullopt for a
// relative path.
std::optional<std::filesystem::path> normalize_absolute(std::string_view path);

// A path the opener may open: absolute, normalised (no ".." escape) and, after resolving symbolic links
// of its existing part, matched by a path pattern ("$HOME/**" = strictly inside the home folder).
bool path_in_scope(std::string_view path, const ScopeSet& scopes, const std::filesystem::path& home);

}  // namespace kavrin::shell
