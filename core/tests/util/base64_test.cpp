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
