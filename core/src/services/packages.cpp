/*
 * Installs, lists and removes recipe packages in the local catalogue folder, where a recipe is
 * <id>.yaml and its optional page is panels/<id>.html. The id becomes part of both paths, so the
 * functions that receive one pass it through checked_recipe_id first and use what that returns.
 * Installing checks the hash and the version before it replaces anything. Nothing is cached here:
 * the folder is the shared state, and each call looks it up again.
 */
#include "services/packages.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/error.hpp"
#include "services/recipe_dirs.hpp"
#include "services/recipe_loader.hpp"
#include "util/ascii.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"

namespace kavrin::recipes {

namespace fs = std::filesystem;

namespace {

fs::path folder() {
  auto dir = catalogue_dir();
  if (!dir) throw CoreError::invalid("Recipes directory is not configured.");
  return *dir;
}

// Replaces `path` with `data` through a sibling and a rename, so a poll never reads a half-written
// recipe and a failed write keeps the old one; the system's message on failure.
std::optional<std::string> write_file(const fs::path& path, std::string_view data) {
  // A set error code converts to true, so the branch is the failure. Mode 0644 lets the owner
  // write and others read.
  if (auto ec = files::write_atomic(path, data, 0644)) return ec.message();
  return std::nullopt;
}

fs::path panel_path(const fs::path& dir, const std::string& id) { return dir / "panels" / (id + ".html"); }

// The version of a recipe text, or none when it is not a readable recipe.
std::optional<uint32_t> recipe_version(const std::string& id, std::string_view text) {
  // Only a CoreError from the parser means "not readable"; other exceptions go on to the caller.
  try {
    return parse_recipe(id, text).version;
  } catch (const CoreError&) {
    return std::nullopt;
  }
}

// None stands for a missing file as well as one that cannot be opened; refuse_downgrade treats
// both as nothing stored.
std::optional<std::string> read_text(const fs::path& path) {
  if (!is_regular(path)) return std::nullopt;
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A validly signed but older package (a replayed catalogue answer) must not downgrade the recipe
// stored under its id; the same or a newer version replaces it.
void refuse_downgrade(const fs::path& yaml, const std::string& id, std::string_view yaml_body) {
  auto stored = read_text(yaml);
  if (!stored) return;
  auto old_version = recipe_version(id, *stored);
  auto new_version = recipe_version(id, yaml_body);
  // With version 5 stored, 4 is refused while 5 and 6 pass. If either version cannot be read there
  // is nothing to compare, so a damaged stored recipe does not block its replacement.
  if (old_version && new_version && *new_version < *old_version)
    throw CoreError::invalid(format("Recipe {} version {} is older than the installed version {}.", id, *new_version,
                                    *old_version));
}

}  // namespace

Json InstalledPackage::to_json() const {
  Json j = Json::object();
  j["recipeId"] = recipe_id;
  j["hasPanel"] = has_panel;
  j["yamlPath"] = yaml_path;
  return j;
}

// Refuses separators and double dots so that the id stays one file name inside the folder. Use the
// returned text, not the argument, because it is trimmed.
std::string checked_recipe_id(std::string_view id) {
  std::string t(unicode_trim(id));
  if (t.empty() || t.find('/') != std::string::npos || t.find('\\') != std::string::npos ||
      t.find("..") != std::string::npos || t.find('\0') != std::string::npos)
    throw CoreError::invalid("Invalid recipe id.");
  return t;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw CoreError::invalid("SHA-256 is not available.");
  // SHA-256 gives 32 bytes, so the text has 64 digits.
  return hex_encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// The order matters: id and hash are checked before the folder is created, and the downgrade check
// needs the old file, so it runs before the write.
InstalledPackage install_package(std::string_view recipe_id, std::string_view yaml_body, std::string_view sha256,
                                 std::optional<std::string> panel_html) {
  std::string id = checked_recipe_id(recipe_id);
  // The hash covers the body exactly as given, and the same bytes are stored. The expected value
  // is trimmed and lowered, so its letter case does not matter.
  if (sha256_hex(yaml_body) != lower_ascii(unicode_trim(sha256)))
    throw CoreError::invalid("Recipe SHA-256 does not match the catalogue entry.");
  fs::path dir = folder();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw CoreError::io(format("Creating recipes dir: {}", ec.message()));
  fs::path yaml = dir / (id + ".yaml");
  refuse_downgrade(yaml, id, yaml_body);
  if (auto err = write_file(yaml, yaml_body)) throw CoreError::io(format("Writing recipe YAML: {}", *err));
  bool has_panel = false;
  std::string_view page = panel_html ? unicode_trim(*panel_html) : std::string_view();
  if (page.empty()) {
    // A package without a page, or with a blank one, drops the page of an earlier install, which
    // would otherwise still be listed with the new recipe. A missing page is no error.
    fs::remove(panel_path(dir, id), ec);
  } else {
    fs::create_directories(dir / "panels", ec);
    if (ec) throw CoreError::io(format("Creating panels dir: {}", ec.message()));
    if (auto err = write_file(panel_path(dir, id), page)) throw CoreError::io(format("Writing panel HTML: {}", *err));
    has_panel = true;
  }
  return InstalledPackage{id, has_panel, display_path(yaml)};
}

void remove_package(std::string_view recipe_id) {
  std::string id = checked_recipe_id(recipe_id);
  fs::path dir = folder();
  fs::path yaml = dir / (id + ".yaml");
  std::error_code ec;
  // A missing recipe is not an error, even if it vanishes between the check and the removal:
  // remove then returns false with the code clear. The page is removed in either case.
  if (is_regular(yaml) && !fs::remove(yaml, ec) && ec) throw CoreError::io(format("Removing recipe: {}", ec.message()));
  fs::remove(panel_path(dir, id), ec);
}

std::vector<InstalledPackage> list_installed() {
  fs::path dir = folder();
  std::error_code ec;
  // A folder that does not exist yet means nothing is installed, while one that is not configured
  // has already thrown above.
  if (!fs::is_directory(dir, ec)) return {};
  std::vector<fs::directory_entry> entries;
  try {
    entries = sorted_entries(dir);
  } catch (const fs::filesystem_error& e) {
    throw CoreError::io(format("Reading recipes dir: {}", e.code().message()));
  }
  std::vector<InstalledPackage> out;
  for (const auto& e : entries) {
    std::string file_name = e.path().filename().native();
    if (!is_recipe_file_name(file_name)) continue;
    std::string stem = e.path().stem().native();
    // The lossy conversion changes a name that is not valid UTF-8, so the comparison skips files
    // whose id could not be passed on as text.
    if (stem.empty() || utf8_lossy(stem) != stem) continue;
    out.push_back(InstalledPackage{stem, is_regular(panel_path(dir, stem)), display_path(e.path())});
  }
  return out;
}

std::optional<std::string> panel_html(std::string_view recipe_id) {
  std::string id = checked_recipe_id(recipe_id);
  fs::path page = panel_path(folder(), id);
  // No page is an ordinary answer, none; a page that exists but cannot be read is an error.
  if (!is_regular(page)) return std::nullopt;
  std::ifstream f(page, std::ios::binary);
  if (!f) throw CoreError::io(format("Reading panel: {}", std::strerror(errno)));
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Streams need not set errno, so EIO stands in when it is zero.
  if (f.bad()) throw CoreError::io(format("Reading panel: {}", std::strerror(errno ? errno : EIO)));
  if (utf8_lossy(text) != text) throw CoreError::io("Reading panel: stream did not contain valid UTF-8");
  return text;
}

}  // namespace kavrin::recipes
