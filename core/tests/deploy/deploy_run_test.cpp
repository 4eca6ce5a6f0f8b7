// Deploy runs against a loopback sshd with real coreutils, tar and rsync, for the bash and the dash
// user: release deploys on the fast path and the SFTP path with a reader watching the live release,
// failures and cancels that must leave `current` as it was, prune, rollback, in-place deploys with
// hooks, stale files and unit restarts through the fake systemctl.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "deploy/pipeline.hpp"
#include "deploy/releases.hpp"
#include "deploy_support.hpp"
#include "util/time.hpp"

using namespace kavrin;
using namespace kavrin::testing;
using deploy::DeployRequest;
using deploy::DeployStatus;

namespace {

class DeployRun : public ::testing::TestWithParam<DeployUser> {
 protected:
  static void SetUpTestSuite() { servers_ = new DeployServers(); }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }
  static inline DeployServers* servers_ = nullptr;
};

// Release names from a clock that a test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<int64_t>> seconds = std::make_shared<std::atomic<int64_t>>(1735700000);
  deploy::DeployOptions options() const {
    deploy::DeployOptions o;
    auto s = seconds;
    o.clock = [s] { return std::chrono::system_clock::time_point(std::chrono::seconds(s->load())); };
    return o;
  }
  std::string name() const { return kavrin::timefmt::compact_utc(std::chrono::system_clock::time_point(std::chrono::seconds(seconds->load()))); }
  void tick() { seconds->fetch_add(60); }
};

std::map<std::string, std::string> contents_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = te::slurp(it->path());
  }
  return out;
}

std::string random_text(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char('a' + gen() % 26);
  return s;
}

DeployRequest release_request(const TempDir& local, const RemoteDir& remote) {
  DeployRequest r;
  r.local_path = local.path().string();
  r.remote_path = remote.str() + "/";
  r.releases = true;
  r.keep_releases = 0;
  r.delete_removed = true;
  return r;
}

std::string live_of(const RemoteDir& remote) {
  std::error_code ec;
  return fs::read_symlink(remote / "current", ec).filename().string();
}

// Deploys twice; between the two a reader on the server keeps reading the live release and every
// older one must stay byte for byte what it was.
void check_release_integrity(const te::Sshd& sshd, const DeployUser& u, const deploy::DeployOptions& base, bool fast) {
  TempDir local;
  RemoteDir remote(u.name);
  for (int i = 0; i < 40; ++i) write_file(local / ("f" + std::to_string(i) + ".txt"), "version one " + std::to_string(i));
  fs::create_directories(local / "sub");
  write_file(local / "sub" / "same-size.txt", "AAAA");
  write_file(local / "sub" / "big.bin", random_text(6 << 20, 1));  // over the chunked-upload size
  write_file(local / "stale.txt", "goes in the second release");

  ManualClock clock;
  auto options = clock.options();
  options.upload = base.upload;
  DeployCore dc(sshd, u);
  auto first = dc.deploy(release_request(local, remote), options);
  ASSERT_EQ(first.status, DeployStatus::Completed) << first.error.value_or("") << joined(first.log);
  std::string first_name = clock.name();
  EXPECT_EQ(first.release, first_name);
  EXPECT_EQ(live_of(remote), first_name);
  EXPECT_EQ(contents_of(remote / "current"), contents_of(local.path()));
  EXPECT_EQ(has_line(first.log, "Using rsync fast path"), fast) << joined(first.log);
  auto before = contents_of(remote / "releases" / first_name);

  write_file(local / "f0.txt", "version two 0");  // same size, new bytes
  write_file(local / "sub" / "same-size.txt", "BBBB");
  write_file(local / "sub" / "big.bin", random_text(6 << 20, 2));
  write_file(local / "added.txt", "new");
  fs::remove(local / "stale.txt");

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::string> problems;
  std::thread reader([&] {
    while (!stop.load()) {
      std::error_code ec;
      auto live = fs::read_symlink(remote / "current", ec).filename().string();
      if (live != first_name) break;  // switched: the old release is no longer live
      for (const auto& [rel, text] : before) {
        if (te::slurp(remote / "current" / rel) != text && live_of(remote) == first_name)
          problems.push_back(rel);
      }
      ++reads;
    }
  });
  clock.tick();
  auto second = dc.deploy(release_request(local, remote), options);
  stop = true;
  reader.join();
  ASSERT_EQ(second.status, DeployStatus::Completed) << second.error.value_or("") << joined(second.log);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(problems, std::vector<std::string>{});
  EXPECT_EQ(contents_of(remote / "releases" / first_name), before);  // no write went through a hard link
  EXPECT_EQ(live_of(remote), clock.name());
  EXPECT_EQ(contents_of(remote / "current"), contents_of(local.path()));
  EXPECT_EQ(second.changed, 3u);
  EXPECT_EQ(second.added, 1u);
  EXPECT_EQ(second.removed, 1u);
  EXPECT_EQ(second.files_done, 4u);
  EXPECT_TRUE(has_line(second.log, "Removed 1 stale files (0 empty directories)")) << joined(second.log);
  EXPECT_TRUE(has_line(second.log, "Switched current to this release"));
  EXPECT_FALSE(second.failed_step);
  EXPECT_FALSE(second.current_path);
  EXPECT_EQ(second.bytes_per_second, 0u);
  // Every update carried the whole record; the last one is the final record.
  auto updates = dc.updates_of(second.id);
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back(), second.to_json());
}

}  // namespace

