/*
 * Walks the configuration line by line, gathers the options of one Host block and turns them into
 * host records once the block ends. A block ends at the next Host line or at the end of the file,
 * and finish_block then empties it for reuse. Each concrete pattern gives one record; the records
 * of a block differ only in alias, address and address note. Blocks are not merged, so options of
 * a wildcard block do not reach other hosts.
 */
#include "import/ssh_config.hpp"

#include <filesystem>
#include <unordered_map>

#include "base/error.hpp"
#include "base/posix.hpp"
#include "util/format.hpp"
#include "util/utf8.hpp"

namespace kavrin::imports {

namespace {

namespace fs = std::filesystem;

bool is_space(char c) { return c == ' ' || c == '\t'; }

// The words are views into s; runs of blanks give no empty words.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    size_t b = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

// One Host block while it is read: its patterns and every value of every keyword, in file order.
struct Block {
  std::vector<std::string> patterns;
  std::unordered_map<std::string, std::vector<std::string>> values;

  // The first value counts when a keyword is repeated, as in OpenSSH. The pointer is good only
  // until the block is changed or cleared.
  const std::string* first(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() || it->second.empty() ? nullptr : &it->second.front();
  }
  const std::vector<std::string>& all(const std::string& key) const {
    // Gives callers an empty list to refer to when the keyword is missing.
    static const std::vector<std::string> none;
    auto it = values.find(key);
    return it == values.end() ? none : it->second;
  }
  void clear() {
    patterns.clear();
    values.clear();
  }
};

// Wildcards and negations describe sets of hosts, not hosts to add.
bool concrete(std::string_view pattern) {
  return pattern.find_first_of("*?") == std::string_view::npos && !pattern.starts_with('!');
}

std::optional<ImportedForward> parse_forward_spec(const char* kind, std::string_view value) {
  auto w = words(value);
  if (w.size() != 2) return std::nullopt;
  auto bind = parse_bind_spec(w[0]);
  if (!bind) return std::nullopt;
  size_t colon = w[1].rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(w[1].substr(colon + 1));
  if (!port) return std::nullopt;
  return ImportedForward{kind, bind->host, bind->port, std::string(w[1].substr(0, colon)), *port};
}

// HostName's tokens as OpenSSH expands them: %h is the name the host was asked for (here the alias)
// and %% a percent sign; OpenSSH accepts no other in HostName. Answers the address, or the first
// token it cannot expand ("%p", or "%" alone at the end).
struct Expanded {
  std::string address;
  std::optional<std::string> unknown_token;
};

// With alias "web", "%h.example.com" becomes "web.example.com".
Expanded expand_hostname(std::string_view value, std::string_view alias) {
  Expanded out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out.address += value[i];
      continue;
    }
    // A zero character marks a percent sign with nothing after it.
    char t = i + 1 < value.size() ? value[i + 1] : '\0';
    if (t == 'h') {
      out.address += alias;
    } else if (t == '%') {
      out.address += '%';
    } else {
      out.unknown_token = t ? std::string{'%', t} : std::string("%");
      // The value goes back in as written, so no half-expanded address is left beside the note.
      out.address = std::string(value);
      return out;
    }
    // Passes the token's letter; the loop passes the percent sign.
    ++i;
  }
  return out;
}

