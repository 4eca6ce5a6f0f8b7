// The shell's updater service against a local release server (testenv/release_double.py) with a key
// pair made at test time: a good signature installs, anything else is refused and deleted, an install
// that cannot be replaced is refused before downloading, and with no address nothing is asked at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "shell/close_guard.hpp"
#include "shell/updater.hpp"
#include "../support/test_support.hpp"
#include "util/process.hpp"
#include "release_double.hpp"

namespace kavrin::shell::updater {
namespace {

namespace fs = std::filesystem;
using kavrin::testing::read_file;
using kavrin::testing::TempDir;
using kavrin::testing::write_file;

// A folder this process cannot write: mode 0555, and as root also the immutable attribute (where the
// file system and the process's capabilities allow it). Released on destruction, also when a test fails.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(fs::path dir) : dir_(std::move(dir)) {
    // The mode has to be set before the immutable attribute, because an immutable folder refuses a
    // change of mode. release undoes the two in the opposite order for the same reason.
    fs::permissions(dir_, fs::perms(0555));
    if (::geteuid() == 0) {
      auto r = process::run_capture({"chattr", "+i", dir_.string()});
      // The attribute counts as set only if chattr could be started and exited with 0. Otherwise
      // held() tells root that the folder is still writable.
      immutable_ = r && r->status == 0;
    }
  }
  ~ReadOnlyFolder() { release(); }
  // A copy would release the folder when it was destroyed, while the original still relied on the
  // lock.
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
  bool held() const { return ::geteuid() != 0 || immutable_; }
  // A test may call this before the destructor does. The flag is cleared so that chattr is not run
  // a second time, and the error code keeps the mode change from throwing inside the destructor.
  void release() {
    if (immutable_) process::run_capture({"chattr", "-i", dir_.string()});
    immutable_ = false;
    std::error_code ec;
    fs::permissions(dir_, fs::perms(0755), ec);
  }

 private:
  fs::path dir_;
  bool immutable_ = false;
};

struct Install {
  // The folder is declared first because the paths below are built from it as the members are
  // initialised in order.
  TempDir dir;
  fs::path exe = dir / "app" / "kavrin";
  fs::path downloads = dir / "downloads";
  fs::path package = dir / "package";
  Install() {
    fs::create_directories(exe.parent_path());
    write_file(exe, "old program");
    fs::permissions(exe, fs::perms(0755));
    // The package differs from the old program in content and size, so reading the program's file
    // tells which of the two is installed. It is 300021 bytes: 21 of script and 300000 of padding.
    write_file(package, std::string("#!/bin/sh\necho 2.4.0\n") + std::string(300000, 'x'));
  }
  Config config(const ReleaseDouble& d) const {
    Config c;
    c.base_url = d.base();
    c.pubkey = d.pubkey();
    c.arch = "x86_64";
    // Older than the 2.4.0 that offered() puts up, so that offer counts as an update.
    c.current_version = "2.3.0";
    c.executable = exe;
    c.download_dir = downloads;
    return c;
  }
  size_t downloads_left() const {
    // The downloads folder is not created here. If the updater never made it, nothing was left in
    // it, and iterating over a missing folder would throw.
    if (!fs::exists(downloads)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(downloads), fs::directory_iterator()));
  }
  // The program itself is counted, so 1 means that nothing else lies in its folder.
  size_t files_beside_program() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(exe.parent_path()), fs::directory_iterator()));
  }
};

