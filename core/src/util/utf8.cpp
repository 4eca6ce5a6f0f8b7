/*
 * Repairs and cuts UTF-8 text. utf8_lossy copies valid sequences and replaces broken ones, while
 * trimming and splitting return views into the caller's text and copy nothing. unicode_trim and
 * split_unicode_space both rely on space_at to recognise white space, so a character added there
 * takes effect in both.
 */
#include "util/utf8.hpp"
#include "util/unicode_split.hpp"

#include <cstdint>

namespace kavrin {

std::string utf8_lossy(std::string_view s) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += char(c);
      ++i;
      continue;
    }
    size_t len = 0;
    // The range allowed for the second byte; the narrower limits below shut out overlong forms
    // (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // Replace the longest valid prefix of a broken sequence with one U+FFFD, as the usual lossy
    // decoders do.
    size_t j = 1;
    // E2 82 41 stops at j = 2: one U+FFFD stands for E2 82, and 41 is read afresh as "A".
    for (; j < len && i + j < n; ++j) {
      unsigned char cc = static_cast<unsigned char>(s[i + j]);
      unsigned char l = (j == 1) ? lo : 0x80, h = (j == 1) ? hi : 0xBF;
      if (cc < l || cc > h) break;
    }
    if (j == len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += kReplacement;
      i += j;
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t b = 0, e = s.size();
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  return s.substr(b, e - b);
}

namespace {

// The length of the Unicode white-space character at s[i], 0 when there is none.
size_t space_at(std::string_view s, size_t i) {
  // Reads s[i] unchecked, so i must be below s.size().
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto cp3 = [&](unsigned a, unsigned b, unsigned d) {
    return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == a && static_cast<unsigned char>(s[i + 1]) == b &&
           static_cast<unsigned char>(s[i + 2]) == d;
  };
  if (c == 0xc2 && i + 1 < s.size()) {
    unsigned char d = static_cast<unsigned char>(s[i + 1]);
    // U+0085 and U+00A0, the no-break space.
    if (d == 0x85 || d == 0xa0) return 2;
  }
  if (c == 0xe1 && cp3(0xe1, 0x9a, 0x80)) return 3;  // U+1680
  if (c == 0xe2 && i + 2 < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i + 1]), d = static_cast<unsigned char>(s[i + 2]);
    if (b == 0x80 && (d <= 0x8a || d == 0xa8 || d == 0xa9 || d == 0xaf)) return 3;  // U+2000..200A, 2028, 2029, 202F
    if (b == 0x81 && d == 0x9f) return 3;                                            // U+205F
  }
  if (c == 0xe3 && cp3(0xe3, 0x80, 0x80)) return 3;  // U+3000
  return 0;
}

// Whether a white-space character ends exactly at position `end`; answers its length.
size_t space_before(std::string_view s, size_t end) {
  // The length found must equal the one tried, so that the character ends at end and not before
  // it. For "a" followed by C2 A0, end is 3: length 1 tests A0 and fails, length 2 starts at C2
  // and matches.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (space_at(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view unicode_trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = space_at(s, b);
    if (!n) break;
    b += n;
  }
  while (e > b) {
    size_t n = space_before(s, e);
    if (!n) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::vector<std::string_view> split_unicode_space(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = 0;
  while (i < s.size()) {
    size_t n = space_at(s, i);
    if (!n) {
      // One byte at a time is enough: the bytes that begin a white-space character cannot occur
      // inside a longer UTF-8 character.
      ++i;
      continue;
    }
    // A second space in a row finds i == start, so no empty piece arises.
    if (i > start) out.push_back(s.substr(start, i - start));
    i += n;
    start = i;
  }
  if (i > start) out.push_back(s.substr(start, i - start));
  return out;
}

}  // namespace kavrin
