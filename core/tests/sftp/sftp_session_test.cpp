// SFTP on live sessions against loopback OpenSSH sshd: the listing commands through the command frame,
// copies over the session's channels (range workers included), servers that refuse extra channels,
// copies through a jump host, and the session's cached client across a dead channel and the session's close.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../ssh/ssh_support.hpp"
#include "server.hpp"
#include "commands/sftp_source.hpp"
#include "sftp/copy.hpp"
#include "ssh/readahead.hpp"

namespace kavrin::testing {
namespace {

namespace fs = std::filesystem;
namespace te = kavrin::testenv;
constexpr uint64_t MiB = 1024 * 1024;

// One sshd and one connected session of the bash test user, with a folder that user owns.
struct Live {
  te::Sshd sshd;
  Core core;
  TempDir td;
  fs::path dir = td / "home";
  std::string id;

  // Through `jump` when given.
  explicit Live(te::SshdOptions o = {}, const te::Sshd* jump = nullptr) : sshd(std::move(o)) {
    fs::create_directories(dir);
    struct passwd* pw = ::getpwnam(te::kBashUser);
    if (pw) {
      (void)::chown(dir.c_str(), pw->pw_uid, pw->pw_gid);
      // The test folder's parents must be passable for the user.
      ::chmod(td.path().c_str(), 0755);
    }
    core.trust(sshd);
    auto req = request_for(sshd, te::kBashUser, password_creds(te::kBashPassword));
    if (jump) {
      core.trust(*jump);
      req["jumps"] = {request_for(*jump, te::kBashUser, password_creds(te::kBashPassword))};
    }
    auto snap = core.ok("ssh_connect", {{"request", req}});
    id = snap.value("id", "");
  }
  std::shared_ptr<sftp::SftpSource> source() { return run(commands::session_source(*core.state, id)); }
};

struct Ignore {
  void operator()(uint64_t) const {}
};

Task<uint64_t> upload(std::shared_ptr<sftp::SftpSource> src, std::string local, std::string remote) {
  auto control = JobControl::create();
  Progress progress = Ignore{};
  co_return co_await upload_file(*src, local, remote, *control, progress);
}

Task<uint64_t> download(std::shared_ptr<sftp::SftpSource> src, std::string remote, std::string local) {
  auto control = JobControl::create();
  Progress progress = Ignore{};
  co_return co_await download_file(*src, remote, local, 0, *control, progress, true);
}

// Up and down again over the session; both copies equal the original.
void round_trip(Live& live, uint64_t size) {
  SCOPED_TRACE(size);
  std::string name = "f" + std::to_string(size);
  fs::path original = live.td / name;
  write_file(original, pattern(size, uint32_t(size % 997) + 1));
  fs::path remote = live.dir / name;
  fs::path back = live.td / (name + ".back");
  auto src = live.source();
  EXPECT_EQ(run(upload(src, original.string(), remote.string())), size);
  EXPECT_EQ(sha256(remote), sha256(original));
  EXPECT_EQ(run(download(src, remote.string(), back.string())), size);
  EXPECT_EQ(sha256(back), sha256(original));
}

TEST(SftpSession, ListingsHomeAndStatThroughTheCommands) {
  Live live;
  ASSERT_FALSE(live.id.empty());
  fs::path d = live.dir;
  fs::create_directory(d / "Zeta");
  write_file(d / "alpha", "abc");
  ::chmod((d / "alpha").c_str(), 0640);
  write_file(d / "b.txt", "");
  write_file(d / ".hidden", "");
  write_file(d / "..data", "");
  fs::create_directory_symlink(d / "Zeta", d / "link");

  auto listing = live.core.ok("sftp_list", {{"sessionId", live.id}, {"path", d.string()}});
  EXPECT_EQ(listing["path"], fs::canonical(d).string());
  std::vector<std::string> names;
  for (auto& e : listing["entries"]) names.push_back(e["name"]);
  // Directories first, then by lower-cased name; links to directories among the files.
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "..data", ".hidden", "alpha", "b.txt", "link"}));
  auto entry = [&](const std::string& n) {
    for (auto& e : listing["entries"])
      if (e["name"] == n) return e;
    return Json();
  };
  EXPECT_EQ(entry("Zeta")["kind"], "directory");
  EXPECT_EQ(entry("link")["kind"], "symlink");
  EXPECT_EQ(entry("link")["permissionsText"].get<std::string>().front(), 'l');
  EXPECT_EQ(entry("alpha")["permissions"], 0640);
  EXPECT_EQ(entry("alpha")["permissionsText"], "-rw-r-----");
  EXPECT_EQ(entry("alpha")["sizeBytes"], 3);
  EXPECT_EQ(entry("alpha")["path"], (fs::canonical(d) / "alpha").string());
  EXPECT_EQ(entry(".hidden")["isHidden"], true);
  EXPECT_EQ(entry("..data")["isHidden"], true);
  EXPECT_EQ(entry("alpha")["isHidden"], false);

  // The empty path is the login directory, which is also the session's home.
  auto home = live.core.ok("sftp_list", {{"sessionId", live.id}, {"path", ""}});
  EXPECT_EQ(home["path"], std::string("/home/") + te::kBashUser);
  EXPECT_EQ(live.core.ok("sftp_home", {{"sessionId", live.id}}), std::string("/home/") + te::kBashUser);

  auto st = live.core.ok("sftp_stat", {{"sessionId", live.id}, {"path", (d / "link").string()}});
  EXPECT_EQ(st["path"], fs::canonical(d / "Zeta").string());
  EXPECT_EQ(st["kind"], "directory");

  auto not_dir = live.core.call("sftp_list", {{"sessionId", live.id}, {"path", (d / "alpha").string()}});
  EXPECT_FALSE(not_dir.ok);
  EXPECT_EQ(not_dir.value["kind"], "sftp") << not_dir.value.dump();
  for (const char* cmd : {"sftp_list", "sftp_home", "sftp_stat"}) {
    auto gone = live.core.call(cmd, {{"sessionId", "no-such-session"}, {"path", "/"}});
    EXPECT_EQ(gone.value["kind"], "session_not_found") << cmd;
  }
}