TEST_P(DeployRun, FastPathKeepsTheLiveReleaseUntilTheSwitch) {
  check_release_integrity(*servers_->full, GetParam(), {}, true);
}

TEST_P(DeployRun, SftpPathKeepsTheLiveReleaseUntilTheSwitch) {
  deploy::DeployOptions o;
  o.upload.no_fast_path = true;
  check_release_integrity(*servers_->full, GetParam(), o, false);
}

// A server without rsync takes the SFTP path without a word about it.
TEST_P(DeployRun, AServerWithoutRsyncUsesSftp) {
  const auto& u = GetParam();
  TempDir local;
  RemoteDir remote(u.name);
  write_file(local / "a.txt", "one");
  write_file(local / "b.txt", "two");
  DeployCore dc(*servers_->bare, u);
  DeployRequest r = release_request(local, remote);
  r.releases = false;
  auto run = dc.deploy(r);
  ASSERT_EQ(run.status, DeployStatus::Completed) << run.error.value_or("") << joined(run.log);
  EXPECT_FALSE(has_line(run.log, "Using rsync fast path"));
  EXPECT_TRUE(has_line(run.log, "No sha256sum on the server — compared file sizes only."));
  EXPECT_EQ(run.files_done, 2u);
  EXPECT_FALSE(run.hashed);
  EXPECT_EQ(te::slurp(remote / "b.txt"), "two");
}

// The SFTP path copies several files at once: every file arrives whole, and a file the server
// refuses fails the run with its name instead of a run reported done.
TEST_P(DeployRun, SftpPathCopiesManyFilesAtOnceAndNamesTheOneRefused) {
  const auto& u = GetParam();
  TempDir local;
  RemoteDir remote(u.name);
  std::map<std::string, std::string> sent;
  for (int i = 0; i < 60; ++i) {
    std::string rel = (i % 3 ? "d" + std::to_string(i % 4) + "/" : std::string()) + "f" + std::to_string(i) + ".txt";
    sent[rel] = std::string(static_cast<size_t>(1 + i * 997 % 70000), static_cast<char>('a' + i % 26));
    write_file(local / rel, sent[rel]);
  }
  deploy::DeployOptions o;
  o.upload.no_fast_path = true;
  DeployCore dc(*servers_->full, u);
  DeployRequest r = release_request(local, remote);
  r.releases = false;
  auto ok = dc.deploy(r, o);
  ASSERT_EQ(ok.status, DeployStatus::Completed) << ok.error.value_or("") << joined(ok.log);
  EXPECT_EQ(ok.files_done, 60u);
  for (const auto& [rel, text] : sent) EXPECT_EQ(te::slurp(remote / rel), text) << rel;

  // A folder the user may not write into (root's own): the copy into it is refused.
  write_file(local / "locked" / "x.txt", "new");
  fs::create_directories(remote / "locked");
  ::chmod((remote / "locked").c_str(), 0755);
  auto refused = dc.deploy(r, o);
  EXPECT_EQ(refused.status, DeployStatus::Failed);
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_EQ(refused.error->rfind("Failed during upload: locked/x.txt: ", 0), 0u) << *refused.error;
  EXPECT_FALSE(fs::exists(remote / "locked" / "x.txt"));
}

