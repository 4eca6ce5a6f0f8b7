// Splitting command output: into lines, and lines into words.
#pragma once
#include <string_view>
#include <vector>

namespace kavrin {

// The lines of `text` split at each line feed; a final line feed starts no further line. Carriage
// returns stay part of their line.
std::vector<std::string_view> split_lines(std::string_view text);

// The same, with one carriage return before each line feed dropped (a last line without a line feed
// keeps its own).
std::vector<std::string_view> split_crlf_lines(std::string_view text);

// The words of `line`: runs of anything but ASCII blanks, tabs and the other ASCII white space.
std::vector<std::string_view> split_blanks(std::string_view line);

}  // namespace kavrin
