// Service probes: whether the service behind a recipe is there, and whether it works. Every recipe of
// a server is probed by one batched script over one exec channel (the script on standard input), split
// by marker lines that carry a per-run nonce and each recipe id injectively; a recipe the output does
// not cover is probed by itself with two plain commands.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "services/recipe.hpp"
#include "ssh/session.hpp"

namespace kavrin::recipes {

// Goes before every single remote command of a recipe: a fixed search path and "set -e".
inline constexpr std::string_view kStepPrefix =
    "export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin; set -e; ";

// The prefix and the script trimmed of Unicode white space.
std::string step_command(std::string_view script);

enum class ServiceState { Missing, Installed, Healthy, Unhealthy };

struct ServiceProbe {
  std::string recipe_id;
  ServiceState state = ServiceState::Missing;
  std::string detect_output;
  std::optional<std::string> health_output;
  Json to_json() const;
  bool operator==(const ServiceProbe&) const = default;
};

// The batched script, its marker lines "<marker> BEGIN <key>" … "<marker> END <key>" with the marker
// of `nonce` (probe_marker) and the id's remote::section_key.
std::string build_probe_script(const std::vector<ServiceRecipe>& recipes, const std::string& nonce);
std::string probe_marker(const std::string& nonce);
// The command that runs the script it reads from standard input, in the login shell (the eval on a
// line of its own: "set -e" is not suspended in the recipes' subshells as in an "&&" list).
inline constexpr std::string_view kProbeReader = "kv_s=$(cat)\neval \"$kv_s\"";
// The records in the order of their blocks in the output (lines that start with `marker`); never fails.
std::vector<ServiceProbe> parse_probe_output(std::string_view stdout_text, const std::vector<ServiceRecipe>& recipes,
                                             std::string_view marker);
// The first line of the trimmed standard output, else of the trimmed standard error.
std::string pick_output_line(std::string_view out, std::string_view err);

// The batched answer matched to the recipes: a recipe whose block is missing (the output was cut, the
// script ended early) answers none and is probed on its own by the caller. Blocks of ids no recipe has are dropped.
std::vector<std::optional<ServiceProbe>> match_probes(std::vector<ServiceProbe> parsed,
                                                      const std::vector<ServiceRecipe>& recipes);

Task<ServiceProbe> probe_recipe(SshSession& session, ServiceRecipe recipe);
// One batched exec for the whole list (none for an empty list), then single probes for what it missed.
Task<std::vector<ServiceProbe>> probe_all(SshSession& session, std::vector<ServiceRecipe> recipes);

}  // namespace kavrin::recipes
