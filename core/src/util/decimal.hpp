// Unsigned decimal numbers in command output.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace kavrin {

// Digits with an optional leading "+", at most `max`; nullopt for anything else (empty, a lone sign,
// another character, a value beyond `max`).
inline std::optional<uint64_t> parse_decimal(std::string_view t, uint64_t max = UINT64_MAX) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace kavrin
