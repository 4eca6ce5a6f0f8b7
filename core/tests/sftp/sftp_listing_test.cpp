// Listing rows, their order and texts, and the path and range helpers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "server.hpp"
#include "files/remote_listing.hpp"
#include "sftp/copy.hpp"

namespace kavrin::testing {
namespace {

namespace fs = std::filesystem;

TEST(SftpHelpers, JoinsAndRanges) {
  // An empty directory is treated as the root, and one that already ends in a slash gets no second
  // one.
  struct {
    const char *dir, *name, *joined;
  } joins[] = {{"/", "etc", "/etc"}, {"/srv", "app", "/srv/app"}, {"", "x", "/x"}, {"/srv/", "a", "/srv/a"}};
  for (auto& j : joins) EXPECT_EQ(join_remote_path(j.dir, j.name), j.joined);

  // Ranges are half-open and one MiB at most: M + 1 bytes give {0, M} and a one-byte {M, M + 1},
  // while zero bytes give no range at all.
  const uint64_t M = 1048576;
  EXPECT_TRUE(split_ranges(0).empty());
  EXPECT_EQ(split_ranges(M), (std::vector<ByteRange>{{0, M}}));
  EXPECT_EQ(split_ranges(M + 1), (std::vector<ByteRange>{{0, M}, {M, M + 1}}));
  EXPECT_EQ(split_ranges(4 * M).size(), 4u);
  auto five = split_ranges(4 * M + 1);
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five.back(), (ByteRange{4 * M, 4 * M + 1}));
}

// The path is taken by value so that it lives in the coroutine's frame across the awaits; src is
// only referenced and must outlive the task.
Task<DirectoryListing> list(ServerSource& src, std::string path) {
  auto c = co_await src.sftp();
  co_return co_await list_remote_dir(*c, path);
}

Task<FileStat> stat_of(ServerSource& src, std::string path) {
  auto c = co_await src.sftp();
  co_return co_await stat_remote(*c, path);
}

TEST(SftpListing, RemoteDirectoryRowsAgainstSftpServer) {
  TempDir td;
  fs::path root = td / "remote";
  fs::create_directories(root / "Zeta");
  // Paired with "Zeta" to show case folding: in plain byte order the capital Z would come first.
  fs::create_directories(root / "sub");
  write_file(root / "alpha", "12345");
  write_file(root / ".hidden", "");
  write_file(root / "..data", "x");
  fs::create_symlink("sub", root / "link-to-dir");
  ::chmod((root / "Zeta").c_str(), 02775);
  ::chmod((root / "alpha").c_str(), 0640);
  ::mkfifo((root / "pipe").c_str(), 0600);
  // The server answers with resolved paths, so the expectations need the temporary folder free of
  // symlinks too.
  fs::path canon = fs::canonical(root);

  ServerSource src(root);
  auto l = run(list(src, ""));  // the empty path is the login directory
  EXPECT_EQ(l.path, canon.string());
  std::vector<std::string> names;
  for (auto& e : l.entries) names.push_back(e.name);
  // Directories come first, then the rest, each group by lower-cased name; the link counts as a
  // non-directory although its target is one.
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "Zeta", "..data", ".hidden", "alpha", "link-to-dir", "pipe"}));

  // Returns a reference into l.entries, so l must stay unchanged while the rows are in use.
  auto find = [&](const std::string& n) -> const FsEntry& {
    for (auto& e : l.entries)
      if (e.name == n) return e;
    throw std::runtime_error("no row " + n);
  };
  const FsEntry& zeta = find("Zeta");
  EXPECT_EQ(zeta.kind, EntryKind::Directory);
  // 1533 is octal 02775 (1024 + 509): the number keeps the set-group-id bit, while the text below
  // shows a plain x.
  EXPECT_EQ(zeta.permissions, 1533u);
  EXPECT_EQ(zeta.permissions_text, "drwxrwxr-x");
  EXPECT_EQ(zeta.path, (canon / "Zeta").string());
  const FsEntry& alpha = find("alpha");
  EXPECT_EQ(alpha.size_bytes, 5u);
  EXPECT_EQ(alpha.permissions_text, "-rw-r-----");
  EXPECT_EQ(alpha.uid, ::getuid());
  EXPECT_TRUE(alpha.modified_at.has_value());
  const FsEntry& link = find("link-to-dir");
  EXPECT_EQ(link.kind, EntryKind::Symlink);
  EXPECT_EQ(link.permissions_text.substr(0, 1), "l");
  // A FIFO has no kind of its own and is listed as a file.
  EXPECT_EQ(find("pipe").kind, EntryKind::File);
  EXPECT_TRUE(find("..data").is_hidden);
  EXPECT_TRUE(find(".hidden").is_hidden);
  EXPECT_FALSE(alpha.is_hidden);

  Json j = alpha.to_json();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The comparison includes order, so the JSON object must keep insertion order; sorted keys would
  // start with "gid".
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "kind", "sizeBytes", "modifiedAt", "permissions",
                                            "permissionsText", "uid", "gid", "isHidden"}));
  EXPECT_EQ(j["kind"], "file");

  // The root's rows have one slash; a regular file is not a directory; STAT follows the link.
  auto top = run(list(src, "/"));
  EXPECT_EQ(top.path, "/");
  for (auto& e : top.entries) EXPECT_EQ(e.path, "/" + e.name);
  try {
    run(list(src, "alpha"));
    FAIL();
  } catch (const CoreError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Sftp);
  }
  auto st = run(stat_of(src, "link-to-dir"));
  EXPECT_EQ(st.path, (canon / "sub").string());
  EXPECT_EQ(st.kind, EntryKind::Directory);
}

TEST(SftpListing, TenThousandEntriesInOneReaddirLoop) {
  TempDir td;
  fs::path root = td / "remote";
  fs::create_directories(root / "many");
  // Far more names than one readdir reply carries, so the listing has to keep asking until the
  // server reports the end.
  for (int i = 0; i < 10000; ++i) write_file(root / "many" / ("f" + std::to_string(i)), "");
  ServerSource src(root);
  auto l = run(list(src, "many"));
  EXPECT_EQ(l.entries.size(), 10000u);
  EXPECT_EQ(l.entries.front().name, "f0");
  EXPECT_EQ(l.entries[1].name, "f1");
  // Names compare as text, not as numbers, so "f10" comes before "f2".
  EXPECT_EQ(l.entries[2].name, "f10");
}

}  // namespace
}  // namespace kavrin::testing
