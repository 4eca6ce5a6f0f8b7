// The Git commands through kavrin-ipc against a loopback sshd, for the bash and the dash user: deploy
// keys over a fixture ~/.ssh/config, private clones through the key's host alias into bare
// repositories of the git account (authorised through the server's key folder), public clones whose
// https address the user's ~/.gitconfig maps to the same repositories, working-copy state, pulls, and
// the install and unit restarts through the fake apt-get and systemctl.
//
// The tests change the test users' ~/.ssh and ~/.gitconfig, so each restores them, and one lock
// keeps the suites of parallel test processes (and the scan server on port 22) apart.
#include <sys/file.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "services_support.hpp"

using namespace kavrin;
using namespace kavrin::testing;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

std::string home_of(const std::string& user) {
  auto* pw = ::getpwnam(user.c_str());
  return pw ? pw->pw_dir : "";
}

void chown_to(const fs::path& p, const std::string& user) {
  auto* pw = ::getpwnam(user.c_str());
  ASSERT_NE(pw, nullptr) << user;
  ASSERT_EQ(::chown(p.c_str(), pw->pw_uid, pw->pw_gid), 0) << p;
}

// A shell command as the git account (whose login shell is git-shell), in its home.
void as_git(const std::string& command) {
  std::string out;
  int rc = te::run({"runuser", "-u", te::kGitUser, "--", "env", "HOME=" + home_of(te::kGitUser), "sh", "-c",
                    "cd && " + command},
                   &out, {}, {}, true);
  ASSERT_EQ(rc, 0) << command << "\n" << out;
}

constexpr const char* kCommit = "git -c user.name=Kavrin -c user.email=kavrin@test.invalid commit -q --allow-empty -m";

// A file's text and whether it existed, put back when the object goes.
class Restored {
 public:
  explicit Restored(fs::path p) : path_(std::move(p)) {
    std::error_code ec;
    existed_ = fs::exists(path_, ec);
    if (existed_) text_ = te::slurp(path_);
  }
  ~Restored() {
    std::error_code ec;
    if (!existed_) {
      fs::remove(path_, ec);
      return;
    }
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text_;
  }

 private:
  fs::path path_;
  bool existed_ = false;
  std::string text_;
};

fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

