/*
 * Reads a registry export of PuTTY's sessions into import candidates and converts .ppk keys by
 * running puttygen. putty_import walks the lines with at most one session open: a section header
 * finishes the previous session and may open the next, and value lines fill the open one.
 * finish_session then builds the host from the collected values, because its fields depend on each
 * other and may come in any order. A proxy or key that cannot be carried over does not cost the
 * host itself.
 */
#include "import/putty.hpp"

#include <sys/stat.h>

#include <map>

#include "base/error.hpp"
#include "util/format.hpp"
#include "util/process.hpp"
#include "util/utf8.hpp"

namespace kavrin::imports {

namespace {

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Only valid for a character hex_digit accepts; OR-ing 0x20 folds "A" to "a", so both give 10.
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// "%" and two hex digits is the byte they give; anything else stays as written.
std::string decode_session_name(std::string_view s) {
  // Bytes are gathered first and checked as UTF-8 only at the end, since one character may span
  // several escapes: "%C3%A9" is two bytes but one letter.
  std::string bytes;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) && hex_digit(s[i + 2])) {
      bytes += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      bytes += s[i];
    }
  }
  return utf8_lossy(bytes);
}

// Accepts one leading "+" and then digits of base 10 or 16; empty text or any other character
// gives nullopt.
std::optional<uint32_t> parse_u32(std::string_view t, int base) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    int d;
    if (base == 16 && hex_digit(c)) d = hex_value(c);
    else if (c >= '0' && c <= '9') d = c - '0';
    else return std::nullopt;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Checked after each digit, so the 64-bit value cannot wrap however long the input is.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

std::string strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// Scanning resumes behind each match, so inserted text is never matched again. `from` must not be
// empty, or the loop would not advance.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  for (size_t at = s.find(from); at != std::string_view::npos; at = s.find(from)) {
    out.append(s.substr(0, at)).append(to);
    s.remove_prefix(at + from.size());
  }
  return out.append(s);
}

// The value of a name=value line as stored: dword as decimal, a quoted string unescaped, any
// other form raw. nullopt makes the line skipped.
std::optional<std::string> registry_value(std::string_view v) {
  // "dword:00000016" becomes "22", so the readers of ports and methods can parse decimal text.
  if (v.starts_with("dword:")) {
    auto n = parse_u32(v.substr(6), 16);
    if (!n) return std::nullopt;
    return std::to_string(*n);
  }
  if (v.starts_with('"')) return replace_all(replace_all(strip_quotes(v), "\\\\", "\\"), "\\\"", "\"");
  return std::string(v);
}

struct Session {
  std::string name;
  std::map<std::string, std::string> values;
  // Null means the value was absent, which callers can tell from an empty one. The pointer is into
  // `values` and lives no longer than the session.
  const std::string* get(const char* key) const {
    auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
  }
};

// PuTTY's proxy types as it saves them in ProxyMethod.
const char* proxy_kind_name(uint32_t method) {
  switch (method) {
    case 1: return "SOCKS 4";
    case 2: return "SOCKS 5";
    case 3: return "HTTP";
    case 4: return "Telnet";
    case 5: return "Local command";
    default: return nullptr;
  }
}
constexpr bool is_ssh_proxy(uint32_t method) { return method >= 6 && method <= 8; }

void proxy_of(const Session& s, ImportedHost& h) {
  const std::string* host_v = s.get("ProxyHost");
  std::string host = host_v ? std::string(trim(*host_v)) : std::string();
  const std::string* method_v = s.get("ProxyMethod");
  auto method = method_v ? parse_u32(*method_v, 10) : std::nullopt;
  // No method, an unreadable one or 0 means no proxy. Only method 5, a local command, goes on
  // without a host.
  if (!method || *method == 0) return;
  if (host.empty() && *method != 5) return;
  const std::string* user_v = s.get("ProxyUsername");
  std::string user = user_v ? std::string(trim(*user_v)) : std::string();
  const std::string* port_v = s.get("ProxyPort");
  // A port is written only when it says more than SSH's default.
  uint16_t port = port_v ? parse_port(*port_v).value_or(0) : 0;
  // From here 0 stands for "no port to write", be it missing, unreadable or 22. User "bob", host
  // "gate" and port 2222 give "bob@gate:2222"; with port 22 it is "bob@gate".
  if (port == 22) port = 0;
  if (is_ssh_proxy(*method)) {
    std::string text = user.empty() ? host : user + "@" + host;
    if (port) text += ":" + std::to_string(port);
    h.proxy_jump = std::move(text);
    return;
  }
  // Another kind of proxy cannot be a jump host; the dialog says it was left out.
  const char* kind = proxy_kind_name(*method);
  std::string where = host;
  // The port is parsed again because `port` has lost a 22 by now, and for these proxies 22 is
  // worth showing. Method 2 with host "px" and port 1080 gives "SOCKS 5 proxy px:1080 not
  // imported".
  if (!where.empty() && port_v)
    if (auto p = parse_port(*port_v)) where += ":" + std::to_string(*p);
  std::string what = kind ? std::string(kind) : format("Type {}", *method);
  h.proxy_note = where.empty() || *method == 5 ? format("{} proxy not imported", what)
                                               : format("{} proxy {} not imported", what, where);
}

