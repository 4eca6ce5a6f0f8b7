// The local preview on real folders: the listing caps, the counting limits, exclusions and links.
#include <gtest/gtest.h>

#include <filesystem>

#include "../support/test_support.hpp"
#include "base/error.hpp"
#include "deploy/preview.hpp"

using namespace kavrin;
using namespace kavrin::deploy;
using kavrin::testing::TempDir;
using kavrin::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Numbering from 1000 keeps the names equally long, so for up to 9000 files their text order is
// also their number order.
void files(const fs::path& dir, int n, const std::string& body = "x") {
  fs::create_directories(dir);
  for (int i = 0; i < n; ++i) write_file(dir / ("f" + std::to_string(1000 + i)), body);
}

}  // namespace

// The totals cover only what is listed: 80 of the 85 files, at 3 bytes each, give 240 bytes.
TEST(DeployPreview, RootCapAndTotals) {
  TempDir t;
  files(t.path(), 85, "abc");
  auto p = local_preview(t.path().string(), {});
  EXPECT_EQ(p.entries.size(), 80u);
  EXPECT_TRUE(std::is_sorted(p.entries.begin(), p.entries.end(),
                             [](const auto& a, const auto& b) { return a.relative < b.relative; }));
  EXPECT_EQ(p.included_files, 80u);
  EXPECT_EQ(p.included_bytes, 240u);
  EXPECT_TRUE(p.truncated);
  EXPECT_EQ(p.root, t.path().string());
}

TEST(DeployPreview, LargeFolderExclusionsLinksAndDepth) {
  TempDir t;
  files(t / "big", 1000);
  files(t / "node_modules" / "x", 3);
  files(t / "src" / "lib" / "deep", 2, "12345");
  write_file(t / "src" / "main.c", "int");
  fs::create_symlink(t / "src", t / "link");
  auto p = local_preview(t.path().string(), {});
  ASSERT_EQ(p.entries.size(), 2u);  // big and src; node_modules and the link are left out
  // An excluded folder counts once, whatever it holds: node_modules with its three files is one,
  // the link is the other.
  EXPECT_EQ(p.skipped, 2u);
  const auto& big = p.entries[0];
  EXPECT_EQ(big.name, "big");
  EXPECT_TRUE(big.directory);
  // Counting stops at 100 of the 1000 files and listing at 40 children, so file_count can be
  // larger than the number of children.
  EXPECT_EQ(big.file_count, 100u);
  EXPECT_TRUE(big.truncated);
  EXPECT_EQ(big.children.size(), 40u);
  const auto& src = p.entries[1];
  ASSERT_EQ(src.children.size(), 2u);
  EXPECT_EQ(src.children[0].relative, "src/lib");
  EXPECT_TRUE(src.children[0].directory);
  EXPECT_EQ(src.children[0].file_count, 2u);
  EXPECT_EQ(src.children[0].size, 10u);
  // A folder below a top entry shows its totals, here 2 files of 5 bytes, but not its contents.
  EXPECT_TRUE(src.children[0].children.empty());
  EXPECT_EQ(src.children[1].relative, "src/main.c");
  // big alone reaches 100, and the three files under src do not raise the total.
  EXPECT_EQ(p.included_files, 100u);
  EXPECT_TRUE(p.truncated);

  // Excluding a listed entry's path takes it out of the next preview; below the top it is that path only.
  auto q = local_preview(t.path().string(), {"src/lib", "big"});
  ASSERT_EQ(q.entries.size(), 1u);
  EXPECT_EQ(q.entries[0].children.size(), 1u);
  // Only src/main.c is left. With big excluded no limit is reached, so the preview is no longer
  // truncated.
  EXPECT_EQ(q.included_files, 1u);
  EXPECT_FALSE(q.truncated);
}

// An empty folder is a valid source with zero totals, while a file and a missing path both throw,
// each with its own error kind.
TEST(DeployPreview, EmptyFolderAndRefusals) {
  TempDir t;
  auto p = local_preview(t.path().string(), {});
  EXPECT_TRUE(p.entries.empty());
  EXPECT_EQ(p.included_files, 0u);
  EXPECT_EQ(p.included_bytes, 0u);
  EXPECT_FALSE(p.truncated);
  write_file(t / "file", "x");
  try {
    local_preview((t / "file").string(), {});
    // Reached only if the call returns without throwing, which would otherwise pass unnoticed.
    ADD_FAILURE();
  } catch (const CoreError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Invalid);
    EXPECT_EQ(e.message(), (t / "file").string() + " is not a directory — a deploy source must be a folder.");
  }
  try {
    local_preview((t / "missing").string(), {});
    ADD_FAILURE();
  } catch (const CoreError& e) {
    // A missing path is reported as an I/O error, not as the Invalid kind that an existing file
    // gets.
    EXPECT_EQ(e.kind(), ErrorKind::Io);
  }
}
