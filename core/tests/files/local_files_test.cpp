// The local disk in a temporary folder: listings, text files and file operations.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <thread>

#include "files/local.hpp"
#include "local_support.hpp"
#include "../support/test_support.hpp"

using namespace kavrin;
using kavrin::testing::EnvVar;
using kavrin::testing::error_of;
using kavrin::testing::read_file;
using kavrin::testing::TempDir;
using kavrin::testing::write_file;
namespace fs = std::filesystem;

namespace {
// Names that break naive shells and parsers.
const std::vector<std::string> kOddNames = {"a b.txt", "it's \"quoted\"", "new\nline", "-rf", "--help"};

std::string s(const fs::path& p) { return p.string(); }

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type and keeps the permission bits with setuid, setgid and sticky. A failed lstat is recorded
// without stopping the test, and the zeroed struct then gives 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}
// Two names with the same inode are the same file. The save test relies on this to tell a new file
// renamed into place from one written in place.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_ino;
}
}  // namespace

// ---- listings ------------------------------------------------------------------------------------

TEST(LocalList, EntriesKindsOrderAndFields) {
  TempDir t;
  // The capital name and the setgid bit set below serve the checks on order, permissions and
  // permission text.
  fs::create_directory(t / "Zeta");
  ::chmod(s(t / "Zeta").c_str(), 02775);
  write_file(t / "alpha", "12345");
  write_file(t / ".hidden", "");
  fs::create_directory_symlink(t / "Zeta", t / "to-zeta");
  for (auto& n : kOddNames) write_file(t / n, "x");
  write_file(t / "old", "");
  // Access and modification time both become 100 seconds before the epoch, a value the listing is
  // expected to report as no time at all.
  struct utimbuf times {-100, -100};
  ASSERT_EQ(::utime(s(t / "old").c_str(), &times), 0);

  // The folder is asked for through a doubled slash and a "." component; the answer is canonical.
  auto listing = local::list_dir(s(t.path()) + "//./");
  EXPECT_EQ(listing.path, s(fs::canonical(t.path())));
  // Five fixed entries (Zeta, alpha, .hidden, to-zeta, old) plus the five odd names make ten, so
  // "." and ".." must not be listed. ASSERT stops here on a mismatch, before entries[0] is read.
  ASSERT_EQ(listing.entries.size(), 5 + kOddNames.size());
  const auto& zeta = listing.entries[0];
  EXPECT_EQ(zeta.name, "Zeta");
  EXPECT_EQ(zeta.kind, EntryKind::Directory);
  // 1533 is 02775 in decimal: 1024 for setgid, then 448 + 56 + 5 for 775. The number keeps the
  // special bit.
  EXPECT_EQ(zeta.permissions, 1533u);
  // The text shows a plain "x" for the group even though setgid is set, unlike ls, which would
  // print "s" there.
  EXPECT_EQ(zeta.permissions_text, "drwxrwxr-x");
  EXPECT_EQ(zeta.path, listing.path + "/Zeta");
  for (const auto& e : listing.entries) {
    if (e.name == "to-zeta") {
      EXPECT_EQ(e.kind, EntryKind::Symlink);  // a link to a folder sorts among the files
      EXPECT_EQ(e.permissions_text[0], 'l');
    }
    if (e.name == "alpha") {
      EXPECT_EQ(e.size_bytes, 5u);
      EXPECT_EQ(e.uid, ::getuid());
      EXPECT_TRUE(e.modified_at.has_value());
    }
    if (e.name == "old") {
      EXPECT_FALSE(e.modified_at.has_value());  // before 1970
    }
    EXPECT_EQ(e.is_hidden, e.name == ".hidden");
  }
  for (size_t i = 2; i < listing.entries.size(); ++i) EXPECT_NE(listing.entries[i].kind, EntryKind::Directory);
  // The odd names come back whole, new line included.
  int odd = 0;
  // Each match adds 1, and a match needs both the exact name and the listing path joined to it. A
  // name split at its new line or quoted would leave the sum below five.
  for (const auto& e : listing.entries)
    for (auto& n : kOddNames) odd += e.name == n && e.path == listing.path + "/" + n;
  EXPECT_EQ(odd, static_cast<int>(kOddNames.size()));
}

