/*
 * Keeps two secrets in the system keyring through libsecret: the vault key and the sign-in tokens.
 * The vault key may also lie in a file in the data folder; get asks the keyring first, then the
 * file, and tries to move a key found there into the keyring. The tokens have no such file. Both
 * set functions throw when the keyring refuses, while reading treats a keyring error as a missing
 * item.
 */
#include "vault/keys.hpp"

#include <libsecret/secret.h>
#include <unistd.h>

#include "base/error.hpp"
#include "base/posix.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace kavrin::vault_keys {

namespace {

const SecretSchema* schema() {
  // Matched by attributes only, so the item is the same whichever program wrote it.
  static const SecretSchema s = {"app.kavrin.desktop.VaultKey",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// One keyring item by its service and account names; the vault key and the sign-in tokens each have one.
struct Item {
  const char* service;
  const char* account;
  const char* label;
};
constexpr Item kVaultItem{kService, kAccount, "Kavrin vault key"};
constexpr Item kTokensItem{auth_tokens::kService, auth_tokens::kAccount, "Kavrin sign-in"};

std::optional<std::string> keyring_read(const Item& item = kVaultItem) {
  GError* err = nullptr;
  gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", item.service, "account", item.account,
                                          nullptr);
  if (err) {
    g_error_free(err);
    return std::nullopt;
  }
  if (!pw) return std::nullopt;
  std::string value(pw);
  secret_password_free(pw);
  // Trimmed for this test only: a blank item counts as missing, any other value is returned as
  // stored.
  if (trim(value).empty()) return std::nullopt;
  return value;
}

// Empty on success, else the keyring's error text.
std::string keyring_write(const std::string& value, const Item& item = kVaultItem) {
  GError* err = nullptr;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, item.label, value.c_str(), nullptr, &err,
                                           "service", item.service, "account", item.account, nullptr);
  if (ok) return {};
  // The fallback keeps the text from being empty, which callers would take as success.
  std::string text = err ? err->message : "the keyring refused the item";
  if (err) g_error_free(err);
  return text;
}

void keyring_delete(const Item& item = kVaultItem) {
  GError* err = nullptr;
  secret_password_clear_sync(schema(), nullptr, &err, "service", item.service, "account", item.account, nullptr);
  if (err) g_error_free(err);
}

void ensure_data_dir(const std::filesystem::path& data_dir) {
  if (auto ec = files::create_dirs(data_dir, 0700)) throw CoreError::from_io(ec);
}

}  // namespace

std::filesystem::path vault_key_path(const std::filesystem::path& data_dir) { return data_dir / "vault-key"; }

std::optional<std::string> get(const std::filesystem::path& data_dir) {
  // A stored key wins, and a file beside it is then neither read nor removed.
  if (auto stored = keyring_read()) return stored;
  ensure_data_dir(data_dir);
  auto path = vault_key_path(data_dir);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  auto text = files::read_all(path);
  if (!text) throw CoreError::io("Could not read " + path.string() + ".");
  // utf8_lossy returns valid text unchanged, so a difference means an invalid sequence.
  if (utf8_lossy(*text) != *text) throw CoreError::io(path.string() + " is not valid UTF-8.");
  // White space around the key, such as a final line feed, is not part of it.
  std::string key(trim(*text));
  if (key.empty()) return std::nullopt;
  // Moved, not copied: the file goes only once the keyring holds the key.
  if (keyring_write(key).empty()) ::unlink(path.c_str());
  // Returned even when the keyring refused it; the file then stays, and a later call can try the
  // move again.
  return key;
}

void set(const std::string& value) {
  auto err = keyring_write(value);
  if (!err.empty()) {
    throw CoreError::invalid("The system keyring could not store the vault key (" + err +
                             "). Keep a protection level that asks for your master password.");
  }
}

// Both places must be emptied: a file left behind would be picked up by the next get and moved
// into the keyring.
void clear(const std::filesystem::path& data_dir) {
  keyring_delete();
  ensure_data_dir(data_dir);
  auto path = vault_key_path(data_dir);
  // A missing file is fine, as get may have moved the key into the keyring before.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) posix::throw_errno(errno);
}

namespace auth_tokens {

// With no file to fall back on, nullopt covers a keyring error as well as a missing or blank item.
std::optional<std::string> get() { return keyring_read(kTokensItem); }

void set(const std::string& value) {
  auto err = keyring_write(value, kTokensItem);
  if (!err.empty()) {
    throw CoreError::invalid("The system keyring could not store the sign-in (" + err +
                             "). The session ends when Kavrin closes.");
  }
}

void clear() { keyring_delete(kTokensItem); }

}  // namespace auth_tokens

}  // namespace kavrin::vault_keys
