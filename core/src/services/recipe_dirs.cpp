/*
 * Keeps two optional paths for the whole process, each behind its own mutex and empty until first
 * set. Readers get a copy made under the lock, so a later set does not change a path already
 * handed out.
 */
#include "services/recipe_dirs.hpp"

#include <mutex>

namespace kavrin::recipes {

namespace {
std::mutex g_external_mu;
std::optional<std::filesystem::path> g_external;
std::mutex g_catalogue_mu;
std::optional<std::filesystem::path> g_catalogue;
}  // namespace

void set_external_dir(std::filesystem::path p) {
  std::lock_guard lk(g_external_mu);
  g_external = std::move(p);
}
std::optional<std::filesystem::path> external_dir() {
  std::lock_guard lk(g_external_mu);
  return g_external;
}
void set_catalogue_dir(std::filesystem::path p) {
  std::lock_guard lk(g_catalogue_mu);
  g_catalogue = std::move(p);
}
std::optional<std::filesystem::path> catalogue_dir() {
  std::lock_guard lk(g_catalogue_mu);
  return g_catalogue;
}

}  // namespace kavrin::recipes
