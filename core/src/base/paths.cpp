/*
 * Builds each folder from its environment variable or from a default under the home folder;
 * nothing is created on disk here.
 */
#include "base/paths.hpp"

#include <cstdlib>

#include "base/error.hpp"
#include "base/posix.hpp"

namespace kavrin {

static std::filesystem::path xdg(const char* var, const char* fallback_under_home) {
  // Unset, empty and relative values all take the fallback; a relative one would change meaning
  // with the working directory.
  if (const char* v = std::getenv(var); v && *v && v[0] == '/') return v;
  auto home = posix::home_dir();
  if (!home) throw CoreError::io(std::string("No home folder is known to resolve ") + var + ".");
  return std::filesystem::path(*home) / fallback_under_home;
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
