// UTF-8 text from outside: lossy decoding and trimming.
#pragma once
#include <string>
#include <string_view>

namespace kavrin {

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Trims blanks, tabs, carriage returns and line feeds (and the other ASCII white space) at both ends.
std::string_view trim(std::string_view s);
// Trims Unicode white space (White_Space property) at both ends of UTF-8 text.
std::string_view unicode_trim(std::string_view s);
// Whether any Unicode white-space character occurs in UTF-8 text.
bool has_unicode_space(std::string_view s);

}  // namespace kavrin
