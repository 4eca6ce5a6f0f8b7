/*
 * Turns the lines of a MobaXterm session file that carry a "#109#" or "#98#" marker into import
 * candidates. The whole file is read into one text; split_session cuts a line into name and
 * description, and what follows the marker is split at "%" and read by position. All these pieces
 * are views into that text, so it has to outlive the loop, while the host records take their own
 * copies.
 */
#include "import/mobaxterm.hpp"

#include "util/utf8.hpp"

namespace kavrin::imports {

namespace {

// Empty fields are kept because the caller reads by position: "0%srv%%bob" gives "0", "srv", ""
// and "bob". An empty input gives one empty field.
std::vector<std::string_view> split_fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find('%', start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Key files and MobaXterm's folder placeholders (_ProfileDir_, _CurrentDrive_) hold "." too, but
// are no jump host.
bool looks_like_path(std::string_view f) {
  if (f.find_first_of("/\\") != std::string_view::npos || f.starts_with('~') || f.starts_with('_')) return true;
  if (f.size() >= 2 && f[1] == ':' && ((f[0] >= 'A' && f[0] <= 'Z') || (f[0] >= 'a' && f[0] <= 'z'))) return true;
  for (const char* ext : {".ppk", ".pem", ".key", ".pub", ".crt", ".cer", ".txt", ".ini", ".exe", ".sh", ".bat", ".ps1"})
    if (ends_with_ci(f, ext)) return true;
  return false;
}

// The session's name and description. Real files write "name=#109#…"; the other form has a
// leading word: "x=name=#109#…". The marker tells them apart: with no second "=" before it, the
// name is what stands before the first "=".
bool split_session(std::string_view line, std::string_view& name, std::string_view& description) {
  size_t first = line.find('=');
  if (first == std::string_view::npos) return false;
  std::string_view after = line.substr(first + 1);
  // In "x=web=#109#0%srv" the text after the first "=" has its next "=" at 3 and the marker at 4,
  // so the name is "web", not "x". An "=" behind the marker belongs to the data and does not
  // count.
  size_t marker = after.find("#109#");
  if (marker == std::string_view::npos) marker = after.find("#98#");
  size_t second = after.find('=');
  if (second == std::string_view::npos || (marker != std::string_view::npos && second > marker)) {
    name = trim(line.substr(0, first));
    description = after;
  } else {
    std::string_view work = trim(after);
    size_t eq = work.find('=');
    name = trim(work.substr(0, eq));
    description = work.substr(eq + 1);
  }
  return !name.empty();
}

}  // namespace

SessionImport mobaxterm_import(const std::string& path) {
  std::string text = read_import_text(path, Fallback::Windows1252);
  SessionImport out{"mobaxterm", path, {}};
  for (std::string_view line : import_lines(text)) {
    if (line.empty() || line.starts_with(';') || line.starts_with('[')) continue;
    std::string_view name, description;
    if (!split_session(line, name, description)) continue;
    size_t at = description.find("#109#");
    size_t skip = 5;
    if (at == std::string_view::npos) {
      at = description.find("#98#");
      skip = 4;
    }
    if (at == std::string_view::npos) continue;
    auto fields = split_fields(description.substr(at + skip));
    // A position past the end of a short line reads as empty, so a missing port becomes 22 and a
    // missing user "root".
    auto field = [&](size_t i) { return i < fields.size() ? fields[i] : std::string_view{}; };
    std::string_view host = trim(field(1));
    if (host.empty()) continue;
    ImportedHost h;
    h.alias = std::string(name);
    h.host = std::string(host);
    h.port = parse_port(field(2)).value_or(22);
    std::string_view user = trim(field(3));
    h.username = user.empty() ? "root" : std::string(user);
    std::string_view key = trim(field(5));
    if (!key.empty() && key != "-1") {
      h.identity_file = std::string(key);
      if (!ends_with_ci(key, ".ppk")) h.private_key = inline_private_key(*h.identity_file);
    }
    // The jump host is searched for, not read at a fixed position: the first match from field 6 on
    // wins. "ops@gate" is taken, "C:\keys\id.pem" is passed over.
    for (size_t i = 6; i < fields.size(); ++i) {
      std::string_view f = trim(fields[i]);
      if (f.find_first_of(".@") != std::string_view::npos && !looks_like_path(f)) {
        h.proxy_jump = std::string(f);
        break;
      }
    }
    out.hosts.push_back(std::move(h));
  }
  return out;
}

}  // namespace kavrin::imports
