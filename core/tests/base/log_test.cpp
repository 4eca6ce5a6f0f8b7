#include <gtest/gtest.h>

#include <regex>

#include "base/log.hpp"
#include "../support/test_support.hpp"

using namespace kavrin;
using kavrin::testing::read_file;

TEST(Log, LineFormat) {
  auto line = log::format_line(log::Level::Warn, "kavrin_lib::ssh::known_hosts", "could not persist");
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[kavrin_lib::ssh::known_hosts\]\[WARN\] could not persist)")))
      << line;
}

TEST(Log, RotatesAtTheByteLimit) {
  kavrin::testing::TempDir t;
  log::init(t.path(), /*to_stdout=*/false);
  auto file = log::file_path();
  const size_t overhead = log::format_line(log::Level::Info, "t", "").size() + 1;

  // Fill the file to exactly the limit: it is kept.
  log::info("t", std::string(log::kMaxFileBytes - overhead, 'a'));
  EXPECT_EQ(std::filesystem::file_size(file), log::kMaxFileBytes);
  // The next record starts a new file holding just that record.
  log::info("t", "b");
  EXPECT_EQ(std::filesystem::file_size(file), overhead + 1);

  // A record larger than the limit goes whole into a new file; on an empty file nothing rotates.
  log::info("t", std::string(log::kMaxFileBytes + 10, 'c'));
  EXPECT_EQ(std::filesystem::file_size(file), log::kMaxFileBytes + 10 + overhead);
  log::info("t", "d");
  EXPECT_EQ(read_file(file).back(), '\n');
  EXPECT_EQ(std::filesystem::file_size(file), overhead + 1);
  log::init({}, false);
}