TEST_P(DeployRun, FailuresAndCancelsLeaveCurrentAsItWas) {
  const auto& u = GetParam();
  TempDir local;
  RemoteDir remote(u.name);
  write_file(local / "index.html", "v1");
  ManualClock clock;
  DeployCore dc(*servers_->full, u);
  auto base = dc.deploy(release_request(local, remote), clock.options());
  ASSERT_EQ(base.status, DeployStatus::Completed) << base.error.value_or("") << joined(base.log);
  const std::string live = clock.name();
  auto live_files = contents_of(remote / "current");
  write_file(local / "index.html", "v2");
  auto releases_now = [&] {
    std::vector<std::string> names;
    for (auto& r : run(deploy::list_releases(*dc.session, remote.str()))) names.push_back(r.name);
    return names;
  };
  auto intact = [&](const std::string& what) {
    EXPECT_EQ(live_of(remote), live) << what;
    EXPECT_EQ(contents_of(remote / "current"), live_files) << what;
    EXPECT_EQ(releases_now(), std::vector<std::string>{live}) << what << ": the unpublished folder is gone";
  };

  // A failing post-deploy command: failed in "hook", its output in the error.
  clock.tick();
  auto r = release_request(local, remote);
  r.post_commands = {"echo before; echo 'to stderr' >&2; exit 4"};
  auto hook = dc.deploy(r, clock.options());
  EXPECT_EQ(hook.status, DeployStatus::Failed);
  EXPECT_EQ(hook.failed_step, "hook");
  EXPECT_EQ(hook.error, "Post-deploy command 1/1 exited 4: echo before; echo 'to stderr' >&2; exit 4\nbefore\nto stderr");
  intact("failing hook");

  // A failing pre-deploy command stops before anything is uploaded.
  clock.tick();
  r = release_request(local, remote);
  r.pre_commands = {"# only a note", "exit 1"};
  auto pre = dc.deploy(r, clock.options());
  EXPECT_EQ(pre.failed_step, "setup");
  EXPECT_EQ(pre.error, "Pre-deploy command 1/1 exited 1: exit 1");
  EXPECT_EQ(pre.files_done, 0u);
  intact("failing pre-deploy command");

  // A cancel while a post-deploy command runs: cancelled, no error, no phase; a second cancel adds
  // no second line, and a cancel of a finished run changes nothing.
  clock.tick();
  r = release_request(local, remote);
  r.post_commands = {"sleep 30"};
  auto started = deploy::start_deploy(dc.core.state->deploys, dc.session, r, clock.options());
  ASSERT_TRUE(dc.core.wait_for([&] {
    auto now = dc.find(started.id);
    return now && has_line(now->log, "==> Post-deploy 1/1: sleep 30");
  }, 60000));
  deploy::cancel_run(dc.core.state->deploys, started.id);
  deploy::cancel_run(dc.core.state->deploys, started.id);
  auto cancelled = dc.wait_end(started.id, 20000);
  EXPECT_EQ(cancelled.status, DeployStatus::Cancelled);
  EXPECT_FALSE(cancelled.failed_step);
  EXPECT_FALSE(cancelled.error);
  EXPECT_EQ(std::count(cancelled.log.begin(), cancelled.log.end(), "Stopping — aborting the current step…"), 1);
  deploy::cancel_run(dc.core.state->deploys, started.id);
  EXPECT_EQ(dc.find(started.id)->to_json(), cancelled.to_json());
  intact("cancel during a hook");

  // A cancel while the archive travels.
  write_file(local / "large.bin", random_text(96 << 20, 3));
  clock.tick();
  started = deploy::start_deploy(dc.core.state->deploys, dc.session, release_request(local, remote), clock.options());
  ASSERT_TRUE(dc.core.wait_for([&] {
    auto now = dc.find(started.id);
    return now && (!deploy::is_active(now->status) || (now->current_path && now->current_path->rfind("bundle (", 0) == 0));
  }, 60000));
  deploy::cancel_run(dc.core.state->deploys, started.id);
  EXPECT_EQ(dc.wait_end(started.id, 30000).status, DeployStatus::Cancelled);
  intact("cancel during the archive upload");

  // A merge that fails on the server falls back to SFTP and still completes.
  fs::remove(local / "large.bin");
  clock.tick();
  auto o = clock.options();
  o.upload.fail_merge = true;
  auto merged = dc.deploy(release_request(local, remote), o);
  ASSERT_EQ(merged.status, DeployStatus::Completed) << merged.error.value_or("") << joined(merged.log);
  bool fell_back = false;
  for (auto& l : merged.log)
    fell_back = fell_back || (l.rfind("rsync path failed (rsync fast path failed:", 0) == 0 &&
                              l.find("); falling back to SFTP") != std::string::npos);
  EXPECT_TRUE(fell_back) << joined(merged.log);
  EXPECT_EQ(merged.files_done, merged.files_total);
  EXPECT_EQ(te::slurp(remote / "current" / "index.html"), "v2");

  // An empty root ends before any phase.
  DeployRequest root;
  root.local_path = local.path().string();
  root.remote_path = "///";
  auto empty = dc.deploy(root);
  EXPECT_EQ(empty.status, DeployStatus::Failed);
  EXPECT_EQ(empty.error, "The deploy root is empty.");
  EXPECT_FALSE(empty.failed_step);
}

