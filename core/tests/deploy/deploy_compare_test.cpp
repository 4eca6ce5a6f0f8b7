// The compare engine and the comparison commands against a loopback sshd, for the bash and the
// dash user: new, changed, removed, excluded and linked files, server entries that are no regular
// files, odd and hostile names, a list of names longer than one command line may be, large files
// hashed in the second round, and servers without find or sha256sum.
#include <gtest/gtest.h>

#include "deploy/compare.hpp"
#include "deploy_support.hpp"

using namespace kavrin;
using namespace kavrin::testing;

namespace {

class DeployCompare : public ::testing::TestWithParam<DeployUser> {
 protected:
  static void SetUpTestSuite() { servers_ = new DeployServers(); }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }
  static inline DeployServers* servers_ = nullptr;
};

std::vector<std::string> paths_of(const Json& files) {
  std::vector<std::string> out;
  for (auto& f : files) out.push_back(f["path"]);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST_P(DeployCompare, ClassifiesTreesWithOddAndHostileNames) {
  const auto& u = GetParam();
  TempDir local;
  RemoteDir remote(u.name);
  auto L = [&](const std::string& rel, const std::string& text) {
    fs::create_directories((local.path() / rel).parent_path());
    write_file(local.path() / rel, text);
  };
  // Names that would break a script if they reached the shell as text, or a reader of escaped output.
  const std::vector<std::string> odd = {"with space.txt", "quo'te\"s.txt", "back\\slash.txt", "cr\r.txt",
                                        "KAVRIN_PATHS", "$(touch pwned)", "-rf", "; rm -rf ~ #", " lead", "*"};
  for (auto& n : odd) {
    L("odd/" + n, "same " + n);
    remote.put("odd/" + n, "same " + n);
    L(n, "top " + n);
    remote.put(n, "top " + n);
  }
  L("same.txt", "hello");
  remote.put("same.txt", "hello");
  L("edited.txt", "abcde");
  remote.put("edited.txt", "ABCDE");  // same size, other content
  L("grown.txt", "longer text");
  remote.put("grown.txt", "short");
  L("new/deep/file.txt", "new");
  L("line\nbreak.txt", "never sent");
  L("node_modules/pkg/index.js", "excluded");
  L("app.log", "excluded by the user's pattern");
  fs::create_symlink(local.path() / "same.txt", local.path() / "link.txt");
  remote.put("link.txt", "a server file where the local side has a link");
  L("was_dir", "a file locally");
  remote.put("was_dir/inner", "a folder remotely");
  remote.put("gone.txt", "only remote");
  remote.put("gone dir/x y", "only remote");
  remote.put("node_modules/remote-only.js", "excluded on the server too");
  remote.put("trail ", "not the same file as trail");
  L("trail", "local");
  remote.put("locked.txt", "12345");
  L("locked.txt", "12345");
  ::chmod((remote / "locked.txt").c_str(), 0);  // stat sees it, sha256sum cannot read it
  // What is not a regular file on the server has no size: a FIFO (never opened, or the compare
  // would hang), a dangling link, a link to a folder. A link to an equal file is followed.
  L("fifo.txt", "pipe");
  ASSERT_EQ(::mkfifo((remote / "fifo.txt").c_str(), 0644), 0);
  L("dangling.txt", "x");
  fs::create_symlink("nowhere", remote / "dangling.txt");
  L("dir_link", "x");
  fs::create_symlink("gone dir", remote / "dir_link");
  L("via_link.txt", "only remote");
  fs::create_symlink("gone.txt", remote / "via_link.txt");
  remote.own();

  DeployCore dc(*servers_->full, u);
  Json req = {{"localPath", local.path().string()}, {"remotePath", remote.str() + "//"}, {"excludes", {"*.log"}},
              {"listRemoved", true}};
  auto a = dc.core.call("deploy_diff", {{"sessionId", dc.id}, {"request", req}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  const Json& d = a.value;
  EXPECT_EQ(d["targetPath"], remote.str());
  EXPECT_TRUE(d["hashed"]);
  EXPECT_EQ(paths_of(d["added"]), (std::vector<std::string>{"dangling.txt", "dir_link", "fifo.txt", "line\nbreak.txt",
                                                              "new/deep/file.txt", "trail", "was_dir"}));
  EXPECT_EQ(paths_of(d["changed"]), (std::vector<std::string>{"edited.txt", "grown.txt", "locked.txt"}));
  EXPECT_EQ(d["removed"], Json({"gone dir/x y", "gone.txt", "trail ", "was_dir/inner"}));
  EXPECT_EQ(d["unchanged"], 2 * odd.size() + 2);
  EXPECT_EQ(d["skipped"], 3);  // node_modules, app.log, the link
  EXPECT_EQ(d["addedCount"], 7);
  EXPECT_EQ(d["bytes"], 10 + 3 + 5 + 14 + 1 + 1 + 4 + 5 + 11 + 5);
  EXPECT_FALSE(fs::exists(remote / "pwned"));
  EXPECT_FALSE(fs::exists(fs::path("/home") / u.name / "pwned"));

  // A plain folder compare lists remote-only files; a request without stale-file discovery does not.
  auto plain = dc.core.ok("files_compare", {{"sessionId", dc.id}, {"localPath", local.path().string()},
                                            {"remotePath", remote.str()}});
  EXPECT_EQ(plain["removedCount"], 4);
  EXPECT_EQ(paths_of(plain["added"]).size(), 8u);  // app.log is not excluded here
  req["listRemoved"] = false;
  auto quiet = dc.core.ok("deploy_diff", {{"sessionId", dc.id}, {"request", req}});
  EXPECT_EQ(quiet["removed"], Json::array());
  EXPECT_EQ(quiet["removedCount"], 0);

  // With releases the comparison looks at current; a missing target makes everything added.
  req["releases"] = true;
  auto missing = dc.core.ok("deploy_diff", {{"sessionId", dc.id}, {"request", req}});
  EXPECT_EQ(missing["targetPath"], remote.str() + "/current");
  EXPECT_EQ(missing["addedCount"], 2 * odd.size() + 12);
  EXPECT_EQ(missing["unchanged"], 0);
  EXPECT_TRUE(missing["hashed"]);

  auto bad = dc.core.call("files_compare", {{"sessionId", dc.id}, {"localPath", (local.path() / "same.txt").string()},
                                            {"remotePath", remote.str()}});
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(bad.value["message"], (local.path() / "same.txt").string() +
                                      " is not a directory — a deploy source must be a folder.");
  auto gone = dc.core.call("files_compare", {{"sessionId", "nope"}, {"localPath", "/"}, {"remotePath", "/"}});
  EXPECT_EQ(gone.value["kind"], "session_not_found");
}

TEST_P(DeployCompare, LongListsLargeFilesAndAServerWithoutSha256sum) {
  const auto& u = GetParam();
  TempDir local;
  RemoteDir remote(u.name);
  // 600 paths of 329 bytes: 400 of them would not fit into one command line.
  for (int i = 0; i < 600; ++i) {
    std::string name = "d/" + std::string(200, 'n') + "/" + std::string(120, 'm') + std::to_string(100000 + i);
    fs::create_directories((local.path() / name).parent_path());
    write_file(local.path() / name, "body");
    remote.put(name, i % 100 == 0 ? "BODY" : "body");
  }
  // Files over the size hashed ahead of time: one the same, one of the same size with other bytes.
  std::string big(deploy::kGuessHashBytes + 1, 'b');
  write_file(local / "big-same.bin", big);
  remote.put("big-same.bin", big);
  write_file(local / "big-other.bin", big);
  big.back() = 'c';
  remote.put("big-other.bin", big);
  // Without find the sizes come from a slower loop and every digest from the second round; the
  // answer is the same.
  CuratedPath no_find_path{{"find"}};
  te::SshdOptions o;
  o.extra = std::string("Match User ") + te::kBashUser + "," + te::kDashUser + "\n  SetEnv PATH=" +
            no_find_path.dir().string() + "\n";
  te::Sshd no_find(o);
  for (const te::Sshd* server : {servers_->full.get(), &no_find}) {
    DeployCore dc(*server, u);
    auto d = dc.core.ok("files_compare", {{"sessionId", dc.id}, {"localPath", local.path().string()},
                                          {"remotePath", remote.str()}});
    EXPECT_EQ(d["unchanged"], 595);
    EXPECT_EQ(d["changedCount"], 7);
    EXPECT_EQ(paths_of(d["changed"]).front(), "big-other.bin");
    EXPECT_EQ(d["addedCount"], 0);
    EXPECT_EQ(d["removedCount"], 0);
  }
  DeployCore bare(*servers_->bare, u);
  auto d = bare.core.ok("files_compare", {{"sessionId", bare.id}, {"localPath", local.path().string()},
                                          {"remotePath", remote.str()}});
  EXPECT_FALSE(d["hashed"]);
  EXPECT_EQ(d["unchanged"], 602);  // same sizes count as equal
}

INSTANTIATE_TEST_SUITE_P(Users, DeployCompare, ::testing::Values(kDeployBash, kDeployDash), deploy_user_name);