const HttpHeaders kNoCache{{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};

// Offers the install's package as 2.4.0 (with `extra` members) and checks for it.
std::optional<Update> offered(ReleaseDouble& server, const Install& app, const Config& cfg, Json extra = Json::object()) {
  // Both members are set after extra was filled, so they replace any of the same name. Extra is
  // meant for the switches that change how the server behaves.
  extra["version"] = "2.4.0";
  extra["package"] = app.package.string();
  server.offer(extra);
  return check(cfg, std::chrono::seconds(20), kNoCache);
}

TEST(Updater, AGoodSignatureInstallsThePackageInPlace) {
  ReleaseDouble server;
  Install app;
  Config cfg = app.config(server);
  auto update = offered(server, app, cfg);
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(update->version, "2.4.0");
  // The log is read before the install, so it holds the check alone: one request to the
  // latest-release path, with no second request once that one has answered.
  EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /releases/desktop/linux/x86_64/latest"});

  std::optional<uint64_t> length;
  size_t received = 0;
  bool finished = false;
  // The three callbacks report the expected length, the size of each piece and the end. The pieces
  // are added up here and must come to the full size of the package.
  Progress p{[&](std::optional<uint64_t> l) { length = l; }, [&](size_t n) { received += n; }, [&] { finished = true; }};
  download_and_install(cfg, *update, p);

  std::string want = read_file(app.package);
  EXPECT_EQ(read_file(app.exe), want);
  // The program must still be executable after its content was replaced.
  EXPECT_EQ(fs::status(app.exe).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(length, std::optional<uint64_t>(want.size()));
  EXPECT_EQ(received, want.size());
  EXPECT_TRUE(finished);
  EXPECT_EQ(app.downloads_left(), 0u) << "the verified download is not kept";
  EXPECT_EQ(app.files_beside_program(), 1u) << "no temporary file stays beside the program";
}

TEST(Updater, ABadSignatureIsRefusedTheDownloadDeletedAndNothingInstalled) {
  ReleaseDouble server;
  Install app;
  // The cases share one server and one install. This works because each offer replaces the last,
  // and because a refused update must leave the install as it was, ready for the next case.
  struct Case {
    const char* name;
    Json offer;
    const char* reason;
  } cases[] = {
      {"tampered package", {{"tamper", true}}, "the update's signature does not verify"},
      {"another key", {{"other_key", true}}, "signed with a different key"},
  };
  for (auto& c : cases) {
    Config cfg = app.config(server);
    auto update = offered(server, app, cfg, c.offer);
    ASSERT_TRUE(update.has_value()) << c.name;
    try {
      download_and_install(cfg, *update, {});
      // Reached only when no error was thrown. It records the failure without ending the test, so
      // the checks on the files below still run.
      ADD_FAILURE() << c.name << " was installed";
    } catch (const UpdateError& e) {
      std::string what = e.what();
      EXPECT_NE(what.find("was refused and deleted"), std::string::npos) << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
      EXPECT_NE(what.find("nothing was installed"), std::string::npos) << what;
    }
    EXPECT_EQ(read_file(app.exe), "old program") << c.name;
    EXPECT_EQ(app.downloads_left(), 0u) << c.name;
    EXPECT_EQ(app.files_beside_program(), 1u) << c.name;
  }
  // The check succeeds without a key, since the signature matters only at install time. That is
  // where the missing key must stop the update.
  Config nokey = app.config(server);
  nokey.pubkey.clear();
  auto update = offered(server, app, nokey);
  ASSERT_TRUE(update.has_value());
  EXPECT_THROW(download_and_install(nokey, *update, {}), UpdateError) << "without a key nothing is installed";
  EXPECT_EQ(read_file(app.exe), "old program");
}

TEST(Updater, WithoutAnAddressNothingIsAsked) {
  ReleaseDouble server;
  Install app;
  // A much newer release is on offer, so the empty result can only come from the cleared address.
  // The request log then confirms that the server was not contacted.
  server.offer({{"version", "9.9.9"}, {"package", app.package.string()}});
  Config cfg = app.config(server);
  cfg.base_url.clear();
  EXPECT_FALSE(check(cfg, std::chrono::seconds(5), kNoCache).has_value());
  EXPECT_TRUE(server.requests().empty());
}

TEST(Updater, TheManifestDecides) {
  ReleaseDouble server;
  Install app;
  Config cfg = app.config(server);
  // The order matters: the latest-release path is asked first, and the one with the current
  // version is the fallback.
  EXPECT_EQ(endpoints(cfg), (std::vector<std::string>{server.base() + "/releases/desktop/linux/x86_64/latest",
                                                       server.base() + "/releases/desktop/linux/x86_64/2.3.0"}));
  // Nothing has been offered yet, and that is how the server comes to answer that there is no
  // update.
  EXPECT_FALSE(check(cfg, std::chrono::seconds(20), kNoCache).has_value()) << "204: no update";

  server.offer({{"version", "2.3.0"}, {"package", app.package.string()}});
  EXPECT_FALSE(check(cfg, std::chrono::seconds(20), kNoCache).has_value()) << "not newer";

  // latest_status makes the first path alone fail. The version is reported without its leading v,
  // and it is newer than 2.3.0 because 10 and 3 are compared as numbers.
  server.offer({{"version", "v2.10.0"}, {"package", app.package.string()}, {"latest_status", 500}});
  auto found = check(cfg, std::chrono::seconds(20), kNoCache);
  ASSERT_TRUE(found.has_value()) << "a failing latest-release path falls back to the versioned one";
  EXPECT_EQ(found->version, "2.10.0");

  // status makes both paths fail. Then the check throws instead of reporting no update, so a
  // broken server is not taken for an up-to-date program.
  server.offer({{"version", "2.4.0"}, {"package", app.package.string()}, {"status", 500}});
  try {
    check(cfg, std::chrono::seconds(20), kNoCache);
    ADD_FAILURE() << "both endpoints failed, yet the check answered";
  } catch (const UpdateError& e) {
    EXPECT_STREQ(e.what(), "Update server returned 500");
  }
}

TEST(Updater, AnInstallItCannotReplaceIsRefusedBeforeDownloading) {
  ReleaseDouble server;
  Install app;
  Config cfg = app.config(server);
  auto update = offered(server, app, cfg);
  ASSERT_TRUE(update.has_value());

  Config missing = cfg;
  // The parent folder does not exist, so there is no place to put the new program.
  missing.executable = app.dir / "nowhere" / "kavrin";
  EXPECT_THROW(download_and_install(missing, *update, {}), UpdateError);

  // Root writes any folder whatever its mode; an immutable folder it cannot write either.
  ReadOnlyFolder locked(app.exe.parent_path());
  if (!locked.held()) GTEST_SKIP() << "this file system lets root write every folder here";
  try {
    download_and_install(cfg, *update, {});
    ADD_FAILURE() << "installed into a folder it may not write";
  } catch (const UpdateError& e) {
    EXPECT_NE(std::string(e.what()).find("Permission denied"), std::string::npos) << e.what();
  }
  locked.release();
  // The log still contains the request of the check. What it must not contain is a request for the
  // package, which proves that the refusal came before the download.
  for (const auto& r : server.requests()) EXPECT_EQ(r.find("/packages/"), std::string::npos) << r;
  EXPECT_EQ(read_file(app.exe), "old program");
}

TEST(Updater, VersionOrder) {
  // Parts compare as numbers, so 2.10.0 is above 2.9.9. A missing part counts as zero, and what
  // follows a plus sign is ignored. An unreadable latest version is not newer, while an unreadable
  // current one is older than a proper release.
  struct Case {
    const char* latest;
    const char* current;
    bool newer;
  } cases[] = {{"2.4.0", "2.3.0", true}, {"v2.10.0", "2.9.9", true}, {"2.3.0", "2.3.0", false},
               {"2.3", "2.3.0", false},  {"2.3.0+b1", "2.3.0", false}, {"x", "2.3.0", false},
               {"2.4.0", "dev", true},   {"2.2.9", "2.3.0", false}};
  for (auto& c : cases) EXPECT_EQ(is_newer(c.latest, c.current), c.newer) << c.latest << " vs " << c.current;
  // An empty key and a text that is no key both throw, so neither can be mistaken for a usable
  // key.
  EXPECT_THROW(parse_public_key(""), UpdateError);
  EXPECT_THROW(parse_public_key("bm90IGEga2V5"), UpdateError);
}

}  // namespace
}  // namespace kavrin::shell::updater