TEST_P(DeployRun, ReleasesPruneAndRollback) {
  const auto& u = GetParam();
  TempDir local;
  RemoteDir remote(u.name);
  write_file(local / "app.py", "print(1)");
  ManualClock clock;
  DeployCore dc(*servers_->full, u);
  std::vector<std::string> made;
  for (int i = 0; i < 4; ++i) {
    clock.tick();
    write_file(local / "app.py", "print(" + std::to_string(i) + ")");
    auto run = dc.deploy(release_request(local, remote), clock.options());
    ASSERT_EQ(run.status, DeployStatus::Completed) << run.error.value_or("") << joined(run.log);
    made.push_back(*run.release);
  }
  // Two runs in the same second get folders of their own.
  auto same = dc.deploy(release_request(local, remote), clock.options());
  ASSERT_EQ(same.status, DeployStatus::Completed) << same.error.value_or("");
  EXPECT_EQ(same.release, made.back() + "-2");
  made.push_back(*same.release);

  // Entries of releases/ that are not releases are never counted or removed.
  fs::create_directories(remote / "releases" / "my notes");
  fs::create_directories(remote / "releases" / "*");
  te::spit(remote / "releases" / "20200101T000000Z", "a file named like a release");
  remote.own();

  auto listed = dc.core.ok("deploy_releases", {{"sessionId", dc.id}, {"remotePath", remote.str() + "/"}});
  ASSERT_EQ(listed.size(), 5u) << listed.dump();
  EXPECT_EQ(listed[0]["name"], made.back());
  EXPECT_EQ(listed[0]["isCurrent"], true);
  EXPECT_EQ(listed[4]["name"], made.front());
  EXPECT_EQ(listed[4]["path"], remote.str() + "/releases/" + made.front());
  EXPECT_EQ(listed[4]["createdAt"], *deploy::release_time(made.front()));

  // Rollback: to an older release, then refusals.
  EXPECT_TRUE(dc.core.ok("deploy_rollback", {{"sessionId", dc.id}, {"remotePath", remote.str()}, {"release", made[1]}}).is_null());
  EXPECT_EQ(live_of(remote), made[1]);
  EXPECT_EQ(te::slurp(remote / "current" / "app.py"), "print(1)");
  auto listed_again = dc.core.ok("deploy_releases", {{"sessionId", dc.id}, {"remotePath", remote.str()}});
  EXPECT_EQ(listed_again[3]["isCurrent"], true);
  EXPECT_EQ(listed_again[0]["isCurrent"], false);
  for (std::string bad : {"", ".", "..", "../x", "a/b"}) {
    auto a = dc.core.call("deploy_rollback", {{"sessionId", dc.id}, {"remotePath", remote.str()}, {"release", bad}});
    EXPECT_EQ(a.value["message"], bad + " is not a release name.") << bad;
  }
  auto gone = dc.core.call("deploy_rollback", {{"sessionId", dc.id}, {"remotePath", remote.str()}, {"release", "20300101T000000Z"}});
  EXPECT_EQ(gone.value["message"], "Release 20300101T000000Z is gone.");
  auto rootless = dc.core.call("deploy_rollback", {{"sessionId", dc.id}, {"remotePath", "/"}, {"release", made[0]}});
  EXPECT_EQ(rootless.value["message"], "The deploy root is empty.");
  EXPECT_EQ(dc.core.ok("deploy_releases", {{"sessionId", dc.id}, {"remotePath", (remote / "nothing").string()}}), Json::array());

  // A virtual environment in the live release is inherited by hard links, with a warning.
  fs::create_directories(remote / "current" / "venv");
  te::spit(remote / "current" / "venv" / "pyvenv.cfg", "home = /usr/bin\n");
  remote.own();
  // Prune keeps the newest three releases and leaves everything else in releases/ alone.
  clock.tick();
  auto r = release_request(local, remote);
  r.keep_releases = 3;
  auto pruned = dc.deploy(r, clock.options());
  ASSERT_EQ(pruned.status, DeployStatus::Completed) << pruned.error.value_or("") << joined(pruned.log);
  EXPECT_TRUE(has_line(pruned.log, "Pruned 3 old releases")) << joined(pruned.log);
  bool warned = false;
  for (auto& l : pruned.log) warned = warned || (l.rfind("Warning: the Python virtual environment venv came over", 0) == 0 &&
                                                 l.find(made[1]) != std::string::npos);
  EXPECT_TRUE(warned) << joined(pruned.log);
  EXPECT_TRUE(fs::exists(remote / "current" / "venv" / "pyvenv.cfg"));
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(remote / "releases")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"*", "20200101T000000Z", made[3], made[4], *pruned.release, "my notes"}));
}

