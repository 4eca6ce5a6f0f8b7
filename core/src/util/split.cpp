/*
 * Cuts text into views of the caller's buffer without copying, so the pieces are valid only as
 * long as that text.
 */
#include "util/split.hpp"

namespace kavrin {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // "a\n" gives one line, "a\n\nb" three with an empty one in the middle, and empty text none.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::vector<std::string_view> split_crlf_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    // nl > start keeps the look-back inside this line; for a line feed at position 0 it would read
    // before the text.
    size_t end = nl > start && text[nl - 1] == '\r' ? nl - 1 : nl;
    out.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return out;
}

namespace {
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
}  // namespace

std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    // White space at the end of the line leaves i == start, which must not add an empty word.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace kavrin