TEST(SftpSession, FilesGoUpAndDownOverTheSessionsChannels) {
  Live live;
  ASSERT_FALSE(live.id.empty());
  auto before = ssh::readahead::stats();
  for (uint64_t size : {uint64_t(0), MiB + 1, 37 * MiB + 3}) round_trip(live, size);
  auto after = ssh::readahead::stats();
  if (ssh::readahead::installed()) {
    // libssh's 4 KiB reads were served from larger blocks.
    EXPECT_GT(after.served - before.served, 2 * (after.kernel_reads - before.kernel_reads));
  } else {
    // Switched off (KAVRIN_READAHEAD=0): libssh read its socket itself, nothing came through here.
    EXPECT_EQ(after.served, before.served);
    EXPECT_EQ(after.kernel_reads, before.kernel_reads);
  }
}

// Behind a jump host the session's bytes go through a socket pair that the reactor's own thread
// reads: a chunked upload fills it, and the jump host's channel window, faster than they drain,
// which must hold the writer back, neither the thread nor the tunnel's end.
TEST(SftpSession, FilesGoUpAndDownThroughAJumpHost) {
  te::Sshd jump;
  Live live({}, &jump);
  ASSERT_FALSE(live.id.empty());
  round_trip(live, 37 * MiB + 3);
}

// A server at its channel limit refuses the range workers' channels: the copy goes on with the
// channels it has, down to the session's own client.
TEST(SftpSession, RefusedChannelsLeaveTheCopyToTheOthers) {
  for (unsigned max_sessions : {1u, 2u}) {
    SCOPED_TRACE(max_sessions);
    te::SshdOptions o;
    o.max_sessions = max_sessions;
    Live live(o);
    ASSERT_FALSE(live.id.empty());
    round_trip(live, 9 * MiB + 5);
  }
}

Task<std::string> realpath_of(std::shared_ptr<sftp::SftpClient> c) { co_return co_await c->realpath("."); }
Task<void> close_of(std::shared_ptr<sftp::SftpClient> c) { co_await c->close(); }

// A dead cached client is replaced on the next use; closing the session ends the client that an
// operation still holds.
TEST(SftpSession, CachedClientIsReopenedAfterItsChannelDiesAndClosedWithTheSession) {
  Live live;
  ASSERT_FALSE(live.id.empty());
  auto src = live.source();
  auto first = run(src->sftp());
  EXPECT_EQ(run(src->sftp()), first);  // shared while it lives
  run(close_of(first));
  auto second = run(src->sftp());
  EXPECT_NE(second, first);
  EXPECT_EQ(run(realpath_of(second)), std::string("/home/") + te::kBashUser);

  live.core.ok("ssh_disconnect", {{"sessionId", live.id}});
  try {
    run(realpath_of(second));
    ADD_FAILURE() << "a request on a closed session's client succeeded";
  } catch (const CoreError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Sftp) << e.message();
  }
  // Whatever asks the closed session for a client afterwards (a job that was about to start) is
  // refused at once rather than left waiting on the session's ended connection loop.
  for (bool own : {false, true}) {
    try {
      run(own ? src->open_sftp() : src->sftp());
      ADD_FAILURE() << "a closed session gave out an SFTP client";
    } catch (const CoreError& e) {
      EXPECT_FALSE(e.message().empty());
    }
  }
}

}  // namespace
}  // namespace kavrin::testing
