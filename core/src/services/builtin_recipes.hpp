// The recipes compiled into the program: table id, YAML text, and for the few whose install runs a
// vendor's installer as root, the line that says so at the top of the run's log.
#pragma once
#include <span>

namespace kavrin::recipes {

struct BuiltinRecipe {
  const char* id;
  const char* yaml;
  const char* install_notice;  // null for most
};

// In table order: docker, nginx, postgresql, redis, node, python, certbot, ufw, fail2ban.
std::span<const BuiltinRecipe> builtin_recipes();

}  // namespace kavrin::recipes
