#include "util/base64.hpp"

#include <cstdint>
#include <cstring>

namespace kavrin {

static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {
// Two symbols for each 12 bits, so three bytes take two look-ups instead of four.
struct PairTable {
  char pair[4096][2];
  constexpr PairTable() : pair{} {
    for (int i = 0; i < 4096; ++i) {
      pair[i][0] = kB64[i >> 6];
      pair[i][1] = kB64[i & 63];
    }
  }
};
constexpr PairTable kPairs{};

inline void put_pair(char* o, uint32_t twelve_bits) { std::memcpy(o, kPairs.pair[twelve_bits], 2); }
}  // namespace

std::string base64_encode(std::string_view in) {
  // Written through a pointer into the sized result: terminal output crosses to the page this way,
  // up to tens of megabytes a second.
  std::string out((in.size() + 2) / 3 * 4, '\0');
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  char* o = out.data();
  const size_t n = in.size();
  size_t i = 0;
  // Six bytes a step, read as one big-endian word (two bytes past them are read, never used).
  for (; i + 8 <= n; i += 6) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w = __builtin_bswap64(w) >> 16;
    put_pair(o, static_cast<uint32_t>(w >> 36) & 0xfff);
    put_pair(o + 2, static_cast<uint32_t>(w >> 24) & 0xfff);
    put_pair(o + 4, static_cast<uint32_t>(w >> 12) & 0xfff);
    put_pair(o + 6, static_cast<uint32_t>(w) & 0xfff);
    o += 8;
  }
  for (; i + 2 < n; i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    put_pair(o, v >> 12);
    put_pair(o + 2, v & 0xfff);
    o += 4;
  }
  if (i + 1 == n) {
    uint32_t v = uint32_t(p[i]) << 16;
    o[0] = kB64[v >> 18];
    o[1] = kB64[(v >> 12) & 63];
    o[2] = '=';
    o[3] = '=';
  } else if (i + 2 == n) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    o[0] = kB64[v >> 18];
    o[1] = kB64[(v >> 12) & 63];
    o[2] = kB64[(v >> 6) & 63];
    o[3] = '=';
  }
  return out;
}

namespace {

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Base64Decoded fault(Base64Decoded::Fault f, size_t offset) {
  Base64Decoded d;
  d.fault = f;
  d.offset = offset;
  return d;
}

}  // namespace

Base64Decoded base64_decode_checked(std::string_view text) {
  using Fault = Base64Decoded::Fault;
  // The trailing "=" run is the padding; any other "=" is a symbol out of place.
  size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  for (size_t i = 0; i < data_len; ++i) {
    if (symbol_value(static_cast<unsigned char>(text[i])) < 0) return fault(Fault::Symbol, i);
  }
  size_t rem = data_len % 4;
  if (rem == 1) return fault(Fault::Length, data_len - 1);
  size_t pad = text.size() - data_len;
  size_t need = rem == 0 ? 0 : 4 - rem;
  if (pad < need) return fault(Fault::Padding, text.size());
  if (pad > need) return fault(Fault::Padding, data_len + need);

  Base64Decoded out;
  out.bytes.reserve(data_len * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    acc = (acc << 6) | static_cast<uint32_t>(symbol_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.bytes += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Bits left over past the last whole byte must be zero, or the text is not the canonical form.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fault(Fault::LastSymbol, data_len - 1);
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  auto d = base64_decode_checked(text);
  if (!d.ok()) return std::nullopt;
  return std::move(d.bytes);
}

}  // namespace kavrin
