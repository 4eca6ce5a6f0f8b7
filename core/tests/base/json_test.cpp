// The one JSON writer: text from outside that is not UTF-8 is written with U+FFFD, never a throw.
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_strict.hpp"
#include "ssh/known_hosts.hpp"
#include "transfer/manager.hpp"

using namespace kavrin;

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
const std::string kBadName = "caf\xE9 \xFF\xFE.txt";       // Latin-1 and stray bytes
}  // namespace

TEST(JsonDump, InvalidUtf8IsReplacedNotThrown) {
  Json record = Json::object();
  record["name"] = kBadName;
  record["path"] = "/srv/" + kBadName;
  record["size"] = 3;
  EXPECT_THROW((void)record.dump(), Json::type_error);  // the plain dump fails on these bytes

  std::string text;
  ASSERT_NO_THROW(text = json::dump_text(record));
  EXPECT_NE(text.find(kReplacement), std::string::npos) << text;
  EXPECT_EQ(text.find('\xFF'), std::string::npos);
  auto back = json::parse_strict(text);  // what it wrote reads back as UTF-8 JSON
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["size"], 3);
  EXPECT_EQ((*back)["name"].get<std::string>().rfind("caf", 0), 0u);

  // Valid text, also beyond ASCII, is written as it is, on one line or indented.
  Json ok = {{"name", "Ünïcode ✓"}};
  EXPECT_EQ(json::dump_text(ok), R"({"name":"Ünïcode ✓"})");
  EXPECT_EQ(json::dump_text(ok, 2), "{\n  \"name\": \"Ünïcode ✓\"\n}");
}

TEST(JsonDump, FilesAndMessagesWithOutsideTextAreWritten) {
  TransferJob job;
  job.id = "j1";
  job.session_id = "s1";
  job.label = kBadName;
  job.source = "/home/u/" + kBadName;
  job.destination = "/srv/" + kBadName;
  job.status = TransferStatus::Queued;
  std::string transfers;
  ASSERT_NO_THROW(transfers = serialize_transfers({job}));
  EXPECT_NE(transfers.find(kReplacement), std::string::npos);

  KnownHostRecord host{"h\xFF.example", 22, "ssh-ed25519", "SHA256:abc", "2024-01-01T00:00:00Z"};
  std::string hosts;
  ASSERT_NO_THROW(hosts = serialize_known_hosts({host}));
  EXPECT_NE(hosts.find(kReplacement), std::string::npos);
  EXPECT_TRUE(json::parse_strict(hosts));

  std::string debug;
  ASSERT_NO_THROW(debug = CoreError::io(kBadName).debug());
  EXPECT_NE(debug.find(kReplacement), std::string::npos);
}

TEST(JsonRead, NestingHasADepthBound) {
  auto nested = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  const std::string limit = std::to_string(json::kMaxDepth);
  // Up to the bound a value reads (arrays and objects alike); one level more, or a hostile 50,000,
  // is refused with the reason, by the strict and the lenient reader, without a deep copy or crash.
  struct Case {
    std::string text;
    bool reads;
  };
  std::string deep_object;
  for (size_t i = 0; i < json::kMaxDepth; ++i) deep_object += R"({"a":)";
  deep_object += "1" + std::string(json::kMaxDepth, '}');
  const Case cases[] = {
      {nested(json::kMaxDepth, '[', ']'), true},
      {deep_object, true},
      {nested(json::kMaxDepth + 1, '[', ']'), false},
      {"[" + deep_object + "]", false},
      {R"({"id":1,"args":)" + nested(50000, '[', ']') + "}", false},
      {nested(50000, '[', ']').substr(0, 50000), false},  // unterminated as well
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + "… (" + std::to_string(c.text.size()) + " bytes)");
    auto strict = json::parse_strict_detailed(c.text);
    EXPECT_EQ(strict.value.has_value(), c.reads) << strict.error;
    EXPECT_EQ(json::parse_lenient(c.text).has_value(), c.reads);
    if (!c.reads) {
      EXPECT_EQ(strict.error, "nested more than " + limit + " levels deep");
    }
  }
  // The bound leaves the reader's other refusals as they were.
  EXPECT_EQ(json::parse_strict_detailed(R"({"a":[{"k":1,"k":2}]})").error, "duplicate field `k`");
  EXPECT_TRUE(json::parse_lenient(R"({"a":[{"k":1,"k":2}]})"));
}
