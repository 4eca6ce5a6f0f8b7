// The text heuristic and lossy decoding shared by both sides.
#include <gtest/gtest.h>

#include "files/text.hpp"

using namespace kavrin;

TEST(Text, LooksLikeText) {
  std::string ff10 = std::string(10, '\f') + std::string(90, 'a');
  std::string ff11 = std::string(11, '\f') + std::string(89, 'a');
  std::string late_nul(8193, 'a');
  late_nul.back() = '\0';
  struct Case {
    std::string bytes;
    bool text;
  } cases[] = {
      {"", true},
      {std::string("a\0b", 3), false},
      {std::string(1, '\0') + std::string(8191, 'x'), false},
      {ff10, true},
      {ff11, false},
      {std::string(50, '\t') + std::string(50, '\n') + "\r", true},
      {"caf\xC3\xA9 na\xEFve \xE9\xE8\xE0", true},  // UTF-8 and Latin-1 bytes never count
      {std::string(1, '\x7F'), true},
      {std::string(1, '\x1B'), false},  // one control byte in one: 10 > 1
  };
  for (const auto& c : cases) EXPECT_EQ(text::looks_like_text(c.bytes), c.text) << c.bytes.size();
  EXPECT_FALSE(text::looks_like_text(late_nul));  // the whole buffer is judged; callers cut the sample
  EXPECT_TRUE(text::looks_like_text(std::string_view(late_nul).substr(0, text::kSniffSample)));
}

TEST(Text, DecodeReplacesAndSaysSo) {
  auto bad = text::decode("\x66\x80\x67");
  EXPECT_EQ(bad.text, "f\xEF\xBF\xBDg");
  EXPECT_TRUE(bad.invalid_utf8);
  auto truncated = text::decode("ab\xE2\x82");  // a three-byte sequence cut short: one U+FFFD
  EXPECT_EQ(truncated.text, "ab\xEF\xBF\xBD");
  EXPECT_TRUE(truncated.invalid_utf8);
  auto clean = text::decode("h\xC3\xA9llo \xEF\xBF\xBD");  // a real U+FFFD is not a replacement
  EXPECT_EQ(clean.text, "h\xC3\xA9llo \xEF\xBF\xBD");
  EXPECT_FALSE(clean.invalid_utf8);
  EXPECT_EQ(clean.to_json().dump(), "{\"text\":\"h\xC3\xA9llo \xEF\xBF\xBD\",\"invalidUtf8\":false}");
  EXPECT_EQ(text::file_kind_json(false).dump(), R"({"text":false})");
}

TEST(Text, RefusalTexts) {
  EXPECT_EQ(text::local_too_large("/a b"), "/a b is larger than 256 KiB.");
  EXPECT_EQ(text::remote_too_large("x"), "x is larger than 4 MiB — open it in the terminal instead.");
}
