// Downloads over what the local side already holds: a file being replaced stays whole until its new
// copy is, and a run of a job again after an interruption takes only what that job had completed.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <set>

#include "sftp/copy.hpp"
#include "transfer_support.hpp"

namespace kavrin::testing {
namespace {

constexpr uint64_t MiB = 1024 * 1024;

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Starts a download of `name` and cuts its connection once bytes have arrived; the job ends
// interrupted.
Json cut_download(TransferLive& live, const fs::path& remote, const fs::path& local_dir) {
  std::string id = live.download({remote.string()}, local_dir.string())[0]["id"];
  live.core.wait_for([&] { return live.job(id).value("bytesDone", 0) > 0; }, 20000);
  live.sshd.freeze_connections();
  live.sshd.kill_connections();
  return live.wait_job(id, "interrupted");
}

TEST(TransferDownload, ReplacesAnExistingFileOnlyWithAWholeCopy) {
  TransferLive live;
  std::string data = pattern(128 * MiB + 5, 9);  // chunked, and long enough to be cut midway
  write_file(live.remote / "big", data);
  hand_to_test_user(live.remote);
  std::string mine = pattern(300 * 1024, 4);
  write_file(live.local / "big", mine);
  ::chmod((live.local / "big").c_str(), 0640);

  Json cut = cut_download(live, live.remote / "big", live.local);
  ASSERT_EQ(cut["status"], "interrupted") << cut.dump();
  live.core.ok("transfer_cancel", {{"transferId", cut["id"]}});
  EXPECT_EQ(live.wait_job(cut["id"])["status"], "cancelled");
  EXPECT_TRUE(read_file(live.local / "big") == mine);
  EXPECT_FALSE(is_partial_download((live.local / "big").string()));
  EXPECT_EQ(names_in(live.local), std::vector<std::string>{"big"});  // nothing left beside it

  live.id = live.connect();
  Json done = live.wait_job(live.download({(live.remote / "big").string()}, live.local.string())[0]["id"]);
  EXPECT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(sha256(live.local / "big"), sha256(live.remote / "big"));
  EXPECT_EQ(names_in(live.local), std::vector<std::string>{"big"});
}

// A tmpfs of 1 MiB that the test mounts and unmounts (the tests run as root).
struct SmallDisk {
  fs::path dir;
  bool mounted = false;
  explicit SmallDisk(fs::path d) : dir(std::move(d)) {
    fs::create_directories(dir);
    mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
  }
};

TEST(TransferDownload, AFullDiskFailsTheJobAndKeepsTheFileItWouldReplace) {
  TransferLive live;
  SmallDisk disk(live.td / "small");
  if (!disk.mounted) GTEST_SKIP() << "no tmpfs: " << std::strerror(errno);
  write_file(live.remote / "over", pattern(2 * MiB, 1));   // larger than the disk, below the chunked size
  write_file(live.remote / "fresh", pattern(2 * MiB, 2));
  hand_to_test_user(live.remote);
  write_file(disk.dir / "over", "mine");

  Json jobs = live.download({(live.remote / "over").string(), (live.remote / "fresh").string()}, disk.dir.string());
  for (auto& j : jobs) {
    Json done = live.wait_job(j["id"]);
    EXPECT_EQ(done["status"], "failed") << done.dump();
    EXPECT_EQ(done["error"], "No space left on device (os error 28)") << done.dump();
  }
  EXPECT_EQ(read_file(disk.dir / "over"), "mine");
  EXPECT_FALSE(is_partial_download((disk.dir / "over").string()));
  // No cut copy under a final name, and a failed job leaves no unfinished copy behind.
  EXPECT_EQ(names_in(disk.dir), (std::vector<std::string>{"over"}));
}

// A folder download cut midway and taken up again on the next connection: the files its first run
// completed stay as they are, everything else comes from the server, a file of the right length
// that the job never wrote included.
TEST(TransferDownload, AnInterruptedFolderFetchesAgainOnlyWhatItHadNotCompleted) {
  TransferLive live;
  const int files = 24;
  const uint64_t size = 2 * MiB;
  fs::path tree = live.remote / "tree";
  auto name = [](int i) { return "f" + std::to_string(i); };
  for (int i = 0; i < files; ++i) write_file(tree / name(i), pattern(size, 20 + i));
  hand_to_test_user(live.remote);
  fs::path copy = live.local / "tree";
  fs::create_directories(copy);
  write_file(copy / name(files - 1), std::string(size, 'w'));  // there before: not the job's

  std::string id = live.download({tree.string()}, live.local.string())[0]["id"];
  live.core.wait_for([&] { return live.job(id).value("filesDone", 0) >= 3; }, 20000);
  live.sshd.freeze_connections();
  live.sshd.kill_connections();
  ASSERT_EQ(live.wait_job(id, "interrupted")["status"], "interrupted");
  // The run has returned: what it completed is whole, unmarked and the server's first version.
  std::set<std::string> completed;
  for (int i = 0; i < files; ++i) {
    fs::path p = copy / name(i);
    if (fs::exists(p) && !is_partial_download(p.string()) && read_file(p) == pattern(size, 20 + i))
      completed.insert(name(i));
  }
  ASSERT_GE(completed.size(), 3u);
  ASSERT_LT(completed.size(), size_t(files));

  // The server's files change (not their length, but their time, which the marks of the partial
  // copies compare in seconds): only what is fetched again shows it.
  for (int i = 0; i < files; ++i) {
    auto was = fs::last_write_time(tree / name(i));
    write_file(tree / name(i), pattern(size, 50 + i));
    fs::last_write_time(tree / name(i), was + std::chrono::hours(1));
  }
  hand_to_test_user(live.remote);
  live.id = live.connect();
  Json done = live.wait_job(id, "", 60000);
  EXPECT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(done["bytesDone"], done["bytesTotal"]);
  for (int i = 0; i < files; ++i) {
    SCOPED_TRACE(name(i));
    bool kept = completed.count(name(i)) > 0;
    EXPECT_TRUE(read_file(copy / name(i)) == pattern(size, (kept ? 20 : 50) + i)) << (kept ? "kept" : "fetched");
    EXPECT_FALSE(is_partial_download((copy / name(i)).string()));
  }
  // A finished job keeps no record of its runs.
  EXPECT_FALSE(fs::exists(live.core.dir / "data" / "transfer-runs" / id));
}

// A folder upload cut while it makes its links and taken up again: the links it made count as made.
TEST(TransferDownload, AnInterruptedUploadFindsTheLinksItMadeAndCompletes) {
  TransferLive live;
  fs::path site = live.local / "site";
  fs::create_directories(site);
  write_file(site / "a.txt", "a");
  const int links = 2000;
  for (int i = 0; i < links; ++i) fs::create_symlink("a.txt", site / ("l" + std::to_string(i)));

  std::string id = live.upload({site.string()}, live.remote.string())[0]["id"];
  auto links_made = [&] {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(live.remote / "site", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (it->is_symlink()) ++n;
    return n;
  };
  live.core.wait_for([&] { return links_made() >= 10; }, 20000);
  live.sshd.freeze_connections();
  live.sshd.kill_connections();
  ASSERT_EQ(live.wait_job(id, "interrupted")["status"], "interrupted");
  int made = links_made();
  ASSERT_GE(made, 10);
  ASSERT_LT(made, links);

  live.id = live.connect();
  Json done = live.wait_job(id, "", 60000);
  EXPECT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(done["filesDone"], links + 1);
  EXPECT_EQ(links_made(), links);
  EXPECT_EQ(fs::read_symlink(live.remote / "site" / "l0"), "a.txt");
}

}  // namespace
}  // namespace kavrin::testing