namespace kavrin::shell {
namespace {

TEST(CloseGuard, APageThatDoesNotAnswerCannotKeepTheWindowOpen) {
  using A = CloseRequests::Action;
  // One object goes through the whole sequence, and each answer depends on the calls before it, so
  // the order of these lines is part of the test. The arguments say whether a guard is set and
  // whether the page's process is alive.
  CloseRequests r;
  EXPECT_EQ(r.on_request(false, true), A::Close) << "no guard";
  EXPECT_EQ(r.on_request(true, false), A::Close) << "the page's process is gone";
  EXPECT_EQ(r.on_request(true, true), A::AskPage);
  EXPECT_EQ(r.on_request(true, true), A::Wait) << "one question to the page at a time";
  // True tells the caller to close. It also ends the open question, which is why the next request
  // asks the page again instead of waiting.
  EXPECT_TRUE(r.on_no_answer()) << "no answer in time: close";
  EXPECT_EQ(r.on_request(true, true), A::AskPage);
  // The acknowledgement settles the question, so a timeout that fires afterwards must not close
  // the window.
  r.on_ack();
  EXPECT_FALSE(r.on_no_answer()) << "the page took it: it decides";
  EXPECT_EQ(r.on_request(true, true), A::AskPage) << "a later request asks the page again";
}

}  // namespace
}  // namespace kavrin::shell
