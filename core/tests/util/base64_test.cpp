// The Base64 decoder: canonical text only, and for anything else the first fault and where it lies.
#include <gtest/gtest.h>

#include "util/base64.hpp"

using namespace kavrin;
using Fault = Base64Decoded::Fault;

TEST(Base64, DecodesCanonicalText) {
  struct Case {
    std::string_view text;
    std::string_view bytes;
  } cases[] = {
      {"", ""},
      {"aGk=", "hi"},
      {"aGkh", "hi!"},
      {"AA==", {"\0", 1}},
      {"+/8=", "\xfb\xff"},
      {"aGVsbG8gd29ybGQ=", "hello world"},
  };
  for (const auto& c : cases) {
    auto d = base64_decode_checked(c.text);
    EXPECT_TRUE(d.ok()) << c.text;
    EXPECT_EQ(d.bytes, c.bytes) << c.text;
    EXPECT_EQ(base64_decode(c.text), std::string(c.bytes)) << c.text;
  }
  // Whatever the encoder writes decodes back, for every tail length and every byte value.
  std::string all;
  for (int i = 0; i < 256; ++i) all += char(i);
  for (size_t n = 0; n <= all.size(); n += 1 + n / 8) {
    auto d = base64_decode_checked(base64_encode(all.substr(0, n)));
    ASSERT_TRUE(d.ok()) << n;
    EXPECT_EQ(d.bytes, all.substr(0, n));
  }
}

// The encoder against the standard's vectors, and a long random text at every alignment and tail
// length (its six-byte steps, then the three-byte steps and the padding).
TEST(Base64, EncodesTheStandardForm) {
  struct Case {
    std::string_view bytes, text;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xfe", "+//+"},
               {"foobarfoobar!", "Zm9vYmFyZm9vYmFyIQ=="}};
  for (const auto& c : cases) EXPECT_EQ(base64_encode(c.bytes), c.text) << c.bytes;
  std::string noise(4096 + 16, '\0');
  uint32_t x = 12345;
  for (auto& ch : noise) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  for (size_t at = 0; at < 8; ++at) {
    for (size_t n : {size_t(0), size_t(7), size_t(8), size_t(13), size_t(14), size_t(4096), size_t(4097), size_t(4098)}) {
      auto piece = std::string_view(noise).substr(at, n);
      std::string text = base64_encode(piece);
      ASSERT_EQ(text.size(), (n + 2) / 3 * 4);
      EXPECT_EQ(base64_decode(text), std::string(piece)) << at << " " << n;
    }
  }
}

TEST(Base64, ReportsTheFirstFaultAndItsOffset) {
  struct Case {
    std::string_view text;
    Fault fault;
    size_t offset;
  } cases[] = {
      {"%%%", Fault::Symbol, 0},
      {"aGk%", Fault::Symbol, 3},
      {"aG=k", Fault::Symbol, 2},      // "=" before the end is no padding
      {"aGk=aGk=", Fault::Symbol, 3},  // padding in the middle
      {"aGk\n", Fault::Symbol, 3},
      {"aG\xc3\xa9", Fault::Symbol, 2},
      {"a", Fault::Length, 0},
      {"aGkhY", Fault::Length, 4},
      {"aGk", Fault::Padding, 3},      // one "=" missing at the end
      {"aG", Fault::Padding, 2},
      {"aGk==", Fault::Padding, 4},    // one "=" too many
      {"aGkh=", Fault::Padding, 4},
      {"====", Fault::Padding, 0},
      {"aGl=", Fault::LastSymbol, 2},  // "l" carries bits past "hi": not canonical
      {"AB==", Fault::LastSymbol, 1},
      {"%G=", Fault::Symbol, 0},       // symbols are checked before length and padding
  };
  for (const auto& c : cases) {
    auto d = base64_decode_checked(c.text);
    EXPECT_EQ(d.fault, c.fault) << c.text;
    EXPECT_EQ(d.offset, c.offset) << c.text;
    EXPECT_TRUE(d.bytes.empty()) << c.text;
    EXPECT_EQ(base64_decode(c.text), std::nullopt) << c.text;
  }
}
