// PuTTY's saved sessions from a registry export (.reg) as import candidates, and the conversion of
// PuTTY keys (.ppk) to OpenSSH private keys with the external puttygen.
#pragma once
#include <chrono>
#include <optional>
#include <string>

#include "import/record.hpp"

namespace kavrin::imports {

// How long puttygen may take for one key. It never needs long; a key it cannot read without a
// passphrase makes it fail at once, and the limit covers whatever else could make it wait.
inline constexpr std::chrono::milliseconds kPuttygenTimeLimit{10'000};

// Source "putty": one host per SSH session of the export. Keys are converted with `time_limit` each.
SessionImport putty_import(const std::string& path, std::chrono::milliseconds time_limit = kPuttygenTimeLimit);

// The OpenSSH private key text puttygen makes of a .ppk file, or the CoreError that says why not.
std::string convert_ppk(const std::string& path, std::chrono::milliseconds time_limit = kPuttygenTimeLimit);

// A PuTTY forward endpoint: trimmed, then [host:]port as parse_bind_spec reads it.
std::optional<Endpoint> parse_forward_endpoint(std::string_view text);

}  // namespace kavrin::imports