class GitIpc : public FakeServerSuite {
 protected:
  static void SetUpTestSuite() {
    lock_fd_ = ::open("/tmp/kavrin-git-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_EX);
    FakeServerSuite::SetUpTestSuite();
    // ssh-keyscan asks port 22. When we can have it, a second server answers there; otherwise the
    // scan meets a closed port and fails at once, which the preparation ignores.
    if (!te::port_open(22)) {
      try {
        te::SshdOptions o;
        o.pick_port = [] { return uint16_t(22); };
        scan_ = new te::Sshd(o);
      } catch (const std::exception&) {
        scan_ = nullptr;
      }
    }
  }
  static void TearDownTestSuite() {
    delete scan_;
    scan_ = nullptr;
    FakeServerSuite::TearDownTestSuite();
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
  }

  void SetUp() override {
    FakeServerSuite::SetUp();
    user_ = GetParam().name;
    home_dir_ = home_of(user_);
    ssh_dir_ = fs::path(home_dir_) / ".ssh";
    std::error_code ec;
    fs::create_directories(ssh_dir_, ec);
    chown_to(ssh_dir_, user_);
    for (auto* f : {"config", "known_hosts"}) restored_.push_back(std::make_unique<Restored>(ssh_dir_ / f));
    restored_.push_back(std::make_unique<Restored>(fs::path(home_dir_) / ".gitconfig"));
    tag_ = "kvt" + std::to_string(::getpid());
    alias_ = tag_ + "-" + user_;
    work_ = fs::path("/tmp") / ("kavrin-git-" + alias_);
    fs::remove_all(work_, ec);
    fs::create_directories(work_);
    chown_to(work_, user_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(work_, ec);
    fs::remove(ssh_dir_ / "kavrin" / alias_, ec);
    fs::remove(ssh_dir_ / "kavrin" / (alias_ + ".pub"), ec);
    fs::remove_all(fs::path(home_of(te::kGitUser)) / tag_, ec);
    restored_.clear();
    FakeServerSuite::TearDown();
  }

  // The user's file with `text`, owned by the user.
  void put(const fs::path& p, const std::string& text, unsigned mode = 0600) {
    te::spit(p, text, mode);
    ::chmod(p.c_str(), mode);
    chown_to(p, user_);
  }
  // The host alias block the preparation writes for this test's alias.
  std::string block() const {
    return "# kavrin-begin " + alias_ + "\nHost 127.0.0.1-kavrin-" + alias_ +
           "\n  HostName 127.0.0.1\n  User git\n  IdentityFile " + (ssh_dir_ / "kavrin" / alias_).string() +
           "\n  IdentitiesOnly yes\n  StrictHostKeyChecking accept-new\n# kavrin-end " + alias_ + "\n";
  }
  // Sends the private clones to the test server's port: ssh keeps the first value it finds.
  std::string port_block() const { return "Host *-kavrin-*\n  Port " + std::to_string(server_->sshd->port()) + "\n"; }
  std::string repo_url() const { return "git@127.0.0.1:" + tag_ + "/app.git"; }

  // A bare repository of the git account with two commits on main; its working clone stays in
  // ~git/<tag>/upstream for later pushes.
  void make_repository() {
    as_git("mkdir -p " + tag_ + " && git init -q --bare -b main " + tag_ + "/app.git && git clone -q " + tag_ +
           "/app.git " + tag_ + "/upstream 2>/dev/null && cd " + tag_ + "/upstream && echo one > README && git add README && " +
           kCommit + " one && echo two >> README && " + kCommit + " two && git push -q origin HEAD:main");
  }
  void push_upstream(const std::string& commits) { as_git("cd " + tag_ + "/upstream && " + commits + " && git push -q origin HEAD:main"); }

  // A command as the user on the server; its standard output.
  std::string remote(ServicesIpc& ipc, const std::string& id, const std::string& command) {
    auto out = ipc.ok("ssh_exec", {{"sessionId", id}, {"command", command}});
    EXPECT_EQ(out["exitCode"], 0) << command << ": " << out.dump();
    return out["stdout"];
  }

  static inline int lock_fd_ = -1;
  static inline te::Sshd* scan_ = nullptr;
  std::string user_, home_dir_, tag_, alias_;
  fs::path ssh_dir_, work_;
  std::vector<std::unique_ptr<Restored>> restored_;
};

}  // namespace

TEST_P(GitIpc, DeployKeysKeepEveryLineOfTheConfig) {
  ServicesIpc ipc(home_, *server_->sshd);
  std::string id = ipc.connect(GetParam());
  fs::path config = ssh_dir_ / "config";
  fs::path known = ssh_dir_ / "known_hosts";
  fs::remove(known);

  // Other blocks, comments and CRLF lines, with a managed block of this alias that lost its end
  // line in the middle: every line but that begin line stays, in order.
  const std::string before = "# my settings\n" + port_block() + "\nHost work\r\n  HostName work.example\r\n";
  const std::string broken = "# kavrin-begin " + alias_ + "\n";
  const std::string after = "Host other\n  HostName other.example  # a comment\n# kavrin-begin someone\n"
                            "Host x-kavrin-someone\n  HostName x\n# kavrin-end someone\nMatch all\n  ServerAliveInterval 30";
  put(config, before + broken + after, 0640);

  Json args = {{"sessionId", id}, {"repoUrl", " " + repo_url() + " "}, {"alias", " " + alias_ + " "}};
  auto key = ipc.ok("git_prepare_key", args);
  const std::string want_config = before + after + "\n" + block();
  EXPECT_EQ(te::slurp(config), want_config);
  EXPECT_EQ(mode_of(config), fs::perms(0640));
  EXPECT_EQ(::access((ssh_dir_ / "kavrin" / alias_).c_str(), F_OK), 0);
  EXPECT_EQ(mode_of(ssh_dir_ / "kavrin" / alias_), fs::perms(0600));

  std::string pub = key["publicKey"];
  EXPECT_TRUE(pub.starts_with("ssh-ed25519 ")) << pub;
  EXPECT_TRUE(pub.ends_with(" kavrin-deploy-" + alias_)) << pub;
  Json want_remote = {{"host", "127.0.0.1"},
                      {"owner", tag_},
                      {"repo", "app"},
                      {"httpsUrl", "https://127.0.0.1/" + tag_ + "/app.git"},
                      {"sshUrl", "git@127.0.0.1:" + tag_ + "/app.git"},
                      {"deployKeyUrl", nullptr}};
  Json want_key = {{"alias", alias_},
                   {"hostAlias", "127.0.0.1-kavrin-" + alias_},
                   {"publicKey", pub},
                   {"cloneUrl", "git@127.0.0.1-kavrin-" + alias_ + ":" + tag_ + "/app.git"},
                   {"deployKeyUrl", nullptr},
                   {"remote", want_remote},
                   {"hostKeys", key["hostKeys"]}};
  EXPECT_EQ(key, want_key);
  // The host key trusted on first use is named with its fingerprint.
  if (scan_) {
    ASSERT_EQ(key["hostKeys"].size(), 1u) << key.dump();
    EXPECT_EQ(key["hostKeys"][0],
              (Json{{"host", "127.0.0.1"}, {"keyType", "ED25519"}, {"fingerprint", scan_->host_fingerprint()}}));
  } else {
    EXPECT_EQ(key["hostKeys"], Json::array());
  }
  std::string known_after = te::slurp(known);
  EXPECT_EQ(ipc.ok("git_public_key", {{"sessionId", id}, {"alias", alias_}}), pub);

  // Again: the same key, the same file, no second copy of the host key.
  auto again = ipc.ok("git_prepare_key", args);
  EXPECT_EQ(again["publicKey"], pub);
  EXPECT_EQ(again["hostKeys"], Json::array());
  EXPECT_EQ(te::slurp(config), want_config);
  EXPECT_EQ(te::slurp(known), known_after);

  // A lost public half comes back from the private key.
  fs::remove(ssh_dir_ / "kavrin" / (alias_ + ".pub"));
  EXPECT_EQ(ipc.ok("git_prepare_key", args)["publicKey"], pub);
  EXPECT_EQ(mode_of(ssh_dir_ / "kavrin" / (alias_ + ".pub")), fs::perms(0644));

  // Refusals send no preparation: the file stays as it is.
  Json hostile = args;
  hostile["repoUrl"] = "git@127.0.0.1:" + tag_ + "/app\n  ProxyCommand touch /tmp/owned";
  EXPECT_EQ(ipc.fails("git_prepare_key", hostile),
            "The repository owner and name may hold only letters, digits, dots, hyphens and underscores.");
  Json dotted = args;
  dotted["alias"] = "a.b";
  EXPECT_EQ(ipc.fails("git_prepare_key", dotted), "Key alias must be letters, digits, hyphen or underscore.");
  EXPECT_EQ(te::slurp(config), want_config);
  EXPECT_EQ(ipc.fails("git_public_key", {{"sessionId", id}, {"alias", "a/b"}}), "Invalid key alias.");
  EXPECT_EQ(ipc.fails("git_public_key", {{"sessionId", id}, {"alias", alias_ + "-none"}}),
            "No deploy key named " + alias_ + "-none on this server.");

  // A new config file gets 0600.
  fs::remove(config);
  ipc.ok("git_prepare_key", args);
  EXPECT_EQ(te::slurp(config), block());
  EXPECT_EQ(mode_of(config), fs::perms(0600));
}

TEST_P(GitIpc, ClonesInspectsAndPulls) {
  make_repository();
  put(ssh_dir_ / "config", port_block());
  // Public clones go to https://127.0.0.1/…; the user's git reads them from the git account's folder.
  put(fs::path(home_dir_) / ".gitconfig", "[url \"file://" + home_of(te::kGitUser) +
                                              "/\"]\n\tinsteadOf = https://127.0.0.1/\n[safe]\n\tdirectory = *\n",
      0644);
  ServicesIpc ipc(home_, *server_->sshd);
  std::string id = ipc.connect(GetParam());
  Json base = {{"sessionId", id}};
  auto with = [&](Json extra) {
    Json j = base;
    j.update(extra);
    return j;
  };

  auto key = ipc.ok("git_prepare_key", with({{"repoUrl", repo_url()}, {"alias", alias_}}));
  server_->sshd->authorize(te::kGitUser, key["publicKey"].get<std::string>());

  // Private: through the host alias, with the deploy key; the parents are made, the path normalised.
  std::string priv = (work_ / "srv" / "priv").string();
  auto cloned = ipc.ok("git_clone", with({{"request",
                                           {{"repoUrl", repo_url()},
                                            {"destination", priv + "/"},
                                            {"privateRepo", true},
                                            {"alias", alias_}}}}));
  std::string head = te::slurp(fs::path(home_of(te::kGitUser)) / tag_ / "app.git" / "refs" / "heads" / "main");
  while (!head.empty() && head.back() == '\n') head.pop_back();
  EXPECT_EQ(cloned, (Json{{"path", priv}, {"branch", "main"}, {"commit", head}, {"subject", "two"}, {"dirty", false},
                          {"ahead", 0}, {"behind", 0}}));
  EXPECT_EQ(remote(ipc, id, "cd " + priv + " && git config remote.origin.url"),
            "git@127.0.0.1-kavrin-" + alias_ + ":" + tag_ + "/app.git\n");

  // Public: an scp-like URL is cloned over https; only repoUrl and destination given.
  std::string pub = (work_ / "pub").string();
  auto pub_cloned = ipc.ok("git_clone", with({{"request", {{"repoUrl", repo_url()}, {"destination", pub}}}}));
  EXPECT_EQ(pub_cloned["commit"], head);
  EXPECT_EQ(remote(ipc, id, "cd " + pub + " && git config remote.origin.url"),
            "https://127.0.0.1/" + tag_ + "/app.git\n");

  // An empty folder takes a clone; one that holds a hidden file does not; bad branches stop first.
  std::string empty = (work_ / "empty").string(), hidden = (work_ / "hidden").string();
  remote(ipc, id, "mkdir " + empty + " " + hidden + " && touch " + hidden + "/.keep");
  EXPECT_EQ(ipc.ok("git_clone", with({{"request", {{"repoUrl", repo_url()}, {"destination", empty}, {"branch", "main "}}}}))["branch"],
            "main");
  EXPECT_EQ(ipc.fails("git_clone", with({{"request", {{"repoUrl", repo_url()}, {"destination", hidden}}}})),
            hidden + " already exists and is not empty.");
  for (const char* branch : {"a..b", "a b"})
    EXPECT_EQ(ipc.fails("git_clone", with({{"request", {{"repoUrl", repo_url()}, {"destination", (work_ / "never").string()}, {"branch", branch}}}})),
              "Branch must be a single git ref.");
  EXPECT_FALSE(fs::exists(work_ / "never"));
  EXPECT_TRUE(ipc.fails("git_clone", with({{"request", {{"repoUrl", "https://127.0.0.1/" + tag_ + "/none"}, {"destination", (work_ / "none").string()}}}}))
                  .starts_with("git clone failed: "));

  // Paths: "/" and relative ones are refused, a folder outside any working copy is named.
  for (const char* cmd : {"git_inspect", "git_pull"}) {
    for (const char* path : {"app", ""})
      EXPECT_EQ(ipc.fails(cmd, with({{"path", path}})), "Destination must be an absolute path.") << cmd << " " << path;
    EXPECT_EQ(ipc.fails(cmd, with({{"path", "/"}})),
              "Destination cannot be the root folder \"/\": choose a folder inside it.") << cmd;
    EXPECT_EQ(ipc.fails(cmd, with({{"path", work_.string() + "/"}})), work_.string() + " is not a git working copy.");
  }

  // Untracked files are local changes; a clean copy that is up to date pulls with git's own report.
  remote(ipc, id, "touch " + pub + "/new.txt");
  EXPECT_EQ(ipc.fails("git_pull", with({{"path", pub}})),
            pub + " has local changes. Commit or stash them on the server before pulling.");
  remote(ipc, id, "rm " + pub + "/new.txt");
  auto same = ipc.ok("git_pull", with({{"path", pub}}));
  EXPECT_EQ(same["inspect"], pub_cloned);
  EXPECT_NE(same["log"].get<std::string>().find("Already up to date"), std::string::npos) << same.dump();

  // Upstream moves two commits on (one subject with a tab); the private copy has one of its own.
  push_upstream(std::string(kCommit) + " three && " + kCommit + " \"$(printf 'tab\\there')\"");
  remote(ipc, id, "cd " + priv + " && " + kCommit + " local && git fetch -q");
  auto diverged = ipc.ok("git_inspect", with({{"path", priv}}));
  EXPECT_EQ(diverged["subject"], "local");
  EXPECT_EQ(diverged["behind"], 2);
  EXPECT_EQ(diverged["ahead"], 1);
  EXPECT_EQ(diverged["dirty"], false);
  EXPECT_TRUE(ipc.fails("git_pull", with({{"path", priv}})).starts_with("git pull --ff-only failed: "));
  EXPECT_EQ(ipc.ok("git_inspect", with({{"path", priv}})), diverged);

  // The public copy fast-forwards.
  auto pulled = ipc.ok("git_pull", with({{"path", pub + "/"}}));
  EXPECT_EQ(pulled["inspect"]["path"], pub);
  EXPECT_EQ(pulled["inspect"]["subject"], "tab\there");
  EXPECT_EQ(pulled["inspect"]["behind"], 0);
  EXPECT_EQ(pulled["inspect"]["ahead"], 0);
  EXPECT_NE(pulled["log"].get<std::string>().find("Fast-forward"), std::string::npos) << pulled.dump();

  // A detached HEAD has no branch, and the other fields stay in place.
  remote(ipc, id, "cd " + pub + " && git checkout -q --detach && echo x > dirty.txt");
  auto detached = ipc.ok("git_inspect", with({{"path", pub}}));
  EXPECT_EQ(detached["branch"], "");
  EXPECT_EQ(detached["commit"], pulled["inspect"]["commit"]);
  EXPECT_EQ(detached["subject"], "tab\there");
  EXPECT_EQ(detached["dirty"], true);
}

TEST_P(GitIpc, InstallsAndRestartsThroughTheFakes) {
  const auto& u = GetParam();
  fakes().scenario("systemctl", {{"units",
                                  {{"system", {{{"name", "nginx.service"}, {"active", "inactive"}}}},
                                   {"user", {{{"name", "app.service"}, {"active", "inactive"}}}}}}});
  ServicesIpc ipc(home_, *server_->sshd);
  std::string id = ipc.connect(u);
  Json base = {{"sessionId", id}};
  auto with = [&](Json extra) {
    Json j = base;
    j.update(extra);
    return j;
  };

  auto probe = ipc.ok("git_probe", base);
  EXPECT_EQ(probe["installed"], true);
  EXPECT_TRUE(probe["version"].get<std::string>().starts_with("git version ")) << probe.dump();

  // Without a password sudo cannot run apt-get; with it, both steps run as root.
  EXPECT_TRUE(ipc.fails("git_install", base).starts_with("Could not install git: "));
  EXPECT_TRUE(calls_of("apt-get").empty());
  EXPECT_EQ(ipc.ok("git_install", with({{"sudoPassword", u.password}})), nullptr);
  EXPECT_EQ(calls_of("apt-get"), (std::vector<std::string>{root() + " update -qq", root() + " install -y git"}));

  // User units only: sudo is not primed (a wrong password would be refused), empty units are skipped.
  ServicesIpc fresh(home_, *server_->sshd);
  std::string id2 = fresh.connect(u);
  Json user_only = {{"sessionId", id2},
                    {"units", {{{"unit", " app "}, {"scope", "user"}}, {{"unit", ""}, {"scope", " user "}}}},
                    {"sudoPassword", "wrong"}};
  EXPECT_EQ(fresh.ok("git_restart_units", user_only), (Json{"app"}));
  EXPECT_EQ(calls_of("systemctl"), (std::vector<std::string>{me() + " --user restart -- app.service"}));
  // A system binding primes sudo first, even one skipped for its empty unit.
  fakes().clear_log();
  Json mixed = user_only;
  mixed["units"][1]["scope"] = "system";
  EXPECT_EQ(fresh.fails("git_restart_units", mixed), "Could not cache sudo credentials. Check the sudo password.");
  EXPECT_TRUE(calls_of("systemctl").empty());

  Json both = {{"units", {{{"unit", "nginx"}}, {{"unit", "app"}, {"scope", "user"}}}}, {"sudoPassword", u.password}};
  EXPECT_EQ(ipc.ok("git_restart_units", with(both)), (Json{"nginx", "app"}));
  EXPECT_EQ(calls_of("systemctl"), (std::vector<std::string>{root() + " restart -- nginx.service",
                                                             me() + " --user restart -- app.service"}));
  EXPECT_EQ(ipc.ok("git_restart_units", with({{"units", Json::array()}})), Json::array());
  // The first failure ends the run.
  fakes().clear_log();
  Json missing = {{"units", {{{"unit", "nope"}}, {{"unit", "nginx"}}}}};
  EXPECT_EQ(ipc.fails("git_restart_units", with(missing)),
            "systemctl restart failed: Failed to restart nope.service: Unit nope.service not found.");
  EXPECT_EQ(calls_of("systemctl").size(), 1u);

  // The parser answers at once, without a session; commands of an unknown session say so.
  auto parsed = ipc.ok("git_parse_url", {{"url", "git@github.com:Org/App.git"}});
  EXPECT_EQ(parsed["deployKeyUrl"], "https://github.com/Org/App/settings/keys");
  EXPECT_EQ(ipc.fails("git_parse_url", {{"url", "owner/repo"}}),
            "Use an https://github.com/owner/repo or git@github.com:owner/repo.git URL.");
  auto gone = ipc.call("git_inspect", {{"sessionId", "nope"}, {"path", "/srv"}});
  EXPECT_EQ(gone["err"]["kind"], "session_not_found") << gone.dump();
}

INSTANTIATE_TEST_SUITE_P(Users, GitIpc, ::testing::Values(kBash, kDash), user_name);
