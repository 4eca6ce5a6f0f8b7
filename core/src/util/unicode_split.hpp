// Splitting UTF-8 text at Unicode white space (the White_Space property), as trimmed by unicode_trim.
#pragma once
#include <string_view>
#include <vector>

namespace kavrin {

// The pieces of the text between runs of Unicode white space.
std::vector<std::string_view> split_unicode_space(std::string_view s);

}  // namespace kavrin
