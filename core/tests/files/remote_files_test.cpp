// Server text files and file operations against OpenSSH's sftp-server (a child process standing where
// the session's SFTP channel stands).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "../sftp/server.hpp"
#include "files_support.hpp"
#include "files/remote_files.hpp"

namespace kavrin::testing {
namespace {

namespace fs = std::filesystem;

std::string text_of(ServerSource& src, const std::string& path) {
  auto c = run(remote::read_text(src, path));
  return c.text;
}

TEST(RemoteText, ReadsWritesAndSniffs) {
  TempDir td;
  fs::path root = td / "srv";
  fs::create_directories(root);
  ServerSource src(root);
  auto at = [&](const std::string& n) { return (root / n).string(); };

  // Bytes stored exactly; invalid UTF-8 read lossily and said so.
  run(remote::write_text(src, at("crlf.txt"), "a\r\nb"));
  EXPECT_EQ(read_file(root / "crlf.txt"), "a\r\nb");
  write_file(root / "bad.txt", std::string("f\x80g", 3));
  auto bad = run(remote::read_text(src, at("bad.txt")));
  EXPECT_EQ(bad.text, "f\xEF\xBF\xBDg");
  EXPECT_TRUE(bad.invalid_utf8);
  write_file(root / "cut.txt", std::string("ok\xE2\x82", 4));
  EXPECT_EQ(text_of(src, at("cut.txt")), "ok\xEF\xBF\xBD");
  auto clean = run(remote::read_text(src, at("crlf.txt")));
  EXPECT_FALSE(clean.invalid_utf8);

  write_file(root / "empty", "");
  EXPECT_EQ(text_of(src, at("empty")), "");
  EXPECT_TRUE(run(remote::sniff(src, at("empty"))));
  // A NUL in the first 8192 bytes is binary; one after them is never seen.
  std::string late(9000, 'a');
  late[8500] = '\0';
  write_file(root / "late", late);
  EXPECT_TRUE(run(remote::sniff(src, at("late"))));
  std::string early(9000, 'a');
  early[100] = '\0';
  write_file(root / "early", early);
  EXPECT_FALSE(run(remote::sniff(src, at("early"))));

  // A relative path is the server's to resolve against its login directory.
  EXPECT_EQ(text_of(src, "crlf.txt"), "a\r\nb");
}

TEST(RemoteText, SizeLimitPipesAndMissingFiles) {
  TempDir td;
  fs::path root = td / "srv";
  fs::create_directories(root);
  ServerSource src(root);
  auto at = [&](const std::string& n) { return (root / n).string(); };

  write_file(root / "exact", std::string(text::kRemoteReadLimit, 'x'));
  EXPECT_EQ(text_of(src, at("exact")).size(), text::kRemoteReadLimit);
  write_file(root / "over", std::string(text::kRemoteReadLimit + 1, 'x'));
  auto over = error_of_task(remote::read_text(src, at("over")));
  EXPECT_EQ(over.kind(), ErrorKind::Invalid);
  EXPECT_EQ(over.message(), at("over") + " is larger than 4 MiB — open it in the terminal instead.");
  // A link is measured by its target.
  fs::create_symlink(root / "over", root / "link-to-big");
  EXPECT_EQ(error_of_task(remote::read_text(src, at("link-to-big"))).kind(), ErrorKind::Invalid);

  // A pipe is refused before it is opened: opening it would hold the server's SFTP process.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  auto pipe = error_of_task(remote::read_text(src, at("pipe")));
  EXPECT_EQ(pipe.kind(), ErrorKind::Invalid);
  EXPECT_EQ(pipe.message(), at("pipe") + " is not a regular file.");
  EXPECT_EQ(text_of(src, at("exact")).size(), text::kRemoteReadLimit);  // the client still answers

  EXPECT_EQ(error_of_task(remote::read_text(src, at("missing"))).kind(), ErrorKind::Sftp);
  EXPECT_EQ(error_of_task(remote::sniff(src, at("missing"))).kind(), ErrorKind::Sftp);
  // The server write never creates folders.
  EXPECT_EQ(error_of_task(remote::write_text(src, at("no/such/dir.txt"), "x")).kind(), ErrorKind::Sftp);
  EXPECT_FALSE(fs::exists(root / "no"));
}

// A save replaces the file through a sibling: mode, contents and links as they should be, and a save
// that fails leaves the old file whole.
TEST(RemoteText, SavesKeepModeLinksAndTheOldFileOnFailure) {
  TempDir td;
  fs::path root = td / "srv";
  fs::create_directories(root);
  auto at = [&](const std::string& n) { return (root / n).string(); };
  {
    ServerSource src(root);
    write_file(root / "secret", "old");
    ::chmod((root / "secret").c_str(), 0600);
    run(remote::write_text(src, at("secret"), "new text"));
    EXPECT_EQ(read_file(root / "secret"), "new text");
    struct stat st {};
    ::stat((root / "secret").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Through a link: the link stays a link and its target gets the text.
    write_file(root / "target", "t");
    fs::create_symlink("target", root / "link");
    run(remote::write_text(src, at("link"), "via link"));
    EXPECT_TRUE(fs::is_symlink(root / "link"));
    EXPECT_EQ(read_file(root / "target"), "via link");

    // Hard links stay joined: the file is written in place.
    write_file(root / "a", "one");
    fs::create_hard_link(root / "a", root / "b");
    run(remote::write_text(src, at("a"), "both"));
    EXPECT_EQ(read_file(root / "b"), "both");

    // A new file gets the server's default mode; no temporary is left anywhere.
    run(remote::write_text(src, at("fresh"), "hi"));
    EXPECT_EQ(read_file(root / "fresh"), "hi");
    for (auto& e : fs::directory_iterator(root))
      EXPECT_EQ(e.path().filename().string().find(".kavrin-"), std::string::npos) << e.path();
  }
  // A server that cannot write more than 4 KiB: the save fails and the old contents survive.
  ServerSource limited(root, {"prlimit", "--fsize=4096", "--"});
  write_file(root / "keep", "precious");
  auto failed = error_of_task(remote::write_text(limited, at("keep"), std::string(64 * 1024, 'z')));
  EXPECT_EQ(failed.kind(), ErrorKind::Io) << failed.message();
  EXPECT_EQ(read_file(root / "keep"), "precious");
  for (auto& e : fs::directory_iterator(root))
    EXPECT_EQ(e.path().filename().string().find(".kavrin-"), std::string::npos) << e.path();
}

// What a save cut off by a dropped connection left beside the file (its sibling) goes with the next
// save of that file; a sibling of another file, or one young enough to be a save under way, stays.
TEST(RemoteText, ASaveRemovesTheSiblingsEarlierSavesOfTheFileLeft) {
  TempDir td;
  fs::path root = td / "srv";
  fs::create_directories(root);
  ServerSource src(root);
  write_file(root / "notes.txt", "old");
  auto aged = [&](const std::string& name, int seconds_ago) {
    write_file(root / name, "cut");
    struct timespec ts[2] = {{::time(nullptr) - seconds_ago, 0}, {::time(nullptr) - seconds_ago, 0}};
    ::utimensat(AT_FDCWD, (root / name).c_str(), ts, 0);
  };
  aged(".notes.txt.kavrin-save-0a1b2c3d", 600);
  aged(".notes.txt.kavrin-save-4e5f6a7b", 0);
  aged(".other.txt.kavrin-save-0a1b2c3d", 600);
  run(remote::write_text(src, (root / "notes.txt").string(), "new"));
  EXPECT_EQ(read_file(root / "notes.txt"), "new");
  EXPECT_FALSE(fs::exists(root / ".notes.txt.kavrin-save-0a1b2c3d"));
  EXPECT_TRUE(fs::exists(root / ".notes.txt.kavrin-save-4e5f6a7b"));
  EXPECT_TRUE(fs::exists(root / ".other.txt.kavrin-save-0a1b2c3d"));
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names.size(), 3u);  // nothing of this save is left
}

// Names that a shell or an option parser would trip over, for every SFTP operation.
TEST(RemoteOps, OperationsWithAwkwardNames) {
  TempDir td;
  fs::path root = td / "srv";
  fs::create_directories(root);
  ServerSource src(root);
  for (const std::string& name : awkward_names()) {
    SCOPED_TRACE(name);
    std::string dir = (root / name).string();
    run(remote::create_directory(src, dir));
    EXPECT_TRUE(fs::is_directory(dir));
    run(remote::write_text(src, dir + "/" + name, "x"));
    std::string moved = dir + ".moved";
    run(remote::rename_path(src, dir, moved));
    EXPECT_EQ(read_file(fs::path(moved) / name), "x");
    run(remote::set_permissions(src, moved + "/" + name, 0104640));
    struct stat st {};
    ::stat((fs::path(moved) / name).c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 04640u);
    run(remote::remove_path(src, moved, true));
    EXPECT_FALSE(fs::exists(moved));
  }
}

TEST(RemoteOps, RefusalsAndRecursiveRemoval) {
  TempDir td;
  fs::path root = td / "srv";
  fs::create_directories(root / "dir");
  ServerSource src(root);
  auto at = [&](const std::string& n) { return (root / n).string(); };

  EXPECT_EQ(error_of_task(remote::create_directory(src, at("missing/child"))).kind(), ErrorKind::Sftp);
  EXPECT_EQ(error_of_task(remote::create_directory(src, at("dir"))).kind(), ErrorKind::Sftp);

  write_file(root / "file", "f");
  fs::create_symlink("dir", root / "link-to-dir");
  for (auto to : {"file", "dir", "link-to-dir"}) {
    auto e = error_of_task(remote::rename_path(src, at("file"), at(to)));
    EXPECT_EQ(e.kind(), ErrorKind::Invalid);
    EXPECT_EQ(e.message(), at(to) + " already exists.");
  }
  EXPECT_EQ(read_file(root / "file"), "f");

  EXPECT_EQ(error_of_task(remote::set_permissions(src, at("nothing"), 0644)).kind(), ErrorKind::Sftp);

  // A tree with a link to a folder outside it, a socket, and nested folders.
  fs::create_directories(root / "outside");
  write_file(root / "outside" / "keep", "k");
  fs::create_directories(root / "tree" / "a" / "b");
  write_file(root / "tree" / "a" / "b" / "deep", "d");
  write_file(root / "tree" / "top", "t");
  fs::create_symlink(root / "outside", root / "tree" / "out-link");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (root / "tree" / "s").string();
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);

