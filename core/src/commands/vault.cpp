// The core's share of the vault: the keyring items for the vault key and the sign-in tokens, and the
// owner-authentication gate.
#include <cstring>

#include "commands/dispatch.hpp"
#include "base/error.hpp"
#include "vault/presence.hpp"
#include "commands/state.hpp"
#include "vault/keys.hpp"

namespace kavrin::commands {

namespace {

// The running app's paths come first. Without a state or an app the paths are resolved afresh, and
// a CoreError from that is thrown again as an invalid error with the same message.
std::filesystem::path data_dir(CallContext& c) {
  if (c.state && c.state->app) return c.state->app->paths().data_dir;
  try {
    return resolve_app_paths().data_dir;
  } catch (const CoreError& e) {
    throw CoreError::invalid(e.message());
  }
}

// An absent key becomes JSON null rather than an error.
Json vault_keychain_get(CallContext& c) {
  auto key = vault_keys::get(data_dir(c));
  return key ? Json(*key) : Json(nullptr);
}

Json vault_keychain_set(CallContext& c) {
  vault_keys::set(c.args.text("value"));
  return nullptr;
}

Json vault_keychain_clear(CallContext& c) {
  vault_keys::clear(data_dir(c));
  return nullptr;
}

Json auth_tokens_get(CallContext&) {
  auto tokens = vault_keys::auth_tokens::get();
  return tokens ? Json(*tokens) : Json(nullptr);
}

Json auth_tokens_set(CallContext& c) {
  vault_keys::auth_tokens::set(c.args.text("value"));
  return nullptr;
}

Json auth_tokens_clear(CallContext&) {
  vault_keys::auth_tokens::clear();
  return nullptr;
}

bool check_presence_available() { return kavrin_presence_available() != 0; }

bool run_presence_prompt(std::string reason) {
  // A reason with a NUL byte cannot cross into C: the default reason is shown instead.
  if (reason.find('\0') != std::string::npos) reason = presence::kDefaultReason;
  // The parameter owns the text, so the pointer stays valid until the prompt returns. Any nonzero
  // answer counts as success.
  return kavrin_presence_prompt(reason.c_str()) != 0;
}

Task<Json> presence_available(CallContext&) {
  bool ok = co_await Runtime::get().run_blocking(check_presence_available);
  co_return ok;
}

// Takes its own string to the blocking pool, so nothing there refers back to the call's arguments.
// Calling it moves the string out, so one object serves one prompt.
struct PromptCall {
  std::string reason;
  bool operator()() { return run_presence_prompt(std::move(reason)); }
};

Task<Json> presence_prompt(CallContext& c) {
  // gcc12-coro: named before the co_await.
  PromptCall prompt{c.args.text("reason")};
  // A prompt that answers zero ends as a false result, not as an exception, so the caller has to
  // look at the value.
  bool ok = co_await Runtime::get().run_blocking(std::move(prompt));
  co_return ok;
}

}  // namespace

void bind_vault(Binder& b) {
  b.sync("vault_keychain_get", vault_keychain_get);
  b.sync("vault_keychain_set", vault_keychain_set);
  b.sync("vault_keychain_clear", vault_keychain_clear);
  b.sync("auth_tokens_get", auth_tokens_get);
  b.sync("auth_tokens_set", auth_tokens_set);
  b.sync("auth_tokens_clear", auth_tokens_clear);
  // Both wait on the blocking pool and so are coroutines bound with async; the handlers above
  // return their Json directly.
  b.async("presence_available", presence_available);
  b.async("presence_prompt", presence_prompt);
}

}  // namespace kavrin::commands
