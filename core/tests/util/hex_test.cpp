#include <gtest/gtest.h>

#include "util/hex.hpp"

namespace kavrin {
namespace {

TEST(Hex, EveryByteRoundTripsAndMalformedTextIsRefused) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(hex_decode(hex_encode(all)), all);
  EXPECT_EQ(hex_encode(std::string_view("\x00\x0f\xf0\xff", 4)), "000ff0ff");
  EXPECT_EQ(hex_decode(""), std::string());
  for (std::string_view bad : {"a", "abc", "0g", "AB", " 0"}) EXPECT_EQ(hex_decode(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace kavrin