TEST(LocalList, BlankPathIsHomeAndRootHasSingleSlash) {
  TempDir t;
  fs::create_directory(t / "home");
  // Declared after the folder, so HOME is put back before the folder it points to goes away.
  EnvVar home("HOME", s(t / "home"));
  EXPECT_EQ(local::home_dir(), s(t / "home"));
  // The last value is one character of three UTF-8 bytes, so a trim that knows just ASCII blanks
  // would take it for a real name and fail to list it.
  for (std::string blank : {"", "   ", "\t\n", "\xE3\x80\x80"})  // U+3000 is white space too
    EXPECT_EQ(local::list_dir(blank).path, s(fs::canonical(t / "home"))) << blank;
  auto root = local::list_dir("/");
  EXPECT_EQ(root.path, "/");
  // Joining the root and a name with another slash would give "//etc" instead of "/etc".
  for (const auto& e : root.entries) EXPECT_EQ(e.path, "/" + e.name);
}

TEST(LocalList, Refusals) {
  TempDir t;
  write_file(t / "f", "x");
  fs::create_symlink(t / "f", t / "link");
  auto e = error_of([&] { local::list_dir(s(t / "link")); });
  EXPECT_EQ(e.kind(), ErrorKind::Invalid);
  // The link is resolved before the folder check, so the message names the file it leads to and
  // not the path that was passed in.
  EXPECT_EQ(e.message(), s(fs::canonical(t / "f")) + " is not a directory.");
  e = error_of([&] { local::list_dir(s(t / "missing")); });
  EXPECT_EQ(e.kind(), ErrorKind::Io);
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
}

// ---- text files ----------------------------------------------------------------------------------

TEST(LocalText, SizeLimitIsCheckedAndBounded) {
  TempDir t;
  // The limit is inclusive: a file of exactly that many bytes is read whole, and one byte more is
  // refused.
  write_file(t / "exact", std::string(text::kLocalReadLimit, 'a'));
  write_file(t / "over", std::string(text::kLocalReadLimit + 1, 'a'));
  fs::create_symlink(t / "over", t / "link-to-over");
  EXPECT_EQ(local::read_text(s(t / "exact")).text.size(), text::kLocalReadLimit);
  for (auto name : {"over", "link-to-over"}) {  // a link is measured by its target
    auto e = error_of([&] { local::read_text(s(t / name)); });
    EXPECT_EQ(e.kind(), ErrorKind::Invalid);
    // Unlike the listing refusal, this message repeats the path as given, so for the link it names
    // the link.
    EXPECT_EQ(e.message(), s(t / name) + " is larger than 256 KiB.");
  }
  EXPECT_EQ(local::read_text(s(t / "exact")).invalid_utf8, false);
  write_file(t / "empty", "");
  EXPECT_EQ(local::read_text(s(t / "empty")).text, "");
}

TEST(LocalText, NonRegularFilesAreRefusedWithoutWaiting) {
  TempDir t;
  ASSERT_EQ(::mkfifo(s(t / "fifo").c_str(), 0600), 0);
  fs::create_directory(t / "dir");
  // Each of these would slip past a simpler check: opening a pipe without a writer blocks,
  // /dev/zero has no end, and procfs reports its status file as regular with size 0. A folder can
  // even be opened for reading.
  for (std::string p : {s(t / "fifo"), std::string("/dev/zero"), std::string("/proc/self/status"), s(t / "dir")}) {
    auto e = error_of([&] { local::read_text(p); });
    EXPECT_EQ(e.kind(), ErrorKind::Invalid) << p;
    EXPECT_EQ(e.message(), p + " is not a regular file.");
  }
  // A sniff of a pipe with no writer answers at once instead of waiting for one.
  EXPECT_TRUE(local::sniff(s(t / "fifo")));
  EXPECT_EQ(error_of([&] { local::read_text(s(t / "nope")); }).kind(), ErrorKind::Io);
}

