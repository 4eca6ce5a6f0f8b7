// Random identifiers, Base64 and shell quoting shared by every subsystem.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrin {

// UUID version 4, lower-case hyphenated, from the kernel's random source.
std::string new_uuid();

std::string base64_encode(std::string_view bytes);
// Standard alphabet with padding; nullopt on any character outside it.
std::optional<std::string> base64_decode(std::string_view text);

// Wraps a value for a POSIX shell: single quotes, each inner quote written as '\''.
std::string shell_quote(std::string_view value);

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Trims blanks, tabs, carriage returns and line feeds (and the other ASCII white space) at both ends.
std::string_view trim(std::string_view s);
// Trims Unicode white space (White_Space property) at both ends of UTF-8 text.
std::string_view unicode_trim(std::string_view s);

}  // namespace kavrin
