// The server file commands end to end: a kavrin-ipc process, a session of the dash user on a loopback
// sshd, every command with its answer or refusal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../support/ipc_client.hpp"
#include "files_support.hpp"

namespace kavrin::testing {
namespace {

namespace fs = std::filesystem;
namespace te = kavrin::testenv;
using namespace std::chrono_literals;

// Fixture for one end-to-end run: the constructor accepts the sshd's host key, connects as the
// dash user and keeps the session id that `ok` and `err` put into their calls. Member order
// matters: `ipc` is built from `home`, so `home` must be declared first, and on teardown the
// client goes before the folder and the server.
struct FilesIpc {
  te::Sshd sshd;
  TempDir home;
  IpcClient ipc{home};
  std::string sid;

  FilesIpc() {
    Json rec = {{"host", "127.0.0.1"},
                {"port", sshd.port()},
                {"keyType", "ssh-ed25519"},
                {"fingerprint", sshd.host_fingerprint()},
                {"acceptedAt", "2026-01-01T00:00:00+00:00"}};
    // The host key is accepted before `ssh_connect`, so that the connection finds a matching
    // record for this host and port.
    EXPECT_TRUE(ipc.call("known_hosts_trust", {{"record", rec}}).contains("ok"));
    Json req = request_for(sshd, te::kDashUser, password_creds(te::kDashPassword));
    Json snap = ipc.call("ssh_connect", {{"request", req}}, 30s);
    // A throw rather than an EXPECT: without a session id no later call could mean anything, and a
    // constructor cannot use the ASSERT macros.
    if (!snap.contains("ok")) throw std::runtime_error("ssh_connect failed: " + snap.dump());
    sid = snap["ok"]["id"];
  }
  // `args` is taken by value, so adding the session id leaves the caller's object alone. A failure
  // is recorded without stopping the test, and the result is then null.
  Json ok(const std::string& cmd, Json args) {
    args["sessionId"] = sid;
    Json a = ipc.call(cmd, args, 30s);
    EXPECT_TRUE(a.contains("ok")) << cmd << ": " << a.dump();
    return a.value("ok", Json());
  }
  Json err(const std::string& cmd, Json args) {
    // A session id given by the caller is kept, which lets a test ask for a session that does not
    // exist.
    if (!args.contains("sessionId")) args["sessionId"] = sid;
    Json a = ipc.call(cmd, args, 30s);
    EXPECT_TRUE(a.contains("err")) << cmd << ": " << a.dump();
    return a.value("err", Json());
  }
};

TEST(FilesIpc, EveryServerFileCommand) {
  FilesIpc f;
  SharedDir dir;
  std::string d = dir.path().string();
  // The folder name has a leading dash, spaces and both kinds of quote, so each command given this
  // path must pass it on intact.
  std::string odd = d + "/-it's a \"name\"";

  EXPECT_TRUE(f.ok("sftp_create_directory", {{"path", odd}}).is_null());
  EXPECT_TRUE(f.ok("sftp_write_file", {{"path", odd + "/notes.txt"}, {"contents", "a\r\nb"}}).is_null());
  EXPECT_EQ(read_file(fs::path(odd) / "notes.txt"), "a\r\nb");
  EXPECT_EQ(f.ok("sftp_read_file", {{"path", odd + "/notes.txt"}}), (Json{{"text", "a\r\nb"}, {"invalidUtf8", false}}));
  EXPECT_EQ(f.ok("sftp_sniff", {{"path", odd + "/notes.txt"}}), (Json{{"text", true}}));
  // The mode carries the regular-file type bits as well, as in a stat result; the check below
  // masks with 07777 and expects just 0600.
  EXPECT_TRUE(f.ok("sftp_set_permissions", {{"path", odd + "/notes.txt"}, {"mode", 0100600}}).is_null());
  struct stat st {};
  ::stat((fs::path(odd) / "notes.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(f.ok("sftp_copy", {{"from", odd}, {"to", d + "/copy"}}).is_null());
  EXPECT_EQ(read_file(dir / "copy" / "notes.txt"), "a\r\nb");
  // The target still exists, so the rename is refused and `copy` stays in place for the rename
  // that follows.
  Json taken = f.err("sftp_rename", {{"from", d + "/copy"}, {"to", odd}});
  EXPECT_EQ(taken["kind"], "invalid");
  EXPECT_EQ(taken["message"], odd + " already exists.");
  EXPECT_TRUE(f.ok("sftp_rename", {{"from", d + "/copy"}, {"to", d + "/moved"}}).is_null());

  // Two hits: by now the odd folder and `moved` each hold a `notes.txt`.
  Json hits = f.ok("sftp_search", {{"root", d}, {"query", "notes"}, {"options", nullptr}});
  EXPECT_EQ(hits.size(), 2u) << hits.dump();
  Json content = f.ok("sftp_search", {{"root", d}, {"query", "b"}, {"options", {{"contents", true}, {"caseSensitive", true}}}});
  ASSERT_EQ(content.size(), 2u) << content.dump();
  EXPECT_EQ(content[0]["line"], 2);
  EXPECT_EQ(f.err("sftp_search", {{"root", d}, {"query", "  "}, {"options", nullptr}})["message"],
            "Enter something to search for.");

  EXPECT_TRUE(f.ok("sftp_archive_create", {{"sources", {odd, d + "/moved"}}, {"archive", d + "/all.tgz"}}).is_null());
  EXPECT_EQ(f.err("sftp_archive_create", {{"sources", {odd}}, {"archive", d + "/all.rar"}})["message"],
            "Use a .tar.gz, .tgz, .tar or .zip name.");
  EXPECT_TRUE(f.ok("sftp_archive_extract", {{"archive", d + "/all.tgz"}, {"destination", d + "/out"}}).is_null());
  // Entries are stored under each source's own name, not its full path, so `moved` lies directly
  // below the destination.
  EXPECT_EQ(read_file(dir / "out" / "moved" / "notes.txt"), "a\r\nb");

  Json staged = f.ok("sftp_stage_drag", {{"paths", {d + "/out"}}});
  // One staged path comes back for the one source; the ASSERT guards the indexing below.
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(read_file(fs::path(staged[0].get<std::string>()) / "moved" / "notes.txt"), "a\r\nb");
  EXPECT_NE(staged[0].get<std::string>().find("/app.kavrin.desktop/drag-out/"), std::string::npos);
  EXPECT_EQ(f.err("sftp_stage_drag", {{"paths", Json::array()}})["message"], "Nothing to drag.");

  EXPECT_TRUE(f.ok("sftp_remove", {{"path", d + "/out"}, {"recursive", true}}).is_null());
  EXPECT_FALSE(fs::exists(dir / "out"));
  // `moved` still holds its file, so removing it without `recursive` must fail.
  EXPECT_EQ(f.err("sftp_remove", {{"path", d + "/moved"}, {"recursive", false}})["kind"], "sftp");

  Json gone = f.err("sftp_read_file", {{"sessionId", "nope"}, {"path", "/etc/hostname"}});
  EXPECT_EQ(gone["kind"], "session_not_found");
  // kavrin-ipc has no window: the drag is refused before its body.
  Json drag = f.ipc.call("files_start_os_drag", {{"paths", {d}}});
  EXPECT_TRUE(drag.contains("err")) << drag.dump();
}

}  // namespace
}  // namespace kavrin::testing
