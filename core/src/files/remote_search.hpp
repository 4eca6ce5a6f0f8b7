// Searching a server's tree by name or by content with one `find` or `grep` run on the server, never a
// walk over SFTP. Every value placed in a command line is shell-quoted.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "files/remote_files.hpp"

namespace kavrin::remote {

inline constexpr size_t kSearchCap = 500;       // lines of output, the argument of every "head -n"
inline constexpr size_t kSnippetChars = 200;    // characters of a content hit's line
inline constexpr std::string_view kDefaultSearchExcludes[] = {
    "node_modules", ".git", ".svn", ".hg", ".venv", "venv", "__pycache__", "dist", "build", "target", ".mypy_cache",
    ".DS_Store"};

struct SearchOptions {
  bool regex = false;
  bool contents = false;
  bool case_sensitive = false;
  std::vector<std::string> excludes;

  // Every key optional, other keys ignored.
  static SearchOptions from_json(const Json& v);
};

struct SearchHit {
  std::string path;
  std::string name;
  std::string kind;        // "file", "directory", "symlink"
  std::string match_kind;  // "name", "content"
  std::optional<uint32_t> line;
  std::optional<std::string> snippet;

  // {path, name, kind, matchKind, line, snippet}
  Json to_json() const;
  bool operator==(const SearchHit&) const = default;
};

struct Excludes {
  std::vector<std::string> dirs;      // pruned by name at any depth
  std::vector<std::string> patterns;  // file globs
};

// The user's exclusions (trimmed, in order), then the defaults; empty items and repeats dropped. An
// item with "*", "?" or "[", or with a "." that neither leads nor comes with a "/", is a file pattern;
// any other is a directory name without its surrounding "/".
Excludes search_excludes(const std::vector<std::string>& user);
// "\( -path '*/a' -o -path '*/b' \) -prune -o "
std::string prune_terms(const std::vector<std::string>& dirs);
// A backslash before every "*", "?", "[" and "\".
std::string escape_glob(std::string_view text);

// The command lines, from a query already trimmed and checked and a resolved root.
std::string name_search_command(std::string_view root, std::string_view query, const SearchOptions& o);
std::string content_search_command(std::string_view root, std::string_view query, const SearchOptions& o);

// "{type}\t{path}" lines of find's -printf.
std::vector<SearchHit> parse_find_output(std::string_view out);
// "path:line:text" lines of grep -n.
std::vector<SearchHit> parse_grep_output(std::string_view out);

// Refuses an empty query ("Enter something to search for.") and one with a line feed or NUL ("Search
// text cannot span lines."); answers the trimmed query.
std::string checked_query(std::string_view query);

// The whole search: the query checked, the root resolved over SFTP (empty is the login directory), a
// regular expression tried on the server first, then one run of find or grep.
Task<std::vector<SearchHit>> search(sftp::SftpSource& source, RemoteShell& shell, const std::string& root,
                                    const std::string& query, const SearchOptions& options);

}  // namespace kavrin::remote
