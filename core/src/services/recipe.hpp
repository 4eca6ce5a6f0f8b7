// Service recipes: the records read from a recipe's YAML text and the one reading of that text.
//
// yaml-cpp only parses; the typing rules are our own decoder's (recipe.cpp): only the six spellings
// of true and false are booleans, a quoted "1" is a text and never a number, duplicate keys are
// refused, YAML null counts as absent, numbers are range-checked, and the first missing required key
// is named in declaration order.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace kavrin::recipes {

struct RecipeStep {
  std::string name;
  std::string run;
  std::optional<std::string> when;
  bool required = true;
  bool operator==(const RecipeStep&) const = default;
};

struct RecipePanel {
  std::string entry;
  bool operator==(const RecipePanel&) const = default;
};

struct ServiceRecipe {
  std::string id;
  std::string name;
  uint32_t version = 0;
  std::string summary;
  std::string category;
  std::vector<uint16_t> ports;
  std::vector<std::string> config_paths;
  std::string detect;
  std::optional<std::string> health;
  std::vector<RecipeStep> install;
  std::vector<RecipeStep> uninstall;
  std::optional<RecipePanel> panel;
  bool operator==(const ServiceRecipe&) const = default;
};

// Reads one recipe document. `name` only names the recipe in messages. CoreError invalid
// "Recipe {} is invalid: {}" with the reader's message, or "Recipe {} is missing an id".
ServiceRecipe parse_recipe(std::string_view name, std::string_view text);

}  // namespace kavrin::recipes