TEST_P(DeployRun, InPlaceWithHooksStaleFilesAndRestarts) {
  const auto& u = GetParam();
  auto& fakes = servers_->fakes;
  auto unit = [](const char* name, const char* fail) {
    Json j = {{"name", name}, {"load", "loaded"}, {"active", "active"}, {"sub", "running"}, {"description", name},
              {"fileState", "enabled"}};
    if (*fail) j["fail"] = fail;
    return j;
  };
  fakes.scenario("systemctl", {{"units", {{"system", {unit("api.service", ""), unit("broken.service", "restart")}},
                                          {"user", {unit("worker.service", "")}}}}});
  fakes.scenario("journalctl", {{"journal", {{"broken.service", {"broken[7]: port 80 in use"}}}}});
  fakes.clear_log();

  TempDir local;
  RemoteDir remote(u.name);
  write_file(local / "a" / "b" / "c.txt", "c");
  write_file(local / "a" / "d.txt", "d");
  remote.put("x/y/z.txt", "stale");
  remote.put("x/w.txt", "stale");
  remote.put("keep.txt", "excluded, so never deleted");
  DeployCore dc(*servers_->full, u);
  DeployRequest r;
  r.local_path = local.path().string();
  r.remote_path = remote.str();
  r.delete_removed = true;
  r.excludes = {"keep.txt", "pre.out"};
  r.run_setup = true;
  r.setup_commands = {"# nothing to set up"};
  r.pre_commands = {"echo pre > pre.out"};
  r.post_once_commands = {"echo once"};
  r.post_commands = {"pwd"};
  r.systemd_units = {{"api", std::nullopt, true}, {"skipped", std::nullopt, false}, {"worker", "user", true}};
  r.sudo_password = u.password;
  auto done = dc.deploy(r);
  ASSERT_EQ(done.status, DeployStatus::Completed) << done.error.value_or("") << joined(done.log);
  EXPECT_EQ(done.target_path, remote.str());
  EXPECT_FALSE(done.release);
  EXPECT_TRUE(done.setup_ran);  // from the once-only post command
  EXPECT_TRUE(has_line(done.log, "Removed 2 stale files (2 empty directories)")) << joined(done.log);
  EXPECT_TRUE(has_line(done.log, remote.str())) << "pwd runs in the target";
  for (auto l : {"Pre-deploy finished", "==> Post-deploy 1/2: echo once", "once", "Post-deploy finished",
                 "Restarting api", "api restarted", "Restarting worker", "worker restarted"})
    EXPECT_TRUE(has_line(done.log, l)) << l << "\n" << joined(done.log);
  EXPECT_FALSE(has_line(done.log, "Setup finished"));
  EXPECT_EQ(te::slurp(remote / "a" / "b" / "c.txt"), "c");
  EXPECT_TRUE(fs::exists(remote / "pre.out"));
  EXPECT_TRUE(fs::exists(remote / "keep.txt"));
  EXPECT_FALSE(fs::exists(remote / "x"));
  std::vector<std::string> calls;
  for (auto& c : fakes.calls("systemctl")) {
    std::string line = (c.uid == 0 ? "root" : "user");
    for (auto& a : c.argv) line += " " + a;
    calls.push_back(line);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"root restart -- api.service", "user --user restart -- worker.service"}));

  // The first failing unit ends the run with its journal; the next one is not restarted.
  fakes.clear_log();
  r.systemd_units = {{"broken", std::nullopt, true}, {"api", std::nullopt, true}};
  r.pre_commands.clear();
  auto failed = dc.deploy(r);
  EXPECT_EQ(failed.status, DeployStatus::Failed);
  EXPECT_EQ(failed.failed_step, "restart");
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->rfind("Could not restart broken: ", 0), 0u) << *failed.error;
  EXPECT_NE(failed.error->find("\nbroken[7]: port 80 in use"), std::string::npos) << *failed.error;
  for (auto& c : fakes.calls("systemctl")) EXPECT_FALSE(c.has("api.service"));

  // A user unit needs no sudo password.
  r.systemd_units = {{"worker", " user ", true}};
  r.sudo_password.reset();
  EXPECT_EQ(dc.deploy(r).status, DeployStatus::Completed);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Both paths agree on modes: the server's folders keep theirs (a private one stays private, a
