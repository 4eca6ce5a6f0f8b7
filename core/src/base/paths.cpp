#include "base/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "base/error.hpp"

namespace kavrin {

static std::filesystem::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return {};
}

static std::filesystem::path xdg(const char* var, const char* fallback_under_home) {
  if (const char* v = std::getenv(var); v && *v && v[0] == '/') return v;
  auto home = home_dir();
  if (home.empty()) throw CoreError::io(std::string("No home folder is known to resolve ") + var + ".");
  return home / fallback_under_home;
}

AppPaths resolve_app_paths() {
  AppPaths p;
  std::string id(kAppIdentifier);
  p.data_dir = xdg("XDG_DATA_HOME", ".local/share") / id;
  p.cache_dir = xdg("XDG_CACHE_HOME", ".cache") / id;
  p.log_dir = xdg("XDG_STATE_HOME", ".local/state") / id / "logs";
  return p;
}

}  // namespace kavrin
