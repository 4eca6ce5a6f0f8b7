// Opening with an application through a fake helper on PATH, and copies onto the Desktop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "files/local.hpp"
#include "local_support.hpp"
#include "../support/test_support.hpp"

using namespace kavrin;
using kavrin::testing::calls;
using kavrin::testing::EnvVar;
using kavrin::testing::Fakes;
using kavrin::testing::error_of;
using kavrin::testing::read_file;
using kavrin::testing::TempDir;
using kavrin::testing::write_file;
namespace fs = std::filesystem;

TEST(OpenWith, RunsTheHelperWithAnArgumentVector) {
  // Puts the fake helpers first on PATH and points their log into a folder that lasts as long as
  // this object.
  Fakes f;
  TempDir t;
  std::string odd = (t / "-it's a \"file\"\n.txt").string();
  write_file(odd, "x");
  // The application picks the command: none or an empty one gives "gio open", a plain id gives
  // "gtk-launch" with the id before the file, and a path to a .desktop file gives "gio launch".
  local::open_with_app(odd, std::nullopt);
  local::open_with_app(odd, std::string(""));  // empty is no application
  local::open_with_app(odd, std::string("org.gnome.TextEditor"));
  local::open_with_app(odd, std::string("/usr/share/applications/my app.desktop"));
  // A relative path is made absolute, so it can never pass for an option.
  auto cwd = fs::current_path();
  fs::current_path(t.path());
  write_file(t / "-v", "");
  local::open_with_app("-v", std::nullopt);
  // Put back before the temporary folder is removed, since the working folder is shared by the
  // whole process.
  fs::current_path(cwd);
  using V = std::vector<std::string>;
  // The log separates arguments with NUL, so the new line in the file name stays inside one
  // argument. Comparing the calls in order relies on each helper having written its lines before
  // the next one starts.
  EXPECT_EQ(calls(f.bin / "log"), (std::vector<V>{
                                       V{"gio", "open", odd},
                                       V{"gio", "open", odd},
                                       V{"gtk-launch", "org.gnome.TextEditor", odd},
                                       V{"gio", "launch", "/usr/share/applications/my app.desktop", odd},
                                       V{"gio", "open", (t / "-v").string()},
                                   }));
}

TEST(OpenWith, Refusals) {
  Fakes f;
  TempDir t;
  write_file(t / "a.txt", "");
  std::string a = (t / "a.txt").string();
  auto e = error_of([&] { local::open_with_app((t / "gone").string(), std::nullopt); });
  EXPECT_EQ(e.kind(), ErrorKind::Invalid);
  EXPECT_EQ(e.message(), (t / "gone").string() + " does not exist.");
  {
    // The inner scope ends the setting with the block, so the next case starts with a helper that
    // succeeds again.
    EnvVar st("FAKE_STATUS", "1");
    e = error_of([&] { local::open_with_app(a, std::nullopt); });
    EXPECT_EQ(e.kind(), ErrorKind::Invalid);
    EXPECT_EQ(e.message(), "Could not open " + a + ": the helper exited exit status: 1.");
  }
  {
    // The fake helper sends itself this signal before its exit line, so it ends without an exit
    // status and the message has to name the signal instead.
    EnvVar sig("FAKE_SIGNAL", "TERM");
    e = error_of([&] { local::open_with_app(a, std::string("x")); });
    EXPECT_EQ(e.message(), "Could not open " + a + ": the helper exited signal: 15 (SIGTERM).");
  }
  {
    TempDir empty;
    // This second guard hides the fakes by leaving an empty folder as the whole PATH. The file
    // itself exists, so the error 2 in the message is about the helper, and the kind is Io because
    // nothing could be started.
    EnvVar path("PATH", empty.path().string());
    e = error_of([&] { local::open_with_app(a, std::nullopt); });
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    EXPECT_EQ(e.message(), "Could not open " + a + ": No such file or directory (os error 2)");
  }
}

TEST(Desktop, PlacesCopiesUnderTheirOwnNames) {
  TempDir home;
  EnvVar h("HOME", home.path().string());
  // Unset so that a configuration folder of the user running the tests cannot decide the answer;
  // HOME alone does.
  EnvVar cfg("XDG_CONFIG_HOME", std::nullopt);
  // The default path is returned even though the folder has not been made yet; the copies below
  // create it.
  EXPECT_EQ(local::desktop_dir(), (home / "Desktop").string());

  TempDir t;
  write_file(t / "it's \"a\" file\n", "one");
  write_file(t / "-folder" / "inner", "two");
  // The second source ends in a slash. Taking the text after the last slash would give an empty
  // name, so the slash has to be dropped to get "-folder".
  auto placed = local::place_on_desktop({(t / "it's \"a\" file\n").string(), (t / "-folder").string() + "/"});
  // ASSERT, because the next lines index both results.
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_EQ(placed[0], (home / "Desktop" / "it's \"a\" file\n").string());
  EXPECT_EQ(placed[1], (home / "Desktop" / "-folder").string());
  EXPECT_EQ(read_file(placed[0]), "one");
  EXPECT_EQ(read_file(home / "Desktop" / "-folder" / "inner"), "two");

  // The user's configured desktop folder wins.
  fs::create_directories(home / ".config");
  write_file(home / ".config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  // The configured name is checked only where this tool is installed; elsewhere the test passes
  // without this part.
  if (fs::exists("/usr/bin/xdg-user-dir")) {
    EXPECT_EQ(local::desktop_dir(), (home / "Schreibtisch").string());
  }
}

TEST(Desktop, Refusals) {
  TempDir home;
  EnvVar h("HOME", home.path().string());
  EnvVar cfg("XDG_CONFIG_HOME", std::nullopt);
  TempDir t;
  write_file(t / "a", "a");
  write_file(t / "b", "b");
  // Makes the Desktop and puts a folder where the copy of the file "b" would go.
  fs::create_directories(home / "Desktop" / "b");
  EXPECT_EQ(error_of([&] { local::place_on_desktop({}); }).message(), "Nothing to save.");
  auto e = error_of([&] { local::place_on_desktop({(t / "missing").string()}); });
  EXPECT_EQ(e.kind(), ErrorKind::Invalid);
  EXPECT_EQ(e.message(), (t / "missing").string() + " does not exist.");
  // A folder of the same name stops the command; earlier copies stay, later ones are not made.
  write_file(t / "c", "c");
  // "b" stands in the middle on purpose: "a" shows what happens to work already done and "c" to
  // work still waiting. The message names the blocked destination, not the source.
  e = error_of([&] { local::place_on_desktop({(t / "a").string(), (t / "b").string(), (t / "c").string()}); });
  EXPECT_EQ(e.message(), (home / "Desktop" / "b").string() + " is a directory.");
  EXPECT_TRUE(fs::exists(home / "Desktop" / "a"));
  EXPECT_FALSE(fs::exists(home / "Desktop" / "c"));
}