// site's stays readable), the files a deploy writes get their local mode, and a file named "-" is
// hashed as a file, so a second deploy finds it unchanged.
TEST_P(DeployRun, FoldersKeepTheirModesAndFilesTakeTheirOwn) {
  const auto& u = GetParam();
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast path" : "SFTP path");
    TempDir local;
    RemoteDir remote(u.name);
    write_file(local / "private" / "key.txt", "new key");
    write_file(local / "site" / "index.html", "new page");
    write_file(local / "fresh" / "new.txt", "new folder");
    write_file(local / "-", random_text(1536 * 1024, 3));  // over the size hashed ahead of time
    ::chmod((local / "site" / "index.html").c_str(), 0640);
    remote.put("private/key.txt", "old key");
    remote.put("site/index.html", "old page");
    ::chmod((remote / "private").c_str(), 0700);
    ::chmod((remote / "site").c_str(), 0750);
    DeployCore dc(*servers_->full, u);
    DeployRequest r;
    r.local_path = local.path().string();
    r.remote_path = remote.str();
    deploy::DeployOptions o;
    o.upload.no_fast_path = !fast;
    auto run = dc.deploy(r, o);
    ASSERT_EQ(run.status, DeployStatus::Completed) << run.error.value_or("") << joined(run.log);
    EXPECT_EQ(has_line(run.log, "Using rsync fast path"), fast) << joined(run.log);
    EXPECT_EQ(te::slurp(remote / "private" / "key.txt"), "new key");
    EXPECT_EQ(te::slurp(remote / "site" / "index.html"), "new page");
    EXPECT_EQ(mode_of(remote / "private"), 0700u);
    EXPECT_EQ(mode_of(remote / "site"), 0750u);
    EXPECT_EQ(mode_of(remote / "site" / "index.html"), 0640u);
    EXPECT_TRUE(fs::is_directory(remote / "fresh"));
    EXPECT_EQ(te::slurp(remote / "-"), te::slurp(local / "-"));

    auto again = dc.deploy(r, o);
    ASSERT_EQ(again.status, DeployStatus::Completed) << again.error.value_or("") << joined(again.log);
    EXPECT_EQ(again.changed, 0u) << joined(again.log);
    EXPECT_EQ(again.files_done, 0u);
  }
}

// An in-place deploy over the SFTP path writes each live file beside it and renames it into place:
// a reader never sees a file cut short, and no sibling is left.
TEST_P(DeployRun, SftpPathReplacesLiveFilesWhole) {
  const auto& u = GetParam();
  TempDir local;
  RemoteDir remote(u.name);
  std::map<std::string, std::string> old_text;
  for (int i = 0; i < 6; ++i) {
    std::string name = "page" + std::to_string(i) + ".html";
    old_text[name] = random_text(size_t(200 + i) * 1024, unsigned(10 + i));
    remote.put(name, old_text[name]);
    write_file(local / name, random_text(size_t(300 + i) * 1024, unsigned(20 + i)));
  }
  write_file(local / "big.bin", random_text(5 << 20, 4));  // a chunked upload
  remote.put("big.bin", random_text(5 << 20, 5));
  old_text["big.bin"] = te::slurp(remote / "big.bin");
  std::atomic<bool> stop{false};
  std::vector<std::string> problems;
  std::thread reader([&] {
    while (!stop.load()) {
      for (const auto& [name, text] : old_text) {
        std::string now = te::slurp(remote / name);
        if (now != text && now != te::slurp(local / name)) problems.push_back(name);
      }
    }
  });
  DeployCore dc(*servers_->full, u);
  DeployRequest r;
  r.local_path = local.path().string();
  r.remote_path = remote.str();
  deploy::DeployOptions o;
  o.upload.no_fast_path = true;
  auto run = dc.deploy(r, o);
  stop = true;
  reader.join();
  ASSERT_EQ(run.status, DeployStatus::Completed) << run.error.value_or("") << joined(run.log);
  EXPECT_EQ(problems, std::vector<std::string>{});
  EXPECT_EQ(contents_of(remote.path()), contents_of(local.path()));  // nothing beside them
}

// A named pipe in the project is never opened (it would hold the compare for ever) and a name that
// is not UTF-8 never reaches the server under another name: both are left out and named in the
// log, on both paths, and a server file at such a path is not taken for a stale one.
TEST_P(DeployRun, PipesAndNamesThatAreNotUtf8AreSkippedWithTheReason) {
  const auto& u = GetParam();
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast path" : "SFTP path");
    TempDir local;
    RemoteDir remote(u.name);
    write_file(local / "index.html", "page");
    ASSERT_EQ(::mkfifo((local / "queue.fifo").c_str(), 0644), 0);
    const std::string latin1 = std::string("caf\xe9.txt");
    write_file(local.path() / latin1, "latin-1 name");
    remote.put("queue.fifo", "a server file where the project has a pipe");
    DeployCore dc(*servers_->full, u);
    Json req = {{"localPath", local.path().string()}, {"remotePath", remote.str()}, {"listRemoved", true}};
    auto diff = dc.core.ok("deploy_diff", {{"sessionId", dc.id}, {"request", req}});
    EXPECT_EQ(diff["skipped"], 2);
    EXPECT_EQ(diff["addedCount"], 1);
    EXPECT_EQ(diff["removed"], Json::array());

    DeployRequest r;
    r.local_path = local.path().string();
    r.remote_path = remote.str();
    r.delete_removed = true;
    deploy::DeployOptions o;
    o.upload.no_fast_path = !fast;
    auto run = dc.deploy(r, o);
    ASSERT_EQ(run.status, DeployStatus::Completed) << run.error.value_or("") << joined(run.log);
    EXPECT_TRUE(has_line(run.log, "Skipped queue.fifo: it is not a regular file")) << joined(run.log);
    EXPECT_TRUE(has_line(run.log, "Skipped caf\uFFFD.txt: its name is not valid UTF-8")) << joined(run.log);
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(remote.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"index.html", "queue.fifo"}));
    EXPECT_EQ(te::slurp(remote / "queue.fifo"), "a server file where the project has a pipe");
  }
}

