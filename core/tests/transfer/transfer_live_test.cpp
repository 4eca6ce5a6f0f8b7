// The transfer queue on a live loopback session: folders and files both ways through the commands,
// the events a job sends, transfers.json, and the refusals of the commands.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/xattr.h>

#include "sftp/copy.hpp"
#include "transfer_support.hpp"

namespace kavrin::testing {
namespace {

constexpr uint64_t MiB = 1024 * 1024;

std::vector<std::string> statuses(const std::vector<Json>& updates) {
  std::vector<std::string> out;
  for (auto& u : updates)
    if (out.empty() || out.back() != u["status"]) out.push_back(u["status"]);
  return out;
}

TEST(TransferLive, UploadsAFolderWithoutItsJunkAndRecreatesItsLinks) {
  TransferLive live;
  fs::path site = live.local / "site";
  fs::create_directories(site / "sub" / "deeper");
  fs::create_directories(site / "__MACOSX");
  write_file(site / "a.txt", "hello");
  write_file(site / ".hidden", "dot");
  std::string big = pattern(5 * MiB + 123, 7);  // large enough for the chunked copy
  write_file(site / "sub" / "b.bin", big);
  fs::create_symlink("a.txt", site / "link");
  for (auto junk : {".DS_Store", "._notes.txt", "Thumbs.db", " desktop.ini"}) write_file(site / junk, "junk");
  write_file(site / "__MACOSX" / "x", "junk");

  Json answer = live.upload({site.string()}, live.remote.string() + "///");
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0]["status"], "queued");
  EXPECT_EQ(answer[0]["label"], "site");
  EXPECT_EQ(answer[0]["kind"], "upload");
  EXPECT_EQ(answer[0]["destination"], (live.remote / "site").string());
  EXPECT_EQ(answer[0]["host"], "127.0.0.1");
  EXPECT_EQ(answer[0]["username"], te::kBashUser);

  Json done = live.wait_job(answer[0]["id"]);
  EXPECT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(done["filesTotal"], 4);  // a.txt, .hidden, b.bin and the link
  EXPECT_EQ(done["filesDone"], 4);
  EXPECT_EQ(done["bytesTotal"], 5 + 3 + big.size());
  EXPECT_EQ(done["bytesDone"], done["bytesTotal"]);
  EXPECT_EQ(done["skipped"], 0);
  EXPECT_EQ(done["error"], nullptr);
  EXPECT_EQ(done["currentPath"], nullptr);
  EXPECT_TRUE(done["finishedAt"].is_string());

  fs::path copy = live.remote / "site";
  EXPECT_EQ(read_file(copy / "a.txt"), "hello");
  EXPECT_EQ(read_file(copy / ".hidden"), "dot");
  EXPECT_EQ(sha256(copy / "sub" / "b.bin"), sha256(site / "sub" / "b.bin"));
  EXPECT_TRUE(fs::is_directory(copy / "sub" / "deeper"));
  ASSERT_TRUE(fs::is_symlink(copy / "link"));
  EXPECT_EQ(fs::read_symlink(copy / "link"), "a.txt");
  for (auto junk : {".DS_Store", "._notes.txt", "Thumbs.db", " desktop.ini", "__MACOSX"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy / junk))) << junk;

  // Finished jobs are not kept in the file.
  EXPECT_EQ(live.transfers_json(), "[]");

  // The same folder again: every file is rewritten, then the first link stops the job.
  write_file(site / "a.txt", "again");
  Json second = live.upload({site.string()}, live.remote.string());
  Json failed = live.wait_job(second[0]["id"]);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], (copy / "link").string() + " already exists.");
  EXPECT_EQ(failed["filesDone"], 3);
  EXPECT_EQ(read_file(copy / "a.txt"), "again");
}

