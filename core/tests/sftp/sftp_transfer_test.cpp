// Single-file uploads and downloads against OpenSSH's sftp-server: sizes around the chunking
// threshold, pause, cancel, resume, refused writes and refused channels.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "server.hpp"
#include "sftp/copy.hpp"

namespace kavrin::testing {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t MiB = 1024 * 1024;

int64_t mtime_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim.tv_sec;
}

// Counts what a copy reports; safe to read from the test thread.
struct Counter {
  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> largest{0};
  std::atomic<uint64_t> first{0};
  std::atomic<uint64_t> pause_at{0}, cancel_at{0};
  std::atomic<uint64_t> paused_at{0};  // the total when it paused
  JobControl* control = nullptr;
};
struct CountProgress {
  Counter* c;
  void operator()(uint64_t n) const {
    if (c->calls.fetch_add(1) == 0) c->first = n;
    uint64_t t = c->total.fetch_add(n) + n;
    if (n > c->largest.load()) c->largest = n;
    if (c->pause_at && t >= c->pause_at && !c->control->is_paused()) {
      c->pause_at = 0;
      c->paused_at = t;
      c->control->pause();
    }
    if (c->cancel_at && t >= c->cancel_at) c->control->cancel();
  }
};

struct Fixture {
  TempDir td;
  fs::path remote = td / "remote";
  fs::path local = td / "local";
  Fixture() {
    fs::create_directories(remote);
    fs::create_directories(local);
  }
};

TEST(SftpTransfer, FilesAroundTheChunkThresholdGoUpAndDownWhole) {
  Fixture f;
  ServerSource src(f.remote);
  const uint64_t sizes[] = {0, 4 * MiB - 1, 4 * MiB, 37 * MiB + 3};
  for (uint64_t size : sizes) {
    SCOPED_TRACE(size);
    std::string name = "f" + std::to_string(size);
    fs::path src_file = f.local / name;
    write_file(src_file, pattern(size, uint32_t(size % 1000) + 3));
    ::chmod(src_file.c_str(), 0640);
    auto control = JobControl::create();

    int opened_before = src.opened.load();
    Counter up;
    uint64_t n = run(upload_file(src, src_file.string(), name, *control, CountProgress{&up}));
    EXPECT_EQ(n, size);
    EXPECT_EQ(up.total.load(), size);
    EXPECT_LE(up.largest.load(), 65536u);
    if (size == 0) {
      EXPECT_EQ(up.calls.load(), 0u);
    }
    // Below the threshold only the session's client works; from it up, four channels of their own.
    int extra = src.opened.load() - opened_before - (opened_before == 0 ? 1 : 0);
    EXPECT_EQ(extra, size >= 4 * MiB ? 4 : 0);
    EXPECT_EQ(sha256(f.remote / name), sha256(src_file));
    EXPECT_EQ(fs::status(f.remote / name).permissions() & fs::perms::mask, fs::perms(0640));
    EXPECT_EQ(mtime_of(f.remote / name), mtime_of(src_file));
    EXPECT_FALSE(fs::exists(copy_sibling((f.remote / name).string())));  // renamed into place

    // The server's set-id and sticky bits never reach this computer.
    ::chmod((f.remote / name).c_str(), 04755);
    fs::path back = f.local / ("back-" + name);
    Counter down;
    opened_before = src.opened.load();
    n = run(download_file(src, name, back.string(), 0, *control, CountProgress{&down}, true));
    EXPECT_EQ(n, size);
    EXPECT_EQ(down.total.load(), size);
    EXPECT_LE(down.largest.load(), 65536u);
    EXPECT_EQ(src.opened.load() - opened_before, size >= 4 * MiB ? 4 : 0);
    EXPECT_EQ(sha256(back), sha256(src_file));
    EXPECT_EQ(fs::status(back).permissions() & fs::perms::mask, fs::perms(0755));
    EXPECT_EQ(mtime_of(back), mtime_of(f.remote / name));
    EXPECT_FALSE(is_partial_download(back.string()));
  }
}

// Runs a copy on the runtime and returns its future.
template <typename T>
std::future<T> start(Task<T> t) {
  return asio::co_spawn(runtime().executor(), std::move(t), asio::use_future);
}