// A release is built under a hidden unfinished name and takes its release name only when complete:
// what a dropped run left (an unfinished release, a stage folder) is never listed or rolled back
// to, and the next deploy to the root removes it.
TEST_P(DeployRun, UnfinishedReleasesAreNeverOfferedAndTheNextDeployRemovesThem) {
  const auto& u = GetParam();
  TempDir local;
  RemoteDir remote(u.name);
  write_file(local / "app.py", "print(1)");
  ManualClock clock;
  DeployCore dc(*servers_->full, u);
  auto good = dc.deploy(release_request(local, remote), clock.options());
  ASSERT_EQ(good.status, DeployStatus::Completed) << good.error.value_or("") << joined(good.log);

  // As a run killed mid-copy leaves them.
  remote.put("releases/.20300101T000000Z.partial/app.py", "print(");
  char stage_tmpl[] = "/tmp/kavrin-deploy.XXXXXXXX";
  fs::path stage = ::mkdtemp(stage_tmpl);
  te::spit(stage / "bundle.tar", "cut");
  chown_tree(stage, u.name);
  auto hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(stage, hours_ago);
  auto listed = dc.core.ok("deploy_releases", {{"sessionId", dc.id}, {"remotePath", remote.str()}});
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  auto refused = dc.core.call("deploy_rollback", {{"sessionId", dc.id}, {"remotePath", remote.str()},
                                                  {"release", ".20300101T000000Z.partial"}});
  EXPECT_FALSE(refused.ok);

  // The next run works in its own unfinished folder and publishes it whole.
  clock.tick();
  DeployRequest r = release_request(local, remote);
  r.post_commands = {"basename \"$PWD\""};
  auto next = dc.deploy(r, clock.options());
  ASSERT_EQ(next.status, DeployStatus::Completed) << next.error.value_or("") << joined(next.log);
  // Its hook already sees the folder under the release name it keeps after the switch.
  EXPECT_TRUE(has_line(next.log, clock.name())) << joined(next.log);
  EXPECT_FALSE(has_line(next.log, "." + clock.name() + ".partial")) << joined(next.log);
  EXPECT_EQ(next.target_path, remote.str() + "/releases/" + clock.name());
  EXPECT_EQ(live_of(remote), clock.name());
  EXPECT_FALSE(fs::exists(remote / "releases" / ".20300101T000000Z.partial"));
  EXPECT_FALSE(fs::exists(stage));
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(remote / "releases")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{*good.release, clock.name()}));
  std::error_code ec;
  fs::remove_all(stage, ec);
}

// Processes of the user whose command line holds `tag`.
int processes_with(const std::string& user, const std::string& tag) {
  return te::run({"sh", "-c", "ps -u " + user + " -o args= | grep -F -- '" + tag + "' | grep -v grep | grep -c ."}) == 0
             ? 1
             : 0;
}

// A cancel ends a hook on the server, also one that ignores TERM and has children, before the run
// reports cancelled.
TEST_P(DeployRun, ACancelEndsTheHooksProcessesOnTheServer) {
  const auto& u = GetParam();
  TempDir local;
  RemoteDir remote(u.name);
  write_file(local / "app.py", "print(1)");
  DeployCore dc(*servers_->full, u);
  DeployRequest r;
  r.local_path = local.path().string();
  r.remote_path = remote.str();
  std::string tag = "sleep 1" + std::to_string(::getpid() % 10000) + std::to_string(std::strlen(u.name));
  r.post_commands = {"trap '' TERM; (trap '' TERM; " + tag + ") & echo started; " + tag};
  auto started = deploy::start_deploy(dc.core.state->deploys, dc.session, r, {});
  ASSERT_TRUE(dc.core.wait_for([&] {
    auto now = dc.find(started.id);
    return now && has_line(now->log, "started");
  }, 60000));
  EXPECT_EQ(processes_with(u.name, tag), 1);
  deploy::cancel_run(dc.core.state->deploys, started.id);
  auto cancelled = dc.wait_end(started.id, 30000);
  EXPECT_EQ(cancelled.status, DeployStatus::Cancelled);
  // Killed before the cancel was reported; the moment allowed is for the system to reap them.
  EXPECT_TRUE(dc.core.wait_for([&] { return processes_with(u.name, tag) == 0; }, 1000));
}

