// Small file helpers for the core's own state files.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kavrin::files {

namespace fs = std::filesystem;

// The whole file, or nullopt when it is missing or cannot be read.
std::optional<std::string> read_all(const fs::path& path);

// Writes `data` to a temporary file beside `path` with `mode`, flushes it and renames it into place, so
// a reader (or a crash) sees the old or the new content whole. The folder is created (0700) when
// missing. Returns the error, empty on success.
std::error_code write_atomic(const fs::path& path, std::string_view data, unsigned mode = 0600);

// Creates the folder and its missing parents with `mode`; an existing folder is fine.
std::error_code create_dirs(const fs::path& path, unsigned mode = 0700);

// Moves a damaged file out of the way as "<name>.corrupt-<UTC stamp>" (with "-2", "-3", ... after
// it when a copy of that second is kept already) so nothing overwrites it; answers the new path.
std::optional<fs::path> move_aside(const fs::path& path);

// Removes what write_atomic left in `dir` when a process ended mid-write ("<name>.tmp-<8 hex>"),
// leaving files younger than `min_age` (a write that may still be under way). Answers the count.
size_t sweep_leftovers(const fs::path& dir, std::chrono::seconds min_age);

}  // namespace kavrin::files
