// The two process-wide settings that hold the user's recipes folder.
#pragma once
#include <filesystem>
#include <optional>

namespace kavrin::recipes {

// The folder from which the service catalogue loads the user's recipes ("external recipes dir lock").
void set_external_dir(std::filesystem::path p);
std::optional<std::filesystem::path> external_dir();
// The folder into which catalogue packages are installed ("catalogue recipes dir lock").
void set_catalogue_dir(std::filesystem::path p);
std::optional<std::filesystem::path> catalogue_dir();

}  // namespace kavrin::recipes
