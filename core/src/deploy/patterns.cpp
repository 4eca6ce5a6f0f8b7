/*
 * Decides whether a path is excluded by a list of patterns, and builds that list and
 * newline-separated path lists. A pattern without a slash is tried against the entry's name and
 * then against the components of its path, while one with a slash must fit the whole relative
 * path, component by component. Both ways end in the same wildcard matcher, which runs over raw
 * bytes for ASCII and over decoded code points otherwise. The split pieces are views into the
 * caller's strings, so those must outlive the match.
 */
#include "deploy/patterns.hpp"

#include <algorithm>

#include "util/utf8.hpp"

namespace kavrin::deploy {

namespace {

// Code points of UTF-8 text; an invalid byte stands for itself.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length; 0 marks a byte that cannot start one. For C3 A9, n
    // is 2 and the result is (3 << 6) | 0x29 = 0xE9.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      out.push_back(0xDC00 + c);
      ++i;
      continue;
    }
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = true;
    for (size_t k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Only the lead byte is consumed, so a valid character right after a broken sequence is still
    // decoded.
    if (!ok) {
      out.push_back(0xDC00 + c);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Empty pieces are kept, and empty text gives one empty piece, so the result is never empty.
std::vector<std::string_view> split_slash(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find('/', start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The classic linear matcher with one backtrack point, over bytes or over code points.
template <typename View>
bool match_units(View p, View t) {
  size_t pi = 0, ti = 0;
  size_t star = View::npos, resume = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == '?' || (p[pi] != '*' && p[pi] == t[ti]))) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      resume = ti;
    } else if (star != View::npos) {
      // On a mismatch the latest star takes one more unit and matching restarts behind it. With
      // "*ab" on "aab", the first try fails at the second "a"; resume becomes 1 and "ab" then
      // fits.
      pi = star + 1;
      ti = ++resume;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool match_from(const std::vector<std::string_view>& pat, size_t pi, const std::vector<std::string_view>& path,
                size_t xi) {
  while (pi < pat.size()) {
    if (pat[pi] == "**") {
      for (size_t skip = xi; skip <= path.size(); ++skip)
        if (match_from(pat, pi + 1, path, skip)) return true;
      return false;
    }
    if (xi >= path.size() || !wildcard_match(pat[pi], path[xi])) return false;
    ++pi;
    ++xi;
  }
  return xi == path.size();
}

}  // namespace

const std::vector<std::string>& default_excludes() {
  static const std::vector<std::string> names = {
      ".git",   "node_modules", ".DS_Store",   "._*",         "__MACOSX",      ".venv", "venv",          "virtualenv",
      ".virtualenv", "__pycache__", ".mypy_cache", ".pytest_cache", "*.pyc", "dist", "site-packages", ".kavrin-setup"};
  return names;
}

std::vector<std::string> excluded_names(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  auto add = [&](std::string_view p) {
    if (p.empty()) return;
    if (std::find(out.begin(), out.end(), p) == out.end()) out.emplace_back(p);
  };
  for (const auto& p : patterns) add(trim(p));
  for (const auto& p : default_excludes()) add(p);
  return out;
}

bool wildcard_match(std::string_view pattern_text, std::string_view text_bytes) {
  // In ASCII text each byte is one character, so the bytes are matched as they are; this is what
  // nearly every name and pattern is, and it spares two conversions per call.
  if (is_ascii(pattern_text) && is_ascii(text_bytes)) return match_units(pattern_text, text_bytes);
  // Both decoded strings are temporaries that live until the end of this full expression, so the
  // views stay valid during the match.
  return match_units(std::u32string_view(code_points(pattern_text)), std::u32string_view(code_points(text_bytes)));
}

bool glob_match_components(const std::vector<std::string_view>& pattern, const std::vector<std::string_view>& path) {
  return match_from(pattern, 0, path, 0);
}

bool path_matches_patterns(std::string_view relative, std::string_view name, const std::vector<std::string>& patterns) {
  std::vector<std::string_view> components;  // of relative, split once for all the patterns
  for (const auto& raw : patterns) {
    std::string_view p = trim(raw);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (p.empty()) continue;
    if (p.find('/') == std::string_view::npos) {
      if (wildcard_match(p, name)) return true;
      // Empty means not split yet, since split_slash returns at least one piece.
      if (components.empty()) components = split_slash(relative);
      for (auto comp : components)
        if (wildcard_match(p, comp)) return true;
      continue;
    }
    while (p.substr(0, 2) == "./") p.remove_prefix(2);
    // No component may be left over here: "./dist" matches a top-level "dist", but neither
    // "a/dist" nor "dist/x".
    if (glob_match_components(split_slash(p), split_slash(relative))) return true;
  }
  return false;
}

std::string heredoc_path_list(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    // A line feed inside a name would make the reader see two paths, so such a name is left out.
    if (p.empty() || p.find('\n') != std::string::npos) continue;
    out += p;
    out += '\n';
  }
  return out;
}

}  // namespace kavrin::deploy
