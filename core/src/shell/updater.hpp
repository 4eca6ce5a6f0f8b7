// The shell's updater service: asks the release server for a newer version, downloads the package,
// checks its minisign signature (Ed25519 over the BLAKE2b-512 of the file) under the build's public
// key and only then replaces the installed executable. Blocking; the plugin runs it off the main loop.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "shell/http.hpp"

namespace kavrin::shell::updater {

struct UpdateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Config {
  std::string base_url;  // the release server; empty: no release server, nothing is ever asked
  std::string pubkey;    // Base64 of the minisign public-key file
  std::string target = "linux";
  std::string arch;
  std::string current_version;
  std::filesystem::path executable;    // the installed program this process runs
  std::filesystem::path download_dir;  // where packages wait for their signature check
};

struct Update {
  std::string version;
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
  std::string date;
  std::string notes;
};

// The endpoints in the order they are asked: the latest release first, then the one for this version.
std::vector<std::string> endpoints(const Config& cfg);

// The first endpoint that answers decides: 204 or a version that is not newer is no update. When every
// endpoint fails, the last failure is thrown.
std::optional<Update> check(const Config& cfg, std::chrono::milliseconds timeout, const HttpHeaders& headers);

struct Progress {
  std::function<void(std::optional<uint64_t>)> started;
  std::function<void(size_t)> chunk;
  std::function<void()> finished;
};

// Refuses an install it cannot replace before fetching anything; downloads, verifies (a package whose
// signature does not verify is deleted and nothing is installed), then swaps the executable atomically.
void download_and_install(const Config& cfg, const Update& update, const Progress& progress);

// ---- the pieces, for tests ---------------------------------------------------------------------------

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};
PublicKey parse_public_key(std::string_view base64_file);

// Verifies a signature file (Base64 text) against the BLAKE2b-512 digest of the signed bytes.
void verify(const PublicKey& key, std::string_view base64_signature_file, const std::array<uint8_t, 64>& digest);

bool is_newer(std::string_view latest, std::string_view current);

// Throws with a clear message when this process may not replace `exe`.
void ensure_replaceable(const std::filesystem::path& exe);

// The installed executable, resolved once at start (after an update /proc/self/exe names the old file).
const std::filesystem::path& installed_executable();

}  // namespace kavrin::shell::updater