// Reads a comma-separated list such as "L8080=db:5432,D1080": a local forward listening on 8080
// with target db:5432, then a dynamic one on 1080 without a target. An entry that cannot be read
// is dropped and the rest are kept.
std::vector<ImportedForward> forwards_of(std::string_view list) {
  std::vector<ImportedForward> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view entry = trim(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // After the last entry `start` moves past size(), which ends the loop; a trailing comma leaves
    // it equal to size(), giving one empty entry that is skipped.
    start = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    const char* kind = entry[0] == 'L' ? "local" : entry[0] == 'R' ? "remote" : entry[0] == 'D' ? "dynamic" : nullptr;
    if (!kind) continue;
    std::string_view rest = entry.substr(1);
    size_t eq = rest.find('=');
    std::string_view listen = rest.substr(0, eq);
    std::string_view dest = eq == std::string_view::npos ? std::string_view{} : rest.substr(eq + 1);
    auto bind = parse_forward_endpoint(listen);
    if (!bind) continue;
    if (entry[0] == 'D') {
      out.push_back(ImportedForward{kind, bind->host, bind->port, {}, {}});
      continue;
    }
    auto target = parse_forward_endpoint(dest);
    if (!target) continue;
    out.push_back(ImportedForward{kind, bind->host, bind->port, target->host, target->port});
  }
  return out;
}

void finish_session(std::optional<Session>& open, std::vector<ImportedHost>& hosts, std::chrono::milliseconds limit) {
  if (!open) return;
  Session s = std::move(*open);
  // Cleared before any of the early returns below, so a rejected session is closed too and cannot
  // collect values from a later section.
  open.reset();
  // A session without a stored protocol is taken as SSH; one that names a protocol other than
  // "ssh" or "2" is dropped.
  if (const std::string* proto = s.get("Protocol")) {
    std::string p = ascii_lower(*proto);
    if (p != "ssh" && p != "2") return;
  }
  const std::string* host_v = s.get("HostName");
  std::string_view host = host_v ? trim(*host_v) : std::string_view{};
  if (host.empty()) return;
  ImportedHost h;
  h.alias = s.name;
  h.host = std::string(host);
  const std::string* port_v = s.get("PortNumber");
  h.port = port_v ? parse_port(*port_v).value_or(22) : 22;
  const std::string* user = s.get("UserName");
  h.username = user && !user->empty() ? *user : fallback_username();
  if (const std::string* key = s.get("PublicKeyFile"); key && !key->empty()) {
    // The path is kept even when no key text can be obtained, so the host still shows which key it
    // used.
    h.identity_file = *key;
    if (ends_with_ci(*key, ".ppk")) {
      try {
        h.private_key = convert_ppk(*key, limit);
      } catch (const CoreError&) {
        // Left unconverted: the dialog marks the key as skipped.
      }
    } else {
      h.private_key = inline_private_key(*key);
    }
  }
  proxy_of(s, h);
  if (const std::string* fw = s.get("PortForwardings"); fw && !fw->empty()) h.forwards = forwards_of(*fw);
  hosts.push_back(std::move(h));
}