TEST(LocalText, InvalidUtf8IsReplacedAndFlagged) {
  TempDir t;
  write_file(t / "latin1", "\x66\x80\x67");
  auto r = local::read_text(s(t / "latin1"));
  // 0x80 is a continuation byte with no lead byte before it, so it alone becomes U+FFFD (EF BF
  // BD), and the valid bytes around it survive.
  EXPECT_EQ(r.text, "f\xEF\xBF\xBDg");
  EXPECT_TRUE(r.invalid_utf8);
}

TEST(LocalText, WriteCreatesFoldersAndKeepsBytesExactly) {
  TempDir t;
  for (auto& n : kOddNames) {
    auto p = t / "new dir" / "deeper" / n;
    // The first round has to create both folders and the later ones find them there, so an
    // existing parent must not count as an error.
    local::write_text(s(p), "a\r\nb");
    EXPECT_EQ(read_file(p), "a\r\nb") << n;
    EXPECT_EQ(local::read_text(s(p)).text, "a\r\nb");
  }
  // The umask can be read only by setting it, so it is set to 0 and put back at once.
  mode_t um = ::umask(0);
  ::umask(um);
  // A new file gets the usual default mode; with a umask of 022 that is 0644. A temporary file
  // created with a private mode and renamed into place would show up here as 0600.
  EXPECT_EQ(mode_of(t / "new dir" / "deeper" / "-rf"), 0666 & ~um);
  // Relative paths resolve against the working folder.
  auto cwd = fs::current_path();
  fs::current_path(t.path());
  local::write_text("rel.txt", "r");
  // The working folder belongs to the whole process. It is put back before the temporary folder
  // goes away, or later code would resolve relative paths in a removed folder.
  fs::current_path(cwd);
  EXPECT_EQ(read_file(t / "rel.txt"), "r");
  // Nothing but the file is left in the folder.
  size_t count = 0;
  // The iterator leaves out "." and ".." but returns hidden names, so a leftover temporary with a
  // leading dot would be counted too.
  for (auto& e : fs::directory_iterator(t / "new dir" / "deeper")) count += !e.path().empty();
  EXPECT_EQ(count, kOddNames.size());
}

TEST(LocalText, SaveReplacesThroughASiblingKeepingMode) {
  TempDir t;
  write_file(t / "secret", "old contents");
  ::chmod(s(t / "secret").c_str(), 0600);
  // Taken before the save, because afterwards the name may lead to another file.
  auto before = inode_of(t / "secret");
  local::write_text(s(t / "secret"), "new");
  EXPECT_EQ(read_file(t / "secret"), "new");
  EXPECT_EQ(mode_of(t / "secret"), 0600u);
  EXPECT_NE(inode_of(t / "secret"), before);  // a new file renamed over the old one

  // Through a link, the target is replaced and the link stays a link.
  fs::create_symlink("secret", t / "link");
  // The link holds the relative text "secret", which counts from the link's own folder and not
  // from the working folder. Renaming the new file over the link's path itself would turn the link
  // into a regular file.
  local::write_text(s(t / "link"), "via link");
  EXPECT_TRUE(fs::is_symlink(t / "link"));
  EXPECT_EQ(read_file(t / "secret"), "via link");
  EXPECT_EQ(mode_of(t / "secret"), 0600u);

  // Hard links keep sharing the contents: that file is written in place.
  fs::create_hard_link(t / "secret", t / "hard");
  auto shared = inode_of(t / "secret");
  local::write_text(s(t / "hard"), "both");
  // A rename would give "hard" a new inode and leave "secret" with "via link", so the save has to
  // notice the second name and give up replacement here.
  EXPECT_EQ(inode_of(t / "hard"), shared);
  EXPECT_EQ(read_file(t / "secret"), "both");

  // A folder we may not create in still allows saving a writable file, in place.
  fs::create_directory(t / "ro");
  write_file(t / "ro" / "f", "1");
  ::chmod(s(t / "ro").c_str(), 0555);
  if (::access(s(t / "ro").c_str(), W_OK) != 0) {  // not when running as root
    local::write_text(s(t / "ro" / "f"), "2");
    EXPECT_EQ(read_file(t / "ro" / "f"), "2");
  }
  ::chmod(s(t / "ro").c_str(), 0755);
}