  auto refused = error_of_task(remote::remove_path(src, at("tree"), false));
  EXPECT_EQ(refused.kind(), ErrorKind::Sftp);
  EXPECT_TRUE(fs::exists(root / "tree" / "top"));
  run(remote::remove_path(src, at("tree"), true));
  EXPECT_FALSE(fs::exists(root / "tree"));
  EXPECT_EQ(read_file(root / "outside" / "keep"), "k");

  // A link to a folder goes as a link, recursive or not; a file with recursive is one REMOVE.
  for (bool recursive : {false, true}) {
    fs::create_symlink("outside", root / "l");
    run(remote::remove_path(src, at("l"), recursive));
    EXPECT_FALSE(fs::is_symlink(root / "l"));
    EXPECT_TRUE(fs::exists(root / "outside" / "keep"));
  }
  run(remote::remove_path(src, at("file"), true));
  EXPECT_FALSE(fs::exists(root / "file"));
  EXPECT_EQ(error_of_task(remote::remove_path(src, at("gone"), false)).kind(), ErrorKind::Sftp);
}

TEST(RemotePaths, ParentsAndBasenames) {
  struct {
    const char *path, *parent, *base;
  } rows[] = {{"/srv/app/logs/", "/srv/app", "logs"}, {"/etc", "/", "etc"}, {"notes.txt", ".", "notes.txt"},
              {"/", ".", "/"},                       {"a/b", "a", "b"},  {"//x//", "/", "x"}};
  for (auto& r : rows) {
    EXPECT_EQ(remote::remote_parent(r.path), r.parent) << r.path;
    EXPECT_EQ(remote::remote_basename(r.path), r.base) << r.path;
  }
}

}  // namespace
}  // namespace kavrin::testing
