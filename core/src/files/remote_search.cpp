/*
 * Searches a server's tree by building one shell pipeline, running it through RemoteShell and
 * parsing the lines it prints. search checks the query, resolves the root over SFTP, tries a
 * regular expression on its own, then takes either the find path or the grep path; each has its
 * own command builder and parser. Both builders draw on search_excludes, so the two kinds of
 * search skip the same names. The output format chosen in a builder and the matching parser must
 * change together.
 */
#include "files/remote_search.hpp"

#include <algorithm>
#include <charconv>

#include "base/error.hpp"
#include "files/remote_listing.hpp"
#include "util/format.hpp"
#include "util/shell_quote.hpp"
#include "util/utf8.hpp"

namespace kavrin::remote {

namespace {

// An absent key counts as false, so a caller sends only the options it turns on.
bool opt_flag(const Json& v, std::string_view key) {
  const Json* f = json::opt_field(v, key);
  return f ? json::as_bool(*f) : false;
}

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// "*.log" and "notes.txt" are file patterns; ".git", "build" and "docs/v1.2" are directories. The
// tests run in this order so that a wildcard decides before any dot or slash does.
bool is_file_pattern(std::string_view item) {
  if (item.find_first_of("*?[") != std::string_view::npos) return true;
  return item.find('.') != std::string_view::npos && item.front() != '.' && item.find('/') == std::string_view::npos;
}

std::string_view last_component(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The first `n` characters (code points) of UTF-8 text.
std::string_view first_chars(std::string_view s, size_t n) {
  // Steps over a lead byte and then its continuation bytes (10xxxxxx), so the cut never splits a
  // character: the first 2 characters of "aéb" are 3 bytes.
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return s.substr(0, i);
}

// Decimal digits with an optional leading "+", within 32 bits.
std::optional<uint32_t> parse_line_number(std::string_view s) {
  // from_chars takes no leading "+", so it is removed here. "+12" gives 12; "12a", "+" alone and a
  // value past 32 bits give nothing.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

template <typename F>
void for_each_line(std::string_view text, F&& fn) {
  size_t pos = 0;
  // A final line feed adds no empty line, but blank lines inside are passed on: "a\n\nb\n" calls
  // fn with "a", "" and "b".
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    fn(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

const char* name_regex_flags(const SearchOptions& o) { return o.case_sensitive ? "-E" : "-Ei"; }

const CoreError& invalid_regex() {
  static const CoreError e = CoreError::invalid("Invalid regular expression.");
  return e;
}

// The server's grep judges the expression, so the search reports a bad one instead of no hits.
Task<void> check_remote_regex(RemoteShell& shell, const std::string& pattern, bool case_sensitive) {
  // /dev/null has no lines, so a valid expression ends with status 1 (no match) at once, and 2 or
  // more means grep could not use it.
  std::string command = format("grep {} -- {} /dev/null", case_sensitive ? "-E" : "-Ei", shell_quote(pattern));
  ExecOutput out = co_await shell.run(command);
  if (out.exit_code >= 2) throw invalid_regex();
}

}  // namespace

SearchOptions SearchOptions::from_json(const Json& v) {
  json::expect_object(v, "SearchOptions");
  SearchOptions o;
  o.regex = opt_flag(v, "regex");
  o.contents = opt_flag(v, "contents");
  o.case_sensitive = opt_flag(v, "caseSensitive");
  if (const Json* ex = json::opt_field(v, "excludes")) {
    if (!ex->is_array()) json::invalid_type(*ex, "a sequence");
    for (const auto& item : *ex) o.excludes.push_back(json::as_string(item));
  }
  return o;
}

Json SearchHit::to_json() const {
  Json j = Json::object();
  // A hit without a line or snippet still carries both keys, as null, so every hit has the same
  // shape.
  j["path"] = path;
  j["name"] = name;
  j["kind"] = kind;
  j["matchKind"] = match_kind;
  j["line"] = line ? Json(*line) : Json(nullptr);
  j["snippet"] = snippet ? Json(*snippet) : Json(nullptr);
  return j;
}

Excludes search_excludes(const std::vector<std::string>& user) {
  std::vector<std::string> items;
  // Duplicates are compared after trimming, and the first one keeps its place: " dist " from the
  // user makes the default "dist" a repeat.
  auto take = [&](std::string_view raw) {
    std::string item(unicode_trim(raw));
    if (item.empty() || std::find(items.begin(), items.end(), item) != items.end()) return;
    items.push_back(std::move(item));
  };
  for (const auto& u : user) take(u);
  for (auto d : kDefaultSearchExcludes) take(d);
  Excludes out;
  for (const auto& item : items) {
    if (is_file_pattern(item))
      out.patterns.push_back(item);
    else
      out.dirs.emplace_back(trim_slashes(item));
  }
  return out;
}

// Expects at least one directory, since find rejects empty parentheses; the defaults added by
// search_excludes provide it.
std::string prune_terms(const std::vector<std::string>& dirs) {
  std::string terms;
  for (const auto& d : dirs) {
    if (!terms.empty()) terms += " -o ";
    terms += format("-path {}", shell_quote(format("*/{}", d)));
  }
  return format("\\( {} \\) -prune -o ", terms);
}

// Makes typed text literal inside a find pattern: "a*b" becomes "a\*b" and matches only a real
// asterisk.
std::string escape_glob(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string name_search_command(std::string_view root, std::string_view query, const SearchOptions& o) {
  Excludes ex = search_excludes(o.excludes);
  std::string files;
  for (const auto& p : ex.patterns) files += format("! -name {} ", shell_quote(p));
  std::string tail;
  if (o.regex) {
    // find's own -name knows globs only, so grep filters the printed lines instead. The expression
    // therefore sees the whole path, where -name sees the last component.
    tail = format("-printf '%y\\t%p\\n' | grep {} -- {} | head -n {}", name_regex_flags(o), shell_quote(query), kSearchCap);
  } else {
    std::string pattern = shell_quote(format("*{}*", escape_glob(query)));
    tail = format("{} {} -printf '%y\\t%p\\n' | head -n {}", o.case_sensitive ? "-name" : "-iname", pattern, kSearchCap);
  }
  // "-prune -o" gives find two branches: a pruned directory takes the first and is neither entered
  // nor printed, anything else goes on to the type, exclusion and name tests. The explicit -printf
  // also keeps find from adding a print of its own.
  return format("find {} 2>/dev/null {}\\( -type f -o -type d -o -type l \\) {}{}", shell_quote(root),
                prune_terms(ex.dirs), files, tail);
}

std::string content_search_command(std::string_view root, std::string_view query, const SearchOptions& o) {
  Excludes ex = search_excludes(o.excludes);
  // -R descends through the tree, -I skips binary files, -n supplies the line numbers that
  // parse_grep_output expects, and -m 3 keeps one file from using up the result cap.
  std::string flags = "-RIn -m 3 -I";
  if (!o.case_sensitive) flags += " -i";
  flags += o.regex ? " -E" : " -F";
  std::string excludes;
  for (const auto& d : ex.dirs) excludes += format(" --exclude-dir={}", shell_quote(d));
  for (const auto& p : ex.patterns) excludes += format(" --exclude={}", shell_quote(p));
  return format("grep {}{} -- {} {} 2>/dev/null | head -n {}", flags, excludes, shell_quote(query), shell_quote(root),
                kSearchCap);
}

std::vector<SearchHit> parse_find_output(std::string_view out) {
  std::vector<SearchHit> hits;
  for_each_line(out, [&](std::string_view line) {
    size_t tab = line.find('\t');
    // A line without a tab, or with nothing after it, is not a record of the -printf format and is
    // dropped.
    if (tab == std::string_view::npos || tab + 1 == line.size()) return;
    std::string_view type = line.substr(0, tab), path = line.substr(tab + 1);
    SearchHit h;
    h.kind = type.starts_with('d') ? "directory" : type.starts_with('l') ? "symlink" : "file";
    h.path = std::string(path);
    h.name = std::string(last_component(path));
    h.match_kind = "name";
    hits.push_back(std::move(h));
  });
  return hits;
}

std::vector<SearchHit> parse_grep_output(std::string_view out) {
  std::vector<SearchHit> hits;
  for_each_line(out, [&](std::string_view raw) {
    // kept is a view into raw, so the distance from raw's start to kept's end is the length
    // without trailing blanks: "a.c:7:  x \r" is cut to "a.c:7:  x".
    std::string_view kept = unicode_trim(raw);
    // Trailing white space only: leading blanks of the matched line belong to the snippet.
    std::string_view line = raw.substr(0, kept.empty() ? 0 : size_t(kept.data() + kept.size() - raw.data()));
    size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) return;
    std::string_view path = line.substr(0, colon), rest = line.substr(colon + 1);
    // "/srv/a.c:12:  int x;" splits into the path, "12" and "  int x;". Without a second colon the
    // rest serves as both number and snippet, and the line stays unset unless it is numeric.
    size_t second = rest.find(':');
    std::string_view number = second == std::string_view::npos ? rest : rest.substr(0, second);
    std::string_view snippet = second == std::string_view::npos ? rest : rest.substr(second + 1);
    SearchHit h;
    h.path = std::string(path);
    h.name = std::string(last_component(path));
    h.kind = "file";
    h.match_kind = "content";
    h.line = parse_line_number(number);
    h.snippet = std::string(first_chars(snippet, kSnippetChars));
    hits.push_back(std::move(h));
  });
  return hits;
}

std::string checked_query(std::string_view query) {
  std::string q(unicode_trim(query));
  if (q.empty()) throw CoreError::invalid("Enter something to search for.");
  // grep reads a line feed in a pattern as a separator between patterns, and a command argument
  // cannot hold a NUL.
  if (q.find('\n') != std::string::npos || q.find('\0') != std::string::npos)
    throw CoreError::invalid("Search text cannot span lines.");
  return q;
}

Task<std::vector<SearchHit>> search(sftp::SftpSource& source, RemoteShell& shell, const std::string& root,
                                    const std::string& query_text, const SearchOptions& options) {
  // Checked before the first round trip, so a bad query costs the server nothing.
  std::string query = checked_query(query_text);
  auto client = co_await source.sftp();
  std::string resolved = co_await remote_realpath(*client, root);

  // A pipeline ends with the status of its last command, head, so a bad expression would look like
  // a search without hits; it is tried separately first.
  if (options.regex) co_await check_remote_regex(shell, query, options.case_sensitive);
  if (!options.contents) {
    std::string command = name_search_command(resolved, query, options);
    ExecOutput out = co_await shell.run(command);
    if (options.regex && out.exit_code >= 2) throw invalid_regex();
    co_return parse_find_output(out.stdout_text);
  }

  std::string command = content_search_command(resolved, query, options);
  ExecOutput out = co_await shell.run(command);
  if (out.exit_code < 2) co_return parse_grep_output(out.stdout_text);
  std::string err(unicode_trim(out.stderr_text));
  if (err.find("Invalid regular expression") != std::string::npos || err.find("Unmatched") != std::string::npos ||
      err.find("repetition") != std::string::npos)
    throw invalid_regex();
  // Hits that were printed outweigh an error, such as one unreadable directory; a failure without
  // any message gives whatever was parsed.
  if (err.empty() || !unicode_trim(out.stdout_text).empty()) co_return parse_grep_output(out.stdout_text);
  throw CoreError::invalid(format("Search failed: {}", err));
}

}  // namespace kavrin::remote