TEST(SftpTransfer, PauseHoldsAChunkedCopyAndResumeFinishesIt) {
  Fixture f;
  ServerSource src(f.remote);
  // Much larger than what may still arrive after the pause: what four range workers had in flight.
  std::string data = pattern(24 * MiB + 5, 9);
  write_file(f.remote / "big", data);
  write_file(f.local / "big-up", data);
  for (bool upload : {false, true}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    auto control = JobControl::create();
    Counter c;
    c.control = control.get();
    c.pause_at = 3 * MiB;
    // The copy runs on its own while this thread watches: its arguments must outlive it.
    Progress progress = CountProgress{&c};
    std::string up_local = (f.local / "big-up").string(), down_local = (f.local / "big-down").string();
    std::string up_remote = "big-copy", down_remote = "big";
    auto fut = upload ? start(upload_file(src, up_local, up_remote, *control, progress))
                      : start(download_file(src, down_remote, down_local, 0, *control, progress, true));
    for (int i = 0; i < 500 && !control->is_paused(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(control->is_paused());
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // what was in flight settles
    uint64_t held = c.total.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(c.total.load(), held);
    // Writes sent before the pause still land; nothing is sent after it.
    EXPECT_LE(held - c.paused_at.load(), 4 * MiB) << "paused at " << c.paused_at.load();
    EXPECT_LT(held, data.size());
    EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    control->resume();
    EXPECT_EQ(fut.get(), data.size());
    EXPECT_EQ(c.total.load(), data.size());
  }
  EXPECT_EQ(sha256(f.local / "big-down"), sha256(f.remote / "big"));
  EXPECT_EQ(sha256(f.remote / "big-copy"), sha256(f.remote / "big"));
}

TEST(SftpTransfer, CancelledChunkedDownloadLeavesAResumablePrefix) {
  Fixture f;
  ServerSource src(f.remote);
  std::string data = pattern(20 * MiB + 17, 5);
  write_file(f.remote / "big", data);
  fs::path dst = f.local / "sub" / "big";  // the parent folder is created
  auto control = JobControl::create();
  Counter c;
  c.control = control.get();
  c.cancel_at = 6 * MiB;
  try {
    run(download_file(src, "big", dst.string(), 0, *control, CountProgress{&c}, true));
    FAIL() << "not cancelled";
  } catch (const CoreError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Cancelled);
    EXPECT_EQ(e.message(), "Transfer cancelled.");
  }
  // Nothing under the final name; beside it only the contiguous part that arrived, marked as
  // unfinished (never the full length with holes).
  EXPECT_FALSE(fs::exists(dst));
  fs::path part = copy_sibling(dst.string());
  uint64_t have = fs::file_size(part);
  EXPECT_LT(have, data.size());
  EXPECT_GT(have, 0u);
  EXPECT_TRUE(read_file(part) == data.substr(0, have));
  EXPECT_TRUE(is_partial_download(part.string()));

  // A resume from the sibling's length continues it, sequentially, and counts only the new bytes.
  auto again = JobControl::create();
  Counter r;
  uint64_t n = run(download_file(src, "big", dst.string(), have, *again, CountProgress{&r}, true));
  EXPECT_EQ(n, data.size() - have);
  EXPECT_EQ(r.first.load(), have);
  EXPECT_EQ(r.total.load(), data.size());
  EXPECT_EQ(src.opened.load(), 1 + 4);  // no range workers for the resume
  EXPECT_TRUE(read_file(dst) == data);
  EXPECT_FALSE(is_partial_download(dst.string()));
  EXPECT_FALSE(fs::exists(part));
}

TEST(SftpTransfer, ResumeRulesForOffsets) {
  Fixture f;
  ServerSource src(f.remote);
  std::string data = pattern(300000, 7);
  write_file(f.remote / "doc", data);
  auto control = JobControl::create();

  // A shorter file that no download of ours left is fetched whole, not continued.
  write_file(f.local / "doc", "something else");
  Counter a;
  uint64_t n = run(download_file(src, "doc", (f.local / "doc").string(), 14, *control, CountProgress{&a}, true));
  EXPECT_EQ(n, data.size());
  EXPECT_EQ(a.total.load(), data.size());
  EXPECT_TRUE(read_file(f.local / "doc") == data);

  // An offset equal to the size: the size is reported once and nothing is copied.
  Counter b;
  n = run(download_file(src, "doc", (f.local / "doc").string(), data.size(), *control, CountProgress{&b}, true));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(b.calls.load(), 1u);
  EXPECT_EQ(b.first.load(), data.size());

  // A partial copy of ours (cut short by a cancel) resumes from its length.
  auto stop = JobControl::create();
  Counter c;
  c.control = stop.get();
  c.cancel_at = 100000;
  EXPECT_THROW(run(download_file(src, "doc", (f.local / "part").string(), 0, *stop, CountProgress{&c}, false)),
               CoreError);
  EXPECT_FALSE(fs::exists(f.local / "part"));
  uint64_t have = fs::file_size(copy_sibling((f.local / "part").string()));
  ASSERT_GT(have, 0u);
  ASSERT_LT(have, data.size());
  Counter d;
  n = run(download_file(src, "doc", (f.local / "part").string(), have, *control, CountProgress{&d}, true));
  EXPECT_EQ(n, data.size() - have);
  EXPECT_EQ(d.first.load(), have);
  EXPECT_TRUE(read_file(f.local / "part") == data);
}

TEST(SftpTransfer, RefusedChannelsLeaveTheCopyToTheChannelsItHas) {
  Fixture f;
  ServerSource src(f.remote);
  std::string data = pattern(6 * MiB + 1, 11);
  write_file(f.local / "src", data);
  auto control = JobControl::create();
  for (int granted : {0, 1}) {
    SCOPED_TRACE(granted);
    src.own_channels_left = granted;
    Counter c;
    std::string name = "copy" + std::to_string(granted);
    EXPECT_EQ(run(upload_file(src, (f.local / "src").string(), name, *control, CountProgress{&c})), data.size());
    EXPECT_TRUE(read_file(f.remote / name) == data);
    src.own_channels_left = granted;
    fs::path back = f.local / ("back" + std::to_string(granted));
    EXPECT_EQ(run(download_file(src, name, back.string(), 0, *control, CountProgress{&c}, true)), data.size());
    EXPECT_TRUE(read_file(back) == data);
  }
  EXPECT_GT(src.refused.load(), 0);
}

TEST(SftpTransfer, AServerRefusingWritesMidFileFailsTheCopy) {
  Fixture f;
  // The server may not grow a file past 1 MiB: its writes beyond fail (EFBIG, not the signal).
  ::signal(SIGXFSZ, SIG_IGN);
  ServerSource src(f.remote, {"prlimit", "--fsize=1048576"});
  auto control = JobControl::create();
  for (uint64_t size : {3 * MiB, 5 * MiB}) {
    SCOPED_TRACE(size);
    write_file(f.local / "src", pattern(size, 2));
    Counter c;
    try {
      run(upload_file(src, (f.local / "src").string(), "dst", *control, CountProgress{&c}));
      FAIL() << "the upload succeeded";
    } catch (const CoreError& e) {
      // A refused write on an open handle is an I/O error carrying the server's text.
      EXPECT_EQ(e.kind(), ErrorKind::Io);
      EXPECT_EQ(e.message(), "Failure");
    }
    EXPECT_LE(c.total.load(), 1 * MiB);
  }
}

Task<void> dirs_and_links(ServerSource& src, fs::path remote) {
  co_await ensure_remote_dir(src, "made");
  EXPECT_TRUE(fs::is_directory(remote / "made"));
  write_file(remote / "plain", "x");
  co_await ensure_remote_dir(src, "plain");  // something exists there: nothing is created
  EXPECT_TRUE(fs::is_regular_file(remote / "plain"));
  fs::create_symlink("../elsewhere/target", remote / "ln");
  std::string target = co_await read_remote_link(src, "ln");
  EXPECT_EQ(target, "../elsewhere/target");
  bool refused = false;
  try {
    co_await ensure_remote_dir(src, "no/such/parent");
  } catch (const CoreError& e) {
    refused = e.kind() == ErrorKind::Sftp;
  }
  EXPECT_TRUE(refused);
}

TEST(SftpTransfer, EnsureRemoteDirAndReadRemoteLink) {
  Fixture f;
  ServerSource src(f.remote);
  run(dirs_and_links(src, f.remote));
}

TEST(SftpTransfer, UploadOfAFileFromBefore1970SendsNoTimes) {
  Fixture f;
  ServerSource src(f.remote);
  write_file(f.local / "old", "old");
  struct timespec ts[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (f.local / "old").c_str(), ts, 0), 0);
  auto control = JobControl::create();
  Counter c;
  EXPECT_EQ(run(upload_file(src, (f.local / "old").string(), "old", *control, CountProgress{&c})), 3u);
  struct stat st {};
  ASSERT_EQ(::stat((f.remote / "old").c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 0);  // the server kept its own time
}

}  // namespace
}  // namespace kavrin::testing