TEST(LocalText, WriteFailureLeavesTheOriginal) {
  TempDir t;
  write_file(t / "f", "precious");
  // A text too large for the file-size limit fails mid-write; the original stays whole.
  pid_t pid = ::fork();
  // The limit goes into a child because an unprivileged process cannot raise a hard limit again,
  // and the remaining tests would inherit it. With SIGXFSZ ignored, the write returns an error
  // instead of killing the child. _exit skips destructors, so the child does not remove the folder
  // the parent still checks.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit are both 4 bytes and the text has 27, so at most its first 4 bytes can
    // reach a file.
    struct rlimit lim {4, 4};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    try {
      // The exit status carries the outcome to the parent: 0 for the expected Io error, 1 if the
      // save went through, 2 for a CoreError of another kind.
      local::write_text(s(t / "f"), "much longer than four bytes");
      ::_exit(1);
    } catch (const CoreError& e) {
      ::_exit(e.kind() == ErrorKind::Io ? 0 : 2);
    }
  }
  int status = 0;
  // Waiting first makes sure the child is done with the folder before its contents are checked.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(t / "f"), "precious");
  size_t count = 0;
  for (auto& e : fs::directory_iterator(t.path())) count += !e.path().empty();
  EXPECT_EQ(count, 1u);  // no temporary sibling left behind
}

TEST(LocalText, Sniff) {
  TempDir t;
  write_file(t / "empty", "");
  // The NUL is built with the count constructor, since a plain literal would end at it and give an
  // empty string.
  write_file(t / "nul-first", std::string(1, '\0') + std::string(9000, 'a'));
  // The last of 8193 bytes has index 8192, just past the first 8192, so the sniff must not see
  // this NUL.
  std::string late(8193, 'a');
  late.back() = '\0';
  write_file(t / "nul-late", late);
  write_file(t / "text", "hello\n");
  // True means text: an empty file has no NUL to find and counts as text.
  EXPECT_TRUE(local::sniff(s(t / "empty")));
  EXPECT_FALSE(local::sniff(s(t / "nul-first")));
  EXPECT_TRUE(local::sniff(s(t / "nul-late")));
  EXPECT_TRUE(local::sniff(s(t / "text")));
  EXPECT_EQ(error_of([&] { local::sniff(s(t / "missing")); }).kind(), ErrorKind::Io);
}

// ---- file operations -----------------------------------------------------------------------------

TEST(LocalOps, CreateDirectory) {
  TempDir t;
  for (auto& n : kOddNames) {
    local::create_directory(s(t / n));
    EXPECT_TRUE(fs::is_directory(t / n));
  }
  // The loop above already made "-rf". An existing folder is an error here, not a success.
  EXPECT_EQ(error_of([&] { local::create_directory(s(t / "-rf")); }).message(), "File exists (os error 17)");
  // Just the last component is created, unlike write_text, which makes missing parents.
  EXPECT_EQ(error_of([&] { local::create_directory(s(t / "no" / "such")); }).kind(), ErrorKind::Io);
  EXPECT_FALSE(fs::exists(t / "no"));
}

TEST(LocalOps, RenameRefusesAnythingAtTheDestination) {
  TempDir t;
  write_file(t / "a b", "1");
  local::rename_path(s(t / "a b"), s(t / "-c d\n"));
  EXPECT_EQ(read_file(t / "-c d\n"), "1");
  fs::create_symlink(t / "nowhere", t / "dangling");
  write_file(t / "x", "x");
  // A check that follows links would find nothing behind the dangling link and let rename replace
  // it. In the second pair source and destination are the same file, which the plain system call
  // accepts as a no-op but this function refuses.
  for (auto [from, to] : {std::pair{t / "x", t / "dangling"}, std::pair{t / "x", t / "x"}}) {
    auto e = error_of([&] { local::rename_path(s(from), s(to)); });
    EXPECT_EQ(e.kind(), ErrorKind::Invalid);
    EXPECT_EQ(e.message(), s(to) + " already exists.");
  }
  EXPECT_EQ(error_of([&] { local::rename_path(s(t / "missing"), s(t / "y")); }).kind(), ErrorKind::Io);
}

