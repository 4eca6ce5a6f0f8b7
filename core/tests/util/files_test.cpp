// The state-file helpers: damaged files kept under names no later copy takes, and the temporaries a
// crash left beside the real files swept at start.
#include <gtest/gtest.h>

#include "../support/test_support.hpp"
#include "util/files.hpp"

namespace kavrin::testing {
namespace {

namespace fs = std::filesystem;

TEST(StateFiles, DamagedCopiesMovedAsideWithinOneSecondAreAllKept) {
  TempDir td;
  fs::path file = td / "transfers.json";
  std::vector<fs::path> kept;
  for (int i = 0; i < 3; ++i) {
    write_file(file, "damaged " + std::to_string(i));
    auto moved = files::move_aside(file);
    ASSERT_TRUE(moved);
    kept.push_back(*moved);
    EXPECT_FALSE(fs::exists(file));
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read_file(kept[size_t(i)]), "damaged " + std::to_string(i)) << kept[size_t(i)];
  EXPECT_FALSE(files::move_aside(td / "missing.json"));
}

TEST(StateFiles, SweepRemovesOnlyOldAtomicWriteLeftovers) {
  TempDir td;
  auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  struct {
    const char* name;
    bool aged, removed;
  } cases[] = {
      {"transfers.json.tmp-0a1b2c3d", true, true},   // a crash mid-write
      {"known_hosts.json.tmp-deadBEEF", true, true},
      {"transfers.json.tmp-0a1b2c3e", false, false},  // a write that may still be under way
      {"transfers.json", true, false},
      {"notes.tmp-draft", true, false},               // not ours: no eight hex digits
      {"x.tmp-0a1b2c3d4", true, false},
      {".tmp-0a1b2c3d", true, false},
  };
  for (auto& c : cases) {
    write_file(td / c.name, "x");
    if (c.aged) fs::last_write_time(td / c.name, old);
  }
  EXPECT_EQ(files::sweep_leftovers(td.path(), std::chrono::seconds(60)), 2u);
  for (auto& c : cases) EXPECT_EQ(fs::exists(td / c.name), !c.removed) << c.name;
}

}  // namespace
}  // namespace kavrin::testing
