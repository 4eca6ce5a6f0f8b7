// The log facility: every record goes to standard output and to one log file, UTC time stamps, the
// record's target (its module path) and level. Secrets never reach it: callers log facts, not inputs.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kavrin::log {

enum class Level { Error, Warn, Info, Debug, Trace };

// A non-empty file is started anew before a write would take it past this many bytes.
inline constexpr std::size_t kMaxFileBytes = 40000;

// Opens (creating when missing) the folder and the log file in it; without it records go to
// standard output only.
void init(const std::filesystem::path& folder, bool to_stdout = true);
std::filesystem::path file_path();

void write(Level level, std::string_view target, std::string_view message);
inline void error(std::string_view target, std::string_view m) { write(Level::Error, target, m); }
inline void warn(std::string_view target, std::string_view m) { write(Level::Warn, target, m); }
inline void info(std::string_view target, std::string_view m) { write(Level::Info, target, m); }
inline void debug(std::string_view target, std::string_view m) { write(Level::Debug, target, m); }
inline void trace(std::string_view target, std::string_view m) { write(Level::Trace, target, m); }

// One formatted line, without the line break: "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message".
std::string format_line(Level level, std::string_view target, std::string_view message);

}  // namespace kavrin::log