TEST(TransferLive, AFailingFileEndsItsJobWithThatFilesError) {
  TransferLive live;
  fs::path site = live.local / "site";
  fs::create_directories(site);
  for (auto name : {"big1", "big2", "big3"}) write_file(site / name, pattern(5 * MiB, 11));
  write_file(site / "blocked", "x");
  // Where the file should go, the server holds a folder: that one copy fails.
  fs::create_directories(live.remote / "site" / "blocked");
  hand_to_test_user(live.remote);
  Json job = live.upload({site.string()}, live.remote.string())[0];
  Json done = live.wait_job(job["id"]);
  EXPECT_EQ(done["status"], "failed");
  EXPECT_EQ(done["error"].get<std::string>().rfind("SFTP error: ", 0), 0u) << done.dump();
  EXPECT_LT(done["filesDone"], 4);
}

// Each file's start and end change the record, but a moving job sends at most one event per
// progress window: a folder of many small files does not flood the window with events.
TEST(TransferLive, AFolderOfManySmallFilesSendsPacedEvents) {
  TransferLive live;
  fs::path many = live.local / "many";
  fs::create_directories(many);
  const int files = 600;
  for (int i = 0; i < files; ++i) write_file(many / ("f" + std::to_string(i)), "x");
  Json job = live.upload({many.string()}, live.remote.string())[0];
  Json done = live.wait_job(job["id"], "", 90000);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["filesDone"], files);
  auto ups = live.updates_of(job["id"]);
  // Unpaced, the run would send two events a file.
  EXPECT_LT(ups.size(), size_t(files)) << ups.size();
  EXPECT_EQ(ups.back()["filesDone"], files);
}

TEST(TransferLive, OneFileUploadSendsItsStepsInOrderAndRemovesAStaleCompanion) {
  TransferLive live;
  write_file(live.local / "report.pdf", "pdf");
  write_file(live.local / "notes.pdf", "notes");
  write_file(live.local / ".DS_Store", "junk");
  write_file(live.remote / "._report.pdf", "old metadata");
  fs::create_directory(live.remote / "._notes.pdf");
  hand_to_test_user(live.remote);

  Json jobs = live.upload({(live.local / "report.pdf").string(), (live.local / "notes.pdf").string(),
                           (live.local / ".DS_Store").string()},
                          live.remote.string());
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0]["label"], "report.pdf");
  EXPECT_EQ(jobs[1]["label"], "notes.pdf");
  std::vector<Json> done;
  for (auto& j : jobs) done.push_back(live.wait_job(j["id"]));
  for (auto& d : done) EXPECT_EQ(d["status"], "completed") << d.dump();

  EXPECT_EQ(read_file(live.remote / "report.pdf"), "pdf");
  EXPECT_FALSE(fs::exists(live.remote / "._report.pdf"));
  EXPECT_TRUE(fs::is_directory(live.remote / "._notes.pdf"));  // a directory is left alone
  // A junk name given directly completes with nothing copied.
  EXPECT_EQ(done[2]["filesTotal"], 0);
  EXPECT_EQ(done[2]["bytesTotal"], 0);
  EXPECT_FALSE(fs::exists(live.remote / ".DS_Store"));

  auto ups = live.updates_of(jobs[0]["id"]);
  EXPECT_EQ(statuses(ups), (std::vector<std::string>{"queued", "planning", "running", "completed"}));
  // Within the run: totals, then the current path, then the file counted, then the end.
  auto at = [&](auto pred) {
    for (size_t i = 0; i < ups.size(); ++i)
      if (pred(ups[i])) return i;
    return ups.size();
  };
  size_t totals = at([](const Json& u) { return u["filesTotal"] == 1; });
  size_t current = at([&](const Json& u) { return u["currentPath"] == (live.local / "report.pdf").string(); });
  size_t counted = at([](const Json& u) { return u["filesDone"] == 1; });
  EXPECT_LT(totals, current);
  EXPECT_LT(current, counted);
  EXPECT_LT(counted, ups.size() - 1);
  // Jobs of one session run one after another in queuing order.
  EXPECT_LE(done[0]["finishedAt"].get<std::string>(), done[1]["finishedAt"].get<std::string>());
}

