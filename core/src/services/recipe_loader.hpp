// The complete recipe list: the built-in recipes, then the recipe files of the recipes folder, where a
// file replaces a built-in recipe of the same id. Read afresh on every call; nothing is cached.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "services/recipe.hpp"

namespace kavrin::recipes {

struct LoadedRecipe {
  ServiceRecipe recipe;
  bool external = false;  // read from the folder (also when it replaces a built-in one)
};

// Ordered by id, byte by byte. Any unreadable or invalid file fails the whole load (CoreError invalid).
std::vector<LoadedRecipe> load_recipes();
std::vector<ServiceRecipe> load_recipe_list();
// The recipe whose id equals `id` byte for byte; CoreError invalid "Unknown service recipe: {}".
ServiceRecipe find_recipe(std::string_view id);

// What a run of a built-in recipe writes first (the vendor's installer runs as root); none for a
// recipe that is not exactly a built-in one, and for uninstall runs.
std::optional<std::string> install_notice(const ServiceRecipe& recipe);

// A recipe as the interface lists it.
struct RecipeInfo {
  std::string id, name;
  uint32_t version = 0;
  std::string summary, category;
  std::vector<uint16_t> ports;
  std::vector<std::string> config_paths;
  bool has_install = false, has_uninstall = false, external = false, has_panel = false;
  Json to_json() const;
};
std::vector<RecipeInfo> catalogue();

// Reading a folder entry's name: its extension (after the last dot, none for a leading-dot-only name)
// and the name without it. Shared with the installed packages' listing.
bool is_recipe_file_name(const std::string& file_name);
// A path as messages show it (invalid UTF-8 replaced).
std::string display_path(const std::filesystem::path& p);
// The folder's entries sorted by the raw bytes of their names; entries that cannot be read are
// passed over. Throws std::filesystem::filesystem_error when the folder cannot be listed.
std::vector<std::filesystem::directory_entry> sorted_entries(const std::filesystem::path& dir);
// Whether `p` names a regular file (links followed); false on any error.
bool is_regular(const std::filesystem::path& p);

}  // namespace kavrin::recipes