TEST(LocalOps, RemoveNeverFollowsLinks) {
  TempDir t;
  write_file(t / "target" / "keep", "k");
  fs::create_directory_symlink(t / "target", t / "link");
  for (bool recursive : {false, true}) {
    // The first round removed the link, so the second needs a new one to try the recursive flag
    // on.
    if (!fs::is_symlink(t / "link")) fs::create_directory_symlink(t / "target", t / "link");
    local::remove_path(s(t / "link"), recursive);
    // symlink_status looks at the link itself, so even a link with a lost target would count as
    // still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(t / "link")));
    EXPECT_EQ(read_file(t / "target" / "keep"), "k");
  }
  // A tree holding a link to outside removes the link, not what it points to.
  write_file(t / "-tree" / "a\nb" / "f", "f");
  fs::create_directory_symlink(t / "target", t / "-tree" / "out");
  // Without the recursive flag a folder that is not empty is refused, and the check below shows
  // that nothing inside was deleted first.
  auto e = error_of([&] { local::remove_path(s(t / "-tree"), false); });
  EXPECT_EQ(e.kind(), ErrorKind::Io);
  EXPECT_TRUE(fs::exists(t / "-tree" / "a\nb" / "f"));
  local::remove_path(s(t / "-tree"), true);
  EXPECT_FALSE(fs::exists(t / "-tree"));
  EXPECT_EQ(read_file(t / "target" / "keep"), "k");
  write_file(t / "it's", "");
  // The recursive flag is accepted for a plain file as well.
  local::remove_path(s(t / "it's"), true);
  EXPECT_FALSE(fs::exists(t / "it's"));
  // The file went away just above, so removing a missing path is an error and not silently
  // accepted.
  EXPECT_EQ(error_of([&] { local::remove_path(s(t / "it's"), false); }).kind(), ErrorKind::Io);
}

TEST(LocalOps, CopyFileCases) {
  TempDir t;
  write_file(t / "src", "source");
  ::chmod(s(t / "src").c_str(), 0750);
  // Onto itself, however written: nothing happens.
  fs::create_symlink(t / "src", t / "same-link");
  // The three spellings differ as text but lead to one file, so the comparison has to be by file
  // and not by string. Copying for real could empty the source or replace the link with a regular
  // file.
  for (auto to : {s(t.path()) + "//src", s(t / "." / "src"), s(t / "same-link")}) {
    local::copy_path(s(t / "src"), to);
    EXPECT_EQ(read_file(t / "src"), "source");
  }
  // A link at the destination is normally replaced, as shown further down; one that leads to the
  // source is the exception and stays.
  EXPECT_TRUE(fs::is_symlink(t / "same-link"));
  // Under missing folders, with odd names, keeping the mode.
  for (auto& n : kOddNames) {
    auto to = t / "new" / "sub dir" / n;
    local::copy_path(s(t / "src"), s(to));
    EXPECT_EQ(read_file(to), "source");
    // 0750 has execute bits that a file created with the default 0666 would lack, so the mode must
    // come from the source.
    EXPECT_EQ(mode_of(to), 0750u);
  }
  // Onto an existing file: replaced.
  write_file(t / "existing", "old old old");
  local::copy_path(s(t / "src"), s(t / "existing"));
  // The old text is longer (11 bytes against 6), so an overwrite without truncation would leave a
  // tail.
  EXPECT_EQ(read_file(t / "existing"), "source");
  // Onto a link: the link is replaced, its target untouched.
  write_file(t / "victim", "victim");
  fs::create_symlink(t / "victim", t / "dest-link");
  // This is the opposite of write_text, which follows a link and changes its target.
  local::copy_path(s(t / "src"), s(t / "dest-link"));
  EXPECT_FALSE(fs::is_symlink(t / "dest-link"));
  EXPECT_EQ(read_file(t / "dest-link"), "source");
  EXPECT_EQ(read_file(t / "victim"), "victim");
}