// Appends one host for each concrete alias and leaves the block empty on every path. A block
// without concrete patterns adds nothing, which also covers the call at the first Host line, when
// nothing has been gathered.
void finish_block(Block& block, std::vector<ImportedHost>& hosts, const std::optional<fs::path>& folder,
                  const std::optional<std::string>& home) {
  std::vector<std::string> aliases;
  for (const auto& p : block.patterns)
    if (concrete(p)) aliases.push_back(p);
  if (aliases.empty()) {
    block.clear();
    return;
  }
  // What the aliases share, worked out once for the block.
  ImportedHost shared;
  const std::string* port = block.first("port");
  // A port that does not parse counts as 22, like a missing one.
  shared.port = port ? parse_port(*port).value_or(22) : 22;
  const std::string* user = block.first("user");
  shared.username = user ? *user : fallback_username();
  if (const std::string* id = block.first("identityfile")) {
    std::string file = *id;
    // With home /home/u, "~/keys/a" becomes /home/u/keys/a. Both leading characters must go:
    // joining "/keys/a" would replace the home folder, since an absolute right side wins.
    if (file.size() >= 2 && file.starts_with("~/") && home) file = (fs::path(*home) / file.substr(2)).string();
    std::string read_from = file;
    // Only the reading uses the config's folder: for /etc/x/config, "id" is read from /etc/x/id,
    // while identity_file stays "id".
    if (!file.starts_with('/') && folder) read_from = (*folder / file).string();
    shared.identity_file = file;
    shared.private_key = inline_private_key(read_from);
  }
  if (const std::string* jump = block.first("proxyjump")) shared.proxy_jump = *jump;
  for (const auto& v : block.all("localforward"))
    if (auto f = parse_forward_spec("local", v)) shared.forwards.push_back(std::move(*f));
  for (const auto& v : block.all("remoteforward"))
    if (auto f = parse_forward_spec("remote", v)) shared.forwards.push_back(std::move(*f));
  // A dynamic forward has only a listening side, so both target fields stay empty.
  for (const auto& v : block.all("dynamicforward"))
    if (auto b = parse_bind_spec(trim(v))) shared.forwards.push_back(ImportedForward{"dynamic", b->host, b->port, {}, {}});
  const std::string* hostname = block.first("hostname");
  for (auto& alias : aliases) {
    ImportedHost h = shared;
    if (hostname) {
      auto expanded = expand_hostname(*hostname, alias);
      h.host = std::move(expanded.address);
      if (expanded.unknown_token)
        h.host_note = format("HostName {} holds {}, which cannot be expanded here", *hostname, *expanded.unknown_token);
    } else {
      h.host = alias;
    }
    // Moved last, because the address and the %h expansion above still read the alias.
    h.alias = std::move(alias);
    hosts.push_back(std::move(h));
  }
  block.clear();
}

}  // namespace

SessionImport parse_ssh_config(const std::string& path) {
  std::string text = read_import_text(path);
  std::optional<fs::path> folder;
  // A bare file name has no parent; folder then stays empty and relative key paths are read from
  // the working directory.
  if (fs::path parent = fs::path(path).parent_path(); !parent.empty()) folder = parent;
  const auto home = posix::home_dir();
  SessionImport out{"ssh_config", path, {}};
  Block block;
  for (std::string_view line : import_lines(text)) {
    if (line.empty() || line.starts_with('#')) continue;
    // As OpenSSH splits it: the keyword ends at the first blank or "="; then blanks and at most
    // one "=" go, so a value may itself hold "=".
    size_t end = line.find_first_of(" \t=");
    std::string_view key = line.substr(0, end);
    std::string_view rest = end == std::string_view::npos ? std::string_view{} : line.substr(end);
    // "Port=22" leaves "=22" here and then "22"; "SetEnv A=b" leaves "A=b", whose sign is not at
    // the front and stays.
    rest = trim(rest);
    if (rest.starts_with('=')) rest = trim(rest.substr(1));
    if (key.empty()) continue;
    std::string keyword = ascii_lower(key);
    if (keyword == "host") {
      // The previous block must be finished before new patterns go in, or both would mix.
      finish_block(block, out.hosts, folder, home);
      for (auto w : words(rest)) block.patterns.emplace_back(w);
      continue;
    }
    // Options ahead of the first Host line belong to no block and are dropped.
    if (block.patterns.empty()) continue;
    // Repeated keywords add up, which lets a block hold several forwards.
    block.values[keyword].emplace_back(rest);
  }
  // No Host line follows the last block, so it is finished here.
  finish_block(block, out.hosts, folder, home);
  return out;
}

SessionImport ssh_config_import(const std::optional<std::string>& path) {
  if (path) return parse_ssh_config(*path);
  auto home = posix::home_dir();
  if (!home) throw CoreError::io("could not resolve the home directory");
  return parse_ssh_config((fs::path(*home) / ".ssh" / "config").string());
}

}  // namespace kavrin::imports