TEST(TransferLive, DownloadsAFolderWithEveryNameAndItsLinks) {
  TransferLive live;
  fs::path tree = live.remote / "tree";
  fs::create_directories(tree / "sub");
  fs::create_directories(tree / "empty");
  write_file(tree / "x.txt", "xx");
  write_file(tree / "sub" / "y", "yyy");
  write_file(tree / "sub" / ".DS_Store", "kept");
  write_file(tree / "._x.txt", "kept too");
  fs::create_symlink("x.txt", tree / "link");
  ::chmod((tree / "x.txt").c_str(), 0640);
  hand_to_test_user(live.remote);

  Json jobs = live.download({tree.string()}, live.local.string());
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["destination"], (live.local / "tree").string());
  Json done = live.wait_job(jobs[0]["id"]);
  EXPECT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(done["filesTotal"], 5);
  EXPECT_EQ(done["bytesTotal"], 2 + 3 + 4 + 8);
  EXPECT_EQ(done["bytesDone"], done["bytesTotal"]);

  fs::path copy = live.local / "tree";
  EXPECT_EQ(read_file(copy / "x.txt"), "xx");
  EXPECT_EQ(read_file(copy / "sub" / "y"), "yyy");
  EXPECT_EQ(read_file(copy / "sub" / ".DS_Store"), "kept");
  EXPECT_EQ(read_file(copy / "._x.txt"), "kept too");
  EXPECT_TRUE(fs::is_directory(copy / "empty"));
  ASSERT_TRUE(fs::is_symlink(copy / "link"));
  EXPECT_EQ(fs::read_symlink(copy / "link"), "x.txt");
  EXPECT_EQ(fs::status(copy / "x.txt").permissions() & fs::perms::all, fs::perms(0640));
}

// Whatever a new download finds locally, the result equals the server's file: a local file of the
// right length is no proof of the right bytes.
TEST(TransferLive, ANewDownloadLeavesTheServersFileWhateverWasThere) {
  TransferLive live;
  const uint64_t size = 200 * 1024;
  std::string remote = pattern(size, 3);
  struct Case {
    const char* name;
    std::optional<std::string> local;  // what is there before; none: nothing
    bool marked;                       // carries the mark of an unfinished download
    std::string expected;              // the local file afterwards
  };
  std::string same_length(size, 'A');
  std::vector<Case> cases = {
      {"absent", std::nullopt, false, remote},
      {"same-length", same_length, false, remote},
      {"left-by-a-failed-copy", same_length, true, remote},
      {"shorter", remote.substr(0, 1000) + "B", false, remote},
      {"longer", remote + "tail", false, remote},
      {"empty-remote", std::string("old"), false, ""},
  };
  std::vector<std::string> paths;
  for (auto& c : cases) {
    std::string content = std::string(c.name) == "empty-remote" ? "" : remote;
    write_file(live.remote / c.name, content);
    if (c.local) write_file(live.local / c.name, *c.local);
    if (c.marked) {
      // The unfinished copy an earlier download left beside it, of other bytes.
      std::string p = copy_sibling((live.local / c.name).string());
      write_file(p, same_length);
      if (::setxattr(p.c_str(), "user.kavrin.partial", "x", 1, 0) != 0) write_file(p + ".kavrin-partial", "x");
      ASSERT_TRUE(is_partial_download(p));
    }
    paths.push_back((live.remote / c.name).string());
  }
  hand_to_test_user(live.remote);
  Json jobs = live.download(paths, live.local.string());
  ASSERT_EQ(jobs.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Json done = live.wait_job(jobs[i]["id"]);
    EXPECT_EQ(done["status"], "completed") << done.dump();
    EXPECT_EQ(done["bytesDone"], done["bytesTotal"]);
    EXPECT_EQ(read_file(live.local / cases[i].name), cases[i].expected);
    EXPECT_FALSE(is_partial_download((live.local / cases[i].name).string()));
    EXPECT_FALSE(fs::exists(copy_sibling((live.local / cases[i].name).string())));
  }
}