TEST(LocalOps, CopyRefusals) {
  TempDir t;
  write_file(t / "f", "f");
  fs::create_symlink(t / "f", t / "link");
  fs::create_directory(t / "dir");
  ASSERT_EQ(::mkfifo(s(t / "fifo").c_str(), 0600), 0);
  write_file(t / "tree" / "ok", "ok");
  ASSERT_EQ(::mkfifo(s(t / "tree" / "pipe").c_str(), 0600), 0);
  struct Case {
    fs::path from, to;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {t / "link", t / "x", ErrorKind::Invalid, s(t / "link") + " is a symlink and cannot be copied."},
      {t / "f", t / "dir", ErrorKind::Invalid, s(t / "dir") + " is a directory."},
      {t / "fifo", t / "y", ErrorKind::Io, "the source path is neither a regular file nor a symlink to a regular file"},
      {t / "tree", t / "tree-copy", ErrorKind::Io,
       "the source path is neither a regular file nor a symlink to a regular file"},
      {t / "tree", t / "tree" / "inner" / "copy", ErrorKind::Invalid,
       "A folder cannot be copied into itself: " + s(t / "tree" / "inner" / "copy") + " is inside " + s(t / "tree") +
           "."},
      {t / "missing", t / "z", ErrorKind::Io, "No such file or directory (os error 2)"},
  };
  // A link is refused when it is the source itself, while links inside a copied tree are skipped.
  // The pipe message is the same whether the pipe is the source or lies inside a tree. The source
  // in the failure output tells which row broke.
  for (const auto& c : cases) {
    auto e = error_of([&] { local::copy_path(s(c.from), s(c.to)); });
    EXPECT_EQ(e.kind(), c.kind) << c.from;
    EXPECT_EQ(e.message(), c.message);
  }
  // The refusal comes before any folder is made, so the parent of the destination must not appear
  // either.
  EXPECT_FALSE(fs::exists(t / "tree" / "inner"));
  // Into itself through a link to the folder is caught too.
  fs::create_directory_symlink(t / "tree", t / "tree-link");
  // As text, "tree-link/c" is not below "tree/", so the check has to resolve the link first.
  EXPECT_EQ(error_of([&] { local::copy_path(s(t / "tree"), s(t / "tree-link" / "c")); }).kind(), ErrorKind::Invalid);
}

TEST(LocalOps, CopyTreeMergesSkipsLinksAndNeverWritesThroughThem) {
  TempDir t;
  write_file(t / "src" / "a b" / "it's", "deep");
  write_file(t / "src" / "-top", "top");
  write_file(t / "src" / "shared", "new");
  fs::create_symlink(t / "src" / "-top", t / "src" / "a link");
  write_file(t / "dst" / "other", "keep me");
  write_file(t / "dst" / "shared", "old");
  // Destination entries that are links: to a file outside and to a folder outside.
  write_file(t / "outside" / "-top", "outside file");
  fs::create_symlink(t / "outside" / "-top", t / "dst" / "-top");
  fs::create_directory_symlink(t / "outside", t / "dst" / "a b");

  // One call covers the merge: "shared" is overwritten, "other" has no counterpart and stays, and
  // the links at "-top" and "a b" give way to a real file and a real folder.
  local::copy_path(s(t / "src"), s(t / "dst"));
  EXPECT_EQ(read_file(t / "dst" / "other"), "keep me");
  EXPECT_EQ(read_file(t / "dst" / "shared"), "new");
  EXPECT_EQ(read_file(t / "dst" / "-top"), "top");
  EXPECT_FALSE(fs::is_symlink(t / "dst" / "-top"));
  EXPECT_FALSE(fs::is_symlink(t / "dst" / "a b"));
  EXPECT_EQ(read_file(t / "dst" / "a b" / "it's"), "deep");
  // Checked without following, so a copied link would be noticed even if it led nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "dst" / "a link")));
  EXPECT_EQ(read_file(t / "outside" / "-top"), "outside file");
  // Had the copy gone through the "a b" link, "it's" would have landed in the outside folder.
  EXPECT_FALSE(fs::exists(t / "outside" / "it's"));

  // A folder onto itself changes nothing.
  local::copy_path(s(t / "src"), s(t / "src") + "/");
  EXPECT_EQ(read_file(t / "src" / "shared"), "new");
}