// A cancel during the copy that seeds a new release ends the copy on the server before the run
// reports cancelled, and the unfinished folder goes with the run: the live release and the list of
// releases stay as they were.
TEST_P(DeployRun, ACancelDuringTheReleaseCopyEndsItAndRemovesTheFolder) {
  const auto& u = GetParam();
  TempDir local;
  RemoteDir remote(u.name);
  write_file(local / "app.py", "print(1)");
  ManualClock clock;
  DeployCore dc(*servers_->full, u);
  auto first = dc.deploy(release_request(local, remote), clock.options());
  ASSERT_EQ(first.status, DeployStatus::Completed) << first.error.value_or("") << joined(first.log);
  // Files enough in the live release that copying them (a hook runs in the new release: a real
  // copy) takes a while.
  fs::path bulk = remote / "releases" / *first.release / "bulk";
  for (int d = 0; d < 20; ++d) {
    fs::create_directories(bulk / std::to_string(d));
    for (int f = 0; f < 800; ++f) te::spit(bulk / std::to_string(d) / std::to_string(f), std::string(2048, 'b'));
  }
  remote.own();
  auto live_files = contents_of(remote / "current");

  clock.tick();
  DeployRequest r = release_request(local, remote);
  r.post_commands = {"true"};
  auto started = deploy::start_deploy(dc.core.state->deploys, dc.session, r, clock.options());
  fs::path partial = remote / "releases" / ("." + clock.name() + ".partial");
  ASSERT_TRUE(dc.core.wait_for([&] { return fs::exists(partial / "bulk"); }, 60000));
  deploy::cancel_run(dc.core.state->deploys, started.id);
  auto cancelled = dc.wait_end(started.id, 30000);
  EXPECT_EQ(cancelled.status, DeployStatus::Cancelled) << joined(cancelled.log);
  EXPECT_EQ(processes_with(u.name, remote.str()), 0);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(remote / "releases" / clock.name()));
  EXPECT_EQ(live_of(remote), *first.release);
  EXPECT_EQ(contents_of(remote / "current"), live_files);
}

// Hooks run in a release that shares no file with the live one: one appending to an unchanged file
// changes only the new release, and one that then fails leaves the live release as it was, while
// a reader watches it throughout.
TEST_P(DeployRun, HooksInANewReleaseNeverChangeTheLiveOne) {
  const auto& u = GetParam();
  TempDir local;
  RemoteDir remote(u.name);
  write_file(local / "same.txt", "unchanged\n");
  write_file(local / "app.py", "print(1)");
  ManualClock clock;
  DeployCore dc(*servers_->full, u);
  auto first = dc.deploy(release_request(local, remote), clock.options());
  ASSERT_EQ(first.status, DeployStatus::Completed) << first.error.value_or("") << joined(first.log);

  std::atomic<bool> stop{false};
  std::atomic<int> changed_live{0};
  std::thread reader([&] {
    while (!stop.load()) {
      std::error_code ec;
      if (fs::read_symlink(remote / "current", ec).filename().string() != *first.release) continue;
      if (te::slurp(remote / "releases" / *first.release / "same.txt") != "unchanged\n") ++changed_live;
    }
  });
  for (bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "failing hook" : "hook");
    clock.tick();
    write_file(local / "app.py", fails ? "print(2)" : "print(3)");
    DeployRequest r = release_request(local, remote);
    r.post_commands = {std::string("echo appended >> same.txt") + (fails ? "; exit 1" : "")};
    auto run = dc.deploy(r, clock.options());
    EXPECT_EQ(run.status, fails ? DeployStatus::Failed : DeployStatus::Completed) << joined(run.log);
    EXPECT_EQ(te::slurp(remote / "releases" / *first.release / "same.txt"), "unchanged\n");
  }
  stop = true;
  reader.join();
  EXPECT_EQ(changed_live.load(), 0);
  EXPECT_EQ(te::slurp(remote / "current" / "same.txt"), "unchanged\nappended\n");
  EXPECT_EQ(te::slurp(remote / "current" / "app.py"), "print(3)");
}

INSTANTIATE_TEST_SUITE_P(Users, DeployRun, ::testing::Values(kDeployBash, kDeployDash), deploy_user_name);
