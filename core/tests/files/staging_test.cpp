// Opening server files with an application and staging remote selections for a drag, against
// sftp-server and against a scripted server that sends names no honest server sends.
#include <gtest/gtest.h>

#include "local_support.hpp"
#include "../sftp/server.hpp"
#include "files_support.hpp"
#include "scripted_source.hpp"
#include "files/open_with.hpp"

namespace kavrin::testing {
namespace {

namespace fs = std::filesystem;

TEST(Staging, NamesAndCounter) {
  struct {
    const char *remote, *cache;
  } caches[] = {{"/var/log/nginx/access.log", "var_log_nginx_access_log-access.log"},
                {"/a/b-c", "_a_b_c-b-c"},
                {"/a/b_c", "_a_b_c-b_c"},
                {"/", "_-file"},
                {"/srv/caf\xC3\xA9", "_srv_caf_-caf\xC3\xA9"},
                {"/srv/x\xFF", "_srv_x_-file"}};
  // Each character other than a letter or digit becomes "_", the last 24 characters are kept, and
  // the base name follows a dash. The first row loses its leading "_" that way: it has 25. The
  // base name keeps b-c and b_c apart, and "file" replaces one that is empty or not valid UTF-8.
  for (auto& c : caches) EXPECT_EQ(remote::cache_file_name(c.remote), c.cache) << c.remote;

  struct {
    const char *remote, *item;
  } items[] = {{"/srv/app/", "item"}, {"/srv/a:b", "a_b"}, {"C:\\x\\y.txt", "y.txt"}, {"/srv/..", "item"},
               {"/srv/.", "item"},     {"plain", "plain"}};
  // A backslash separates like a slash and a colon becomes "_". An empty name, "." and ".." turn
  // into "item", so the result is one plain name inside the staging folder.
  for (auto& i : items) EXPECT_EQ(remote::staged_item_name(i.remote), i.item) << i.remote;

  // Plain addition would wrap to 3 here, and a wrapped total would pass a size limit. The stored
  // total also stays at the maximum, as the second call shows.
  std::atomic<uint64_t> total{UINT64_MAX - 1};
  EXPECT_EQ(remote::add_saturating(total, 5), UINT64_MAX);
  EXPECT_EQ(remote::add_saturating(total, 1), UINT64_MAX);
}

TEST(Staging, StagesAFolderWithoutItsLinks) {
  TempDir td;
  fs::path root = td / "srv";
  fs::create_directories(root / "site" / "img" / "empty");
  write_file(root / "site" / "index.html", "<html>");
  write_file(root / "site" / "img" / "it's a logo.png", "png");
  ::chmod((root / "site" / "index.html").c_str(), 0640);
  // One link leads to a folder outside the tree, the other to a file within it. Both are left out,
  // so staging neither pulls in /etc nor copies index.html twice.
  fs::create_symlink("/etc", root / "site" / "etc-link");
  fs::create_symlink("index.html", root / "site" / "file-link");
  write_file(root / "notes.txt", "n");
  fs::create_symlink("notes.txt", root / "top-link");
  ServerSource src(root);
  fs::path cache = td / "cache";

  std::vector<std::string> asked = {(root / "site").string(), (root / "notes.txt").string(),
                                    (root / "top-link").string()};
  // The results keep the order of the request, which the indexes below rely on.
  auto staged = run(remote::stage_drag(src, cache, asked));
  ASSERT_EQ(staged.size(), 3u);
  fs::path folder = fs::path(staged[0]).parent_path();
  EXPECT_EQ(folder.parent_path(), cache / "drag-out");
  EXPECT_EQ(folder.filename().string().size(), 36u);
  EXPECT_EQ(staged[0], (folder / "site").string());
  EXPECT_EQ(read_file(folder / "site" / "index.html"), "<html>");
  // The server file's mode 0640 is carried over to the copy.
  EXPECT_EQ(fs::status(folder / "site" / "index.html").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(read_file(folder / "site" / "img" / "it's a logo.png"), "png");
  EXPECT_TRUE(fs::is_directory(folder / "site" / "img" / "empty"));
  // Looks at the entry itself. A plain fs::exists follows links and would report a dangling one as
  // absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "site" / "etc-link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "site" / "file-link")));
  EXPECT_EQ(read_file(folder / "notes.txt"), "n");
  // A link chosen at the top is staged as what it points to, so the list names a real file.
  EXPECT_EQ(read_file(staged[2]), "n");

  // Each call gets a folder of its own.
  auto again = run(remote::stage_drag(src, cache, {(root / "notes.txt").string()}));
  EXPECT_NE(fs::path(again[0]).parent_path(), folder);
}

TEST(Staging, RefusesSelectionsOverTheLimit) {
  TempDir td;
  fs::path root = td / "srv";
  fs::create_directories(root);
  write_file(root / "small", "0123456789");
  ServerSource src(root);
  std::string small = (root / "small").string();
  // The total is checked after adding each file, so the failing one counts.
  std::atomic<uint64_t> at_limit{remote::kHandOffLimit - 10};
  // The total reaches the limit exactly, which is still allowed. The return value is the size of
  // this file, not the running total.
  EXPECT_EQ(run(remote::stage_download(src, small, (td / "a").string(), at_limit)), 10u);
  // One byte more: limit - 9 + 10 is limit + 1, the smallest total that is refused.
  std::atomic<uint64_t> over{remote::kHandOffLimit - 9};
  auto e = error_of_task(remote::stage_download(src, small, (td / "b").string(), over));
  EXPECT_EQ(e.kind(), ErrorKind::Invalid);
  EXPECT_EQ(e.message(), "Selection is larger than 512 MiB — download it first.");
  // A refused file leaves no partial copy behind.
  EXPECT_FALSE(fs::exists(td / "b"));
}

// A server listing "../x" (or any name with a "/") must not make the staging write outside its folder.
TEST(Staging, RefusesServerNamesThatLeaveTheFolder) {
  TempDir td;
  fs::path cache = td / "cache";
  {
    // The control case: with a plain name the same server is staged normally, so the refusals
    // below are due to the names.
    ScriptedSource honest({"fine.txt"});
    auto staged = run(remote::stage_drag(honest, cache, {"/evil"}));
    EXPECT_EQ(read_file(fs::path(staged[0]) / "fine.txt"), "abc");
  }
  // "../x" would land beside the staged folder, "a/../../y" does the same after first stepping
  // down, and joining "/abs" to a path would discard the folder altogether.
  for (std::string bad : {"../x", "a/../../y", "/abs"}) {
    SCOPED_TRACE(bad);
    ScriptedSource evil({"ok.txt", bad});
    // One bad name fails the whole call, although ok.txt comes before it in the listing; it is not
    // skipped in silence.
    auto e = error_of_task(remote::stage_drag(evil, cache, {"/evil"}));
    EXPECT_EQ(e.kind(), ErrorKind::Invalid);
    EXPECT_NE(e.message().find(bad), std::string::npos) << e.message();
  }
  // Nothing landed beside the staging folders.
  for (auto& e : fs::recursive_directory_iterator(td.path()))
    EXPECT_TRUE(e.path().filename() != "x" && e.path().filename() != "y" && e.path().filename() != "abs") << e.path();
  for (auto& e : fs::directory_iterator(cache / "drag-out")) EXPECT_TRUE(e.is_directory()) << e.path();
}

TEST(OpenWith, DownloadsToTheCacheAndOpensTheCopy) {
  Fakes fakes;
  TempDir td;
  fs::path root = td / "srv";
  fs::create_directories(root / "a");
  write_file(root / "a" / "b-c", "first");
  write_file(root / "a" / "b_c", "second");
  ServerSource src(root);
  fs::path cache = td / "cache";

  std::string remote1 = (root / "a" / "b-c").string();
  // Returns the path of the local copy. Its name depends on the remote path alone, so opening the
  // same file again reuses it.
  std::string local1 = run(remote::open_remote_with(src, cache, remote1, std::nullopt));
  EXPECT_EQ(fs::path(local1).parent_path(), cache / "open-with");
  EXPECT_EQ(fs::path(local1).filename(), remote::cache_file_name(remote1));
  EXPECT_EQ(read_file(local1), "first");
  // Opened again: the same copy, fetched again.
  write_file(root / "a" / "b-c", "changed");
  // An empty application name means the default one, just like nullopt: both calls appear as "gio
  // open" in the log.
  EXPECT_EQ(run(remote::open_remote_with(src, cache, remote1, std::string(""))), local1);
  EXPECT_EQ(read_file(local1), "changed");
  // A named application goes through gtk-launch, which gets the name first and the copy second.
  std::string app_local = run(remote::open_remote_with(src, cache, remote1, std::string("org.gnome.TextEditor")));
  using V = std::vector<std::string>;
  EXPECT_EQ(calls(fakes.bin / "log"),
            (std::vector<V>{{"gio", "open", local1}, {"gio", "open", local1}, {"gtk-launch", "org.gnome.TextEditor", app_local}}));

  // A failing helper names the local copy.
  EnvVar status("FAKE_STATUS", "1");
  // The status is set after the log was compared, so the three earlier calls succeed. The download
  // comes before the helper, which is why the message can name the copy.
  auto failed = error_of_task(remote::open_remote_with(src, cache, remote1, std::nullopt));
  EXPECT_EQ(failed.message(), "Could not open " + local1 + ": the helper exited exit status: 1.");

  // The helper would still fail here, but the download fails first, so the error is of the SFTP
  // kind.
  EXPECT_EQ(error_of_task(remote::open_remote_with(src, cache, (root / "missing").string(), std::nullopt)).kind(),
            ErrorKind::Sftp);
}

TEST(OpenWith, RefusesFilesOverTheLimit) {
  TempDir td;
  fs::path root = td / "srv";
  fs::create_directories(root);
  // A sparse file: its size matters, not its bytes.
  write_file(root / "over", "");
  // One byte over the limit is the smallest size that must be refused.
  fs::resize_file(root / "over", remote::kHandOffLimit + 1);
  ServerSource src(root);
  std::string over = (root / "over").string();
  auto e = error_of_task(remote::open_remote_with(src, td / "cache", over, std::nullopt));
  EXPECT_EQ(e.kind(), ErrorKind::Invalid);
  // With a single file the message names it, where staging speaks of the selection.
  EXPECT_EQ(e.message(), over + " is larger than 512 MiB — download it first.");
  EXPECT_FALSE(fs::exists(td / "cache" / "open-with" / remote::cache_file_name(over)));
}

}  // namespace
}  // namespace kavrin::testing
