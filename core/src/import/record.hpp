// The import record the three connection readers answer with, and the rules they share: reading an
// import file, the port rule, inlining a key file, the login-name fallback and [host:]port endpoints.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace kavrin::imports {

struct ImportedForward {
  std::string kind;  // "local", "remote" or "dynamic"
  std::string bind_host;
  uint16_t bind_port = 0;
  std::optional<std::string> target_host;  // none for dynamic forwards
  std::optional<uint16_t> target_port;
  Json to_json() const;
};

struct ImportedHost {
  std::string alias;
  std::string host;
  uint16_t port = 22;
  std::string username;
  std::optional<std::string> identity_file;
  std::optional<std::string> private_key;
  std::optional<std::string> proxy_jump;
  std::vector<ImportedForward> forwards;
  // A proxy of the source that is not an SSH hop and so was left out, in words for the dialog.
  std::optional<std::string> proxy_note;
  // Why the address cannot be used as read (a HostName token this import cannot expand), in words
  // for the dialog; a host with a note is shown but not imported.
  std::optional<std::string> host_note;
  Json to_json() const;
};

struct SessionImport {
  std::string source;  // "ssh_config", "putty" or "mobaxterm"
  std::string path;
  std::vector<ImportedHost> hosts;
  Json to_json() const;
};

// What a file that is not UTF-8 (and has no UTF-16 byte-order mark) is read as.
enum class Fallback { Refuse, Windows1252 };

// The whole file as UTF-8 text. A UTF-8 byte-order mark is dropped; a UTF-16 one (little or big
// endian, as Windows registry exports are written) decodes the rest from UTF-16. Other bytes that
// are not UTF-8 fail as io "could not read {path}: stream did not contain valid UTF-8", unless the
// fallback reads them as Windows-1252. An unreadable file fails as io "could not read {path}: {error}".
std::string read_import_text(const std::string& path, Fallback fallback = Fallback::Refuse);

// The text cut at line feeds, each line trimmed of Unicode white space.
std::vector<std::string_view> import_lines(std::string_view text);

// An optional "+" then decimal digits, 0 to 65535.
std::optional<uint16_t> parse_port(std::string_view text);

// The file's text when it can be read and holds "PRIVATE KEY"; nullopt otherwise.
std::optional<std::string> inline_private_key(const std::string& path);

// USER, else USERNAME (each when set and valid UTF-8, even empty), else "root".
std::string fallback_username();

struct Endpoint {
  std::string host;
  uint16_t port = 0;
};
// [host:]port, split at the last ":"; an empty or missing host is 127.0.0.1.
std::optional<Endpoint> parse_bind_spec(std::string_view text);

std::string ascii_lower(std::string_view s);
bool ends_with_ci(std::string_view s, std::string_view suffix);

}  // namespace kavrin::imports
