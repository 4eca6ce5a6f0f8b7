// Message templates with "{}" placeholders, filled left to right (g++ 12 has no <format>).
#pragma once
#include <sstream>
#include <string>
#include <string_view>

namespace kavrin {

namespace detail {
inline void format_rest(std::ostringstream& out, std::string_view tmpl) { out << tmpl; }

template <typename T, typename... Rest>
void format_rest(std::ostringstream& out, std::string_view tmpl, const T& first, const Rest&... rest) {
  auto pos = tmpl.find("{}");
  if (pos == std::string_view::npos) {
    out << tmpl;
    return;
  }
  out << tmpl.substr(0, pos) << first;
  format_rest(out, tmpl.substr(pos + 2), rest...);
}
}  // namespace detail

template <typename... Args>
std::string format(std::string_view tmpl, const Args&... args) {
  std::ostringstream out;
  detail::format_rest(out, tmpl, args...);
  return out.str();
}

}  // namespace kavrin
