// Base64 in the standard alphabet with padding.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavrin {

std::string base64_encode(std::string_view bytes);

// What a decoding found: the bytes, or the first fault and where it lies.
struct Base64Decoded {
  enum class Fault : uint8_t {
    None,
    Symbol,      // a character outside the alphabet (an "=" before the end included)
    Length,      // one symbol too many: six bits cannot end a byte
    Padding,     // too few, too many or needless "="
    LastSymbol,  // the last symbol carries bits past the last byte: not the canonical form
  };
  std::string bytes;  // empty on a fault
  Fault fault = Fault::None;
  // Symbol, Length, LastSymbol: the offending character. Padding: the first "=" too many, or the
  // text's length when one is missing.
  size_t offset = 0;

  bool ok() const { return fault == Fault::None; }
};

// Standard alphabet, padding required, canonical form only. Faults are looked for in this order:
// symbols, length, padding, last symbol.
Base64Decoded base64_decode_checked(std::string_view text);
// The same decoding; nullopt on any fault.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kavrin