TEST(TransferLive, CommandsRefuseUnknownSessionsAndPathsWithoutAName) {
  TransferLive live;
  auto r = live.core.call("transfer_upload",
                          {{"sessionId", "nope"}, {"localPaths", {"/tmp/x"}}, {"remoteDir", "/tmp"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value["kind"], "session_not_found");
  EXPECT_EQ(live.upload({}, "/tmp"), Json::array());

  // A remote path without a name of its own would land outside the chosen folder.
  for (auto bad : {"/", "//", "..", "/srv/..", ".", "\\"}) {
    SCOPED_TRACE(bad);
    auto refused = live.core.call("transfer_download", {{"sessionId", live.id},
                                                        {"remotePaths", {(live.remote / "ok").string(), bad}},
                                                        {"localDir", live.local.string()}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["kind"], "invalid");
  }
  // Nothing of a refused call was queued.
  EXPECT_EQ(live.core.ok("transfer_list", Json::object()), Json::array());
}

}  // namespace
}  // namespace kavrin::testing

namespace kavrin::testing {
namespace {

// Links travel as their target text, whatever it points at: absolute, relative, up and out of the
// folder, or at nothing. Both ways, readlink of the copy equals readlink of the original.
TEST(TransferLive, LinksKeepTheirTargetTextBothWays) {
  TransferLive live;
  const std::vector<std::pair<std::string, std::string>> links = {
      {"absolute", "/etc/hostname"},
      {"relative", "a.txt"},
      {"into-a-folder", "sub/b.txt"},
      {"up-and-out", "../elsewhere/c.txt"},
      {"dangling", "no-such-file"},
      {"to-a-folder", "sub"},
  };
  auto make_tree = [&](const fs::path& at) {
    fs::create_directories(at / "sub");
    write_file(at / "a.txt", "a");
    write_file(at / "sub" / "b.txt", "b");
    for (auto& [name, target] : links) fs::create_symlink(target, at / name);
  };
  make_tree(live.local / "up");
  make_tree(live.remote / "down");
  hand_to_test_user(live.remote);

  Json up = live.upload({(live.local / "up").string()}, live.remote.string())[0];
  Json down = live.download({(live.remote / "down").string()}, live.local.string())[0];
  for (auto& [job, copy] : {std::pair{up, live.remote / "up"}, std::pair{down, live.local / "down"}}) {
    Json done = live.wait_job(job["id"]);
    SCOPED_TRACE(job["kind"].get<std::string>());
    EXPECT_EQ(done["status"], "completed") << done.dump();
    for (auto& [name, target] : links) {
      ASSERT_TRUE(fs::is_symlink(copy / name)) << name;
      EXPECT_EQ(fs::read_symlink(copy / name).string(), target) << name;
    }
    // A link to a folder is copied as a link, not followed.
    EXPECT_EQ(read_file(copy / "sub" / "b.txt"), "b");
  }
}

// A pipe or a socket inside a folder is neither copied nor waited on: the job fails naming it, both
// ways, and the files before it are left as copied.
TEST(TransferLive, PipesAndSocketsInAFolderFailTheJobNamingThem) {
  auto make_socket = [](const fs::path& p) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);  // the socket file stays
    return rc == 0;
  };
  struct Case {
    const char* what;
    std::function<bool(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"a pipe", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0644) == 0; }},
      {"a socket", make_socket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TransferLive live;
    for (const fs::path& at : {live.local / "up", live.remote / "down"}) {
      fs::create_directories(at);
      write_file(at / "a.txt", "a");
      ASSERT_TRUE(c.make(at / "special"));
    }
    hand_to_test_user(live.remote);
    Json up = live.upload({(live.local / "up").string()}, live.remote.string())[0];
    Json down = live.download({(live.remote / "down").string()}, live.local.string())[0];
    Json up_done = live.wait_job(up["id"]);
    Json down_done = live.wait_job(down["id"]);
    EXPECT_EQ(up_done["status"], "failed") << up_done.dump();
    EXPECT_EQ(up_done["error"], (live.local / "up" / "special").string() + " is neither a file nor a directory.");
    EXPECT_EQ(down_done["status"], "failed") << down_done.dump();
    EXPECT_EQ(down_done["error"], (live.remote / "down" / "special").string() + " is neither a file nor a directory.");
    EXPECT_FALSE(fs::exists(fs::symlink_status(live.remote / "up" / "special")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(live.local / "down" / "special")));
  }
}

}  // namespace
}  // namespace kavrin::testing