// A .ppk names its cipher in its header; "none" is a key without a passphrase.
bool ppk_is_encrypted(const std::string& path) {
  // Asked only after puttygen has failed, to choose the message. An unreadable file or a missing
  // header answers false, which leads to puttygen's own error text.
  std::string head;
  try {
    head = read_import_text(path);
  } catch (const CoreError&) {
    return false;
  }
  for (auto line : import_lines(head)) {
    if (line.starts_with("Encryption:")) return trim(line.substr(11)) != "none";
  }
  return false;
}

}  // namespace

std::optional<Endpoint> parse_forward_endpoint(std::string_view text) { return parse_bind_spec(trim(text)); }

SessionImport putty_import(const std::string& path, std::chrono::milliseconds time_limit) {
  std::string text = read_import_text(path);
  SessionImport out{"putty", path, {}};
  std::optional<Session> open;
  for (std::string_view line : import_lines(text)) {
    if (line.empty() || line.starts_with(';')) continue;
    if (line.size() >= 16 && line.starts_with("Windows Registry")) continue;
    if (line.starts_with('[') && line.ends_with(']')) {
      // Any section header ends the open session, even one that is not a session. The values of
      // such a section are then ignored because nothing is open.
      finish_session(open, out.hosts, time_limit);
      std::string_view key = line.substr(1, line.size() - 2);
      size_t at = key.find("\\Sessions\\");
      // Lowercasing ASCII keeps the length, so the offset found in the copy also fits `key`. The
      // 10 added below is the length of "\Sessions\".
      if (at == std::string_view::npos) at = ascii_lower(key).find("\\sessions\\");
      if (at == std::string_view::npos) continue;
      std::string_view name = key.substr(at + 10);
      // Compared before decoding, so the name is matched in its escaped form.
      if (name.empty() || name == "Default%20Settings") continue;
      open = Session{decode_session_name(name), {}};
      continue;
    }
    if (!open) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name = strip_quotes(trim(line.substr(0, eq)));
    auto value = registry_value(trim(line.substr(eq + 1)));
    if (!value) continue;
    // A name that occurs twice in a section keeps its last value.
    open->values[name] = std::move(*value);
  }
  // No header follows the last session, so it is finished here.
  finish_session(open, out.hosts, time_limit);
  return out;
}

std::string convert_ppk(const std::string& path, std::chrono::milliseconds time_limit) {
  std::string_view file = path;
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  size_t dot = file.rfind('.');
  // The extension is looked for in the file name alone, so a dot in a folder does not count, and a
  // file called just ".ppk" is refused.
  if (dot == std::string_view::npos || dot == 0 || ascii_lower(file.substr(dot + 1)) != "ppk")
    throw CoreError::invalid("Expected a .ppk private key file.");
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw CoreError::io("Key file not found: " + path);
  // The path comes from an imported file: one that starts with "-" must not read as an option.
  std::string arg = path.starts_with('-') ? "./" + path : path;
  // puttygen 0.78 writes a private key only to a named file; /dev/stdout is our pipe, so the key
  // never touches the disk.
  process::RunOptions options;
  options.time_limit = time_limit;
  options.new_session = true;
  auto run = process::run_capture({"puttygen", arg, "-O", "private-openssh", "-o", "/dev/stdout"}, options);
  if (!run) throw CoreError::invalid("Could not convert .ppk — install puttygen (PuTTY) or use the SSH agent.");
  // Tested before the exit status so that a timeout is reported as one; a limit of 1500 ms reads
  // as 1.5 seconds.
  if (run->timed_out)
    throw CoreError::key(format("puttygen did not finish within {} seconds.", time_limit.count() / 1000.0));
  if (run->status != 0) {
    if (ppk_is_encrypted(path))
      throw CoreError::key("puttygen failed: the key is protected by a passphrase. Use the SSH agent, or remove the passphrase in PuTTYgen and import again.");
    throw CoreError::key("puttygen failed: " + std::string(trim(utf8_lossy(run->err))));
  }
  // utf8_lossy changes text only where it is not valid UTF-8, so a difference means bad bytes.
  if (utf8_lossy(run->out) != run->out) throw CoreError::key("puttygen returned non-UTF-8 output.");
  // An exit status of 0 is not enough: the output must also hold a private key marker.
  if (run->out.find("PRIVATE KEY") == std::string::npos) throw CoreError::key("puttygen did not produce an OpenSSH private key.");
  // The explicit move is needed because `out` is a member of the result, which a plain return
  // would copy.
  return std::move(run->out);
}

}  // namespace kavrin::imports
