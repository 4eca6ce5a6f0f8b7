/*
 * Quotes even an empty value, so it stays one word; it's becomes 'it'\''s'.
 */
#include "util/shell_quote.hpp"

namespace kavrin {

std::string shell_quote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '\'';
  for (char c : value) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

}  // namespace kavrin
