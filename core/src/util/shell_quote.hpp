// Quoting for a POSIX shell: a value passed through it reaches the command as one word, unchanged.
#pragma once
#include <string>
#include <string_view>

namespace kavrin {

// Wraps a value for a POSIX shell: single quotes, each inner quote written as '\''.
std::string shell_quote(std::string_view value);

}  // namespace kavrin
