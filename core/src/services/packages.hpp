// Recipe packages stored in the recipes folder: "{id}.yaml" and, when the package has one, its panel
// page "panels/{id}.html". The loader reads the stored recipe like any other folder file.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace kavrin::recipes {

struct InstalledPackage {
  std::string recipe_id;
  bool has_panel = false;
  std::string yaml_path;
  Json to_json() const;
};

// The one id check of every package command: the id trimmed of Unicode white space; CoreError
// invalid "Invalid recipe id." when it is empty or holds "/", "\", ".." or a NUL (every system call
// would cut the path at the NUL and act on another file).
std::string checked_recipe_id(std::string_view id);

InstalledPackage install_package(std::string_view recipe_id, std::string_view yaml_body, std::string_view sha256,
                                 std::optional<std::string> panel_html);
void remove_package(std::string_view recipe_id);
std::vector<InstalledPackage> list_installed();
std::optional<std::string> panel_html(std::string_view recipe_id);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace kavrin::recipes
