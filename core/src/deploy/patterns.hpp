// The exclude list of deploys and its pattern rules, and the path lists that remote scripts read
// from a here-document.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace kavrin::deploy {

// The 16 names every deploy leaves out, after the user's own patterns.
const std::vector<std::string>& default_excludes();

// The user's patterns (trimmed, empty ones dropped), then the defaults; each entry once, at its
// first place.
std::vector<std::string> excluded_names(const std::vector<std::string>& patterns);

// "?" one character, "*" any run (also "/"); compared by Unicode character, case-sensitively.
bool wildcard_match(std::string_view pattern, std::string_view text);
// "**" matches zero or more components; every other component needs one path component.
bool glob_match_components(const std::vector<std::string_view>& pattern, const std::vector<std::string_view>& path);
// Whether an entry with this relative path and last name is excluded by one of the patterns.
bool path_matches_patterns(std::string_view relative, std::string_view name, const std::vector<std::string>& patterns);

// Every path that is not empty and holds no line feed, each followed by one line feed.
std::string heredoc_path_list(const std::vector<std::string>& paths);

}  // namespace kavrin::deploy
