#include "services/recipe_loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "base/error.hpp"
#include "services/builtin_recipes.hpp"
#include "services/recipe_dirs.hpp"
#include "util/ascii.hpp"
#include "util/format.hpp"
#include "util/utf8.hpp"

namespace kavrin::recipes {

namespace fs = std::filesystem;

namespace {

bool valid_utf8(std::string_view s) { return utf8_lossy(s) == s; }

// The whole file as UTF-8, or the system's reason it cannot be read as such (a folder is refused);
// nullopt for a FIFO, socket or device (a FIFO named *.yaml would block the open or the read for ever). Opened without
// blocking and judged by what was opened, so a file swapped for a FIFO after a check changes nothing.
std::optional<std::string> read_text(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw CoreError::invalid(format("Reading {}: {}", display_path(p), std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // A folder so named is a mistake to report, as before; a FIFO, socket or device is passed over.
    if (S_ISDIR(st.st_mode)) throw CoreError::invalid(format("Reading {}: {}", display_path(p), std::strerror(EISDIR)));
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      throw CoreError::invalid(format("Reading {}: {}", display_path(p), std::strerror(e)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!valid_utf8(out)) throw CoreError::invalid(format("Reading {}: stream did not contain valid UTF-8", display_path(p)));
  return out;
}

}  // namespace

std::string display_path(const fs::path& p) { return utf8_lossy(p.native()); }

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_recipe_file_name(const std::string& file_name) {
  fs::path name(file_name);
  auto ext = name.extension().native();  // "" for a name whose only dot leads it
  if (ext.empty()) return false;
  ext = lower_ascii(ext.substr(1));
  return ext == "yaml" || ext == "yml";
}

std::vector<fs::directory_entry> sorted_entries(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  fs::directory_iterator it(dir);  // throws when the folder cannot be listed
  for (fs::directory_iterator end; it != end;) {
    out.push_back(*it);
    std::error_code ec;
    it.increment(ec);
    if (ec) throw fs::filesystem_error("listing the recipes folder", dir, ec);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  return out;
}

std::vector<LoadedRecipe> load_recipes() {
  std::map<std::string, LoadedRecipe> by_id;
  for (const auto& b : builtin_recipes()) {
    auto r = parse_recipe(b.id, b.yaml);
    if (r.id != b.id) throw CoreError::invalid(format("Recipe file {} declares id {}", b.id, r.id));
    std::string id = r.id;
    by_id[id] = LoadedRecipe{std::move(r), false};
  }
  std::vector<LoadedRecipe> folder;
  if (auto dir = external_dir()) {
    std::error_code ec;
    if (fs::is_directory(*dir, ec)) {
      std::vector<fs::directory_entry> entries;
      try {
        entries = sorted_entries(*dir);
      } catch (const fs::filesystem_error& e) {
        throw CoreError::invalid(format("Reading recipes dir: {}", e.code().message()));
      }
      for (const auto& e : entries) {
        std::string file_name = e.path().filename().native();
        if (!is_recipe_file_name(file_name)) continue;
        auto text = read_text(e.path());
        if (!text) continue;
        std::string stem = e.path().stem().native();
        std::string name = valid_utf8(stem) ? stem : "external";
        folder.push_back(LoadedRecipe{parse_recipe(name, *text), true});
      }
    }
  }
  for (auto& r : folder) {
    std::string id = r.recipe.id;
    by_id[id] = std::move(r);
  }
  std::vector<LoadedRecipe> out;
  out.reserve(by_id.size());
  for (auto& [id, r] : by_id) out.push_back(std::move(r));
  return out;
}

std::vector<ServiceRecipe> load_recipe_list() {
  std::vector<ServiceRecipe> out;
  for (auto& r : load_recipes()) out.push_back(std::move(r.recipe));
  return out;
}

ServiceRecipe find_recipe(std::string_view id) {
  for (auto& r : load_recipe_list())
    if (r.id == id) return r;
  throw CoreError::invalid(format("Unknown service recipe: {}", id));
}

std::optional<std::string> install_notice(const ServiceRecipe& recipe) {
  for (const auto& b : builtin_recipes()) {
    if (!b.install_notice || recipe.id != b.id) continue;
    if (parse_recipe(b.id, b.yaml) == recipe) return std::string(b.install_notice);
  }
  return std::nullopt;
}

Json RecipeInfo::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["version"] = version;
  j["summary"] = summary;
  j["category"] = category;
  j["ports"] = ports;
  j["configPaths"] = config_paths;
  j["hasInstall"] = has_install;
  j["hasUninstall"] = has_uninstall;
  j["external"] = external;
  j["hasPanel"] = has_panel;
  return j;
}

std::vector<RecipeInfo> catalogue() {
  auto loaded = load_recipes();
  auto dir = external_dir();
  std::vector<RecipeInfo> out;
  out.reserve(loaded.size());
  for (auto& l : loaded) {
    const auto& r = l.recipe;
    RecipeInfo i;
    i.id = r.id;
    i.name = r.name;
    i.version = r.version;
    i.summary = r.summary;
    i.category = r.category;
    i.ports = r.ports;
    i.config_paths = r.config_paths;
    i.has_install = !r.install.empty();
    i.has_uninstall = !r.uninstall.empty();
    i.external = l.external;
    // The id is a file name here only when it stays one name inside "panels".
    i.has_panel = dir && r.id.find('/') == std::string::npos && r.id.find('\0') == std::string::npos &&
                  r.id != "." && r.id != ".." && is_regular(*dir / "panels" / (r.id + ".html"));
    out.push_back(std::move(i));
  }
  return out;
}

}  // namespace kavrin::recipes
