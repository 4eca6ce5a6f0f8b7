// The vault key store: one item of the user's keyring (Secret Service) that remembers the vault key, and
// the legacy "vault-key" file that earlier installations kept in the data folder. The sign-in tokens
// keep a second item beside it.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace kavrin::vault_keys {

inline constexpr const char* kService = "kavrin.vault";
inline constexpr const char* kAccount = "vault-key";

// The key text, moving a legacy file's key into the keyring on the way; nullopt when none is stored.
// Keyring errors count as no key. Throws CoreError io for a legacy file that exists but cannot be read.
std::optional<std::string> get(const std::filesystem::path& data_dir);
// Throws CoreError invalid with a sentence when the keyring cannot store the key.
void set(const std::string& value);
// Removes the keyring item (errors ignored) and the legacy file.
void clear(const std::filesystem::path& data_dir);

std::filesystem::path vault_key_path(const std::filesystem::path& data_dir);

// The cloud sign-in's tokens, as the interface's text, in a keyring item of their own (same schema).
namespace auth_tokens {
inline constexpr const char* kService = "kavrin.auth";
inline constexpr const char* kAccount = "tokens";
// nullopt when none is stored or the keyring cannot be read.
std::optional<std::string> get();
// Throws CoreError invalid with a sentence when the keyring cannot store them.
void set(const std::string& value);
// Errors ignored: nothing stored is the goal.
void clear();
}  // namespace auth_tokens

}  // namespace kavrin::vault_keys
