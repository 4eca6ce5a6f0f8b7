#include "ssh/pipeline.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "ssh/libssh_imports.hpp"

namespace kavrin::ssh::pipeline {

namespace {

constexpr const char* kLog = "kavrin_lib::ssh";

// The sessions allowed; few at a time (those signing in), each used by its reactor thread.
std::mutex g_mu;
std::vector<ssh_session> g_allowed;  // under g_mu
bool g_installed = false;

bool install_hook() {
  if (const char* on = std::getenv("KAVRIN_SSH_PIPELINE"); on && std::string_view(on) == "0") {
    log::info(kLog, "sign-in requests wait for the service's acceptance: KAVRIN_SSH_PIPELINE=0");
    return false;
  }
  // The hook relies on how libssh 0.10's authentication calls ssh_service_request (once for each
  // request, going on only when it answers SSH_OK); another series may not.
  const char* version = ::ssh_version(0);
  if (!version || !imports::tested_libssh(version)) {
    log::warn(kLog, std::string("sign-in requests wait for the service's acceptance: the pipelining was tested with "
                                "libssh 0.10, this is libssh ") +
                        (version ? version : "of an unknown version"));
    return false;
  }
  imports::Import hooked[] = {{"ssh_service_request", reinterpret_cast<void*>(&service_request)}};
  if (auto why = imports::redirect(hooked, std::size(hooked)); !why.empty()) {
    log::info(kLog, "sign-in requests wait for the service's acceptance: " + why);
    return false;
  }
  return true;
}

}  // namespace

bool installed() {
  static std::once_flag once;
  std::call_once(once, [] { g_installed = install_hook(); });
  return g_installed;
}

void allow(ssh_session s) {
  if (!s || !installed()) return;
  std::lock_guard lk(g_mu);
  if (std::find(g_allowed.begin(), g_allowed.end(), s) == g_allowed.end()) g_allowed.push_back(s);
}

void forget(ssh_session s) {
  std::lock_guard lk(g_mu);
  std::erase(g_allowed, s);
}

bool allowed(ssh_session s) {
  std::lock_guard lk(g_mu);
  return std::find(g_allowed.begin(), g_allowed.end(), s) != g_allowed.end();
}

bool signs_without_server_algorithms(ssh_key key) {
  switch (ssh_key_type(key)) {
    case SSH_KEYTYPE_ED25519:
    case SSH_KEYTYPE_ECDSA_P256:
    case SSH_KEYTYPE_ECDSA_P384:
    case SSH_KEYTYPE_ECDSA_P521: return true;
    default: return false;
  }
}

int service_request(ssh_session s, const char* service) {
  int rc = ::ssh_service_request(s, service);
  // SSH_AGAIN: the request is sent and its answer not in yet. libssh's caller would return and try
  // again later; for an allowed session it sends its authentication request now.
  if (rc == SSH_AGAIN && service && std::strcmp(service, "ssh-userauth") == 0 && allowed(s)) return SSH_OK;
  return rc;
}

}  // namespace kavrin::ssh::pipeline
