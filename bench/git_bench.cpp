// git_clone of a repository of 5,000 files and 200 commits, and git_inspect of the clone, against the
// same command lines run over ssh by hand, in the same run. Both sides use a live connection: ours
// the session, OpenSSH's a ControlMaster connection that each `ssh -S` run multiplexes one exec onto.
// The clone's https address reaches a bare repository of the test user through url.insteadOf in the
// user's ~/.gitconfig (put back afterwards). Ours includes the git check, the destination probe and
// the inspect of the new copy. Bars: the clone within 1.1 ×, the inspect within 1.2 × the ssh run.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>

#include <chrono>
#include <cstdio>

#include "app/setup.hpp"
#include "base/event_hub.hpp"
#include "commands/state.hpp"
#include "services/git.hpp"
#include "ssh/connect.hpp"
#include "util/format.hpp"
#include "util/shell_quote.hpp"
#include "clients.hpp"
#include "timing.hpp"

using namespace kavrin;
namespace te = kavrin::testenv;
namespace fs = std::filesystem;
using kavrin::bench::Clock;
using kavrin::bench::median;
using kavrin::bench::ms_since;
using kavrin::bench::no_prompter;

namespace {

Task<std::string> clone_once(SshSession& s, std::string url, std::string dest) {
  git::CloneRequest r;
  r.repo_url = std::move(url);
  r.destination = std::move(dest);
  auto done = co_await git::clone(s, std::move(r));
  co_return done.commit;
}

Task<uint32_t> inspect_once(SshSession& s, std::string path) {
  auto state = co_await git::inspect(s, std::move(path));
  co_return state.behind;
}

int sh(const std::string& command) { return te::run({"sh", "-c", command}); }

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::printf("git_bench: needs root for the test users; skipped\n");
    return 0;
  }
  // The Git tests change the same user's ~/.gitconfig.
  int lock = ::open("/tmp/kavrin-git-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock >= 0) ::flock(lock, LOCK_EX);

  Runtime rt(4, 8);
  Runtime::install(&rt);
  te::TempDirGuard home;
  ::chmod(home.path.c_str(), 0755);
  auto app = std::make_shared<EventHub>(AppPaths{home.path / "data", home.path / "cache", home.path / "logs"});
  auto state = setup_app(app);

  te::Sshd sshd;  // creates the test users first
  auto* pw = ::getpwnam(te::kBashUser);
  if (!pw) {
    std::printf("git_bench: no user %s\n", te::kBashUser);
    return 1;
  }
  std::string user = te::kBashUser;

  // 5,000 files in 50 folders in the first commit, then 199 commits that each change one file.
  fs::path repos = home.path / "repos";
  fs::path seed = home.path / "seed";
  fs::create_directories(repos);
  for (int d = 0; d < 50; ++d) {
    fs::create_directories(seed / format("dir{}", d));
    for (int f = 0; f < 100; ++f)
      te::spit(seed / format("dir{}", d) / format("file{}.txt", f), format("file {} of folder {}\nsome text\n", f, d));
  }
  std::string ident = "git -c user.name=Bench -c user.email=bench@test.invalid";
  std::string build = "cd " + shell_quote(seed.string()) + " && git init -q -b main && git add -A && " + ident +
                      " commit -q -m c0 && i=1; while [ $i -lt 200 ]; do echo $i >> dir$((i % 50))/file0.txt && " +
                      ident + " commit -q -am c$i || exit 1; i=$((i + 1)); done && git clone -q --bare . " +
                      shell_quote((repos / "big.git").string());
  if (sh(build) != 0 || sh("chown -R " + user + ": " + shell_quote(home.path.string())) != 0) {
    std::printf("git_bench: could not build the repository\n");
    return 1;
  }

  fs::path gitconfig = fs::path(pw->pw_dir) / ".gitconfig";
  bool had_config = fs::exists(gitconfig);
  std::string old_config = had_config ? te::slurp(gitconfig) : "";
  te::spit(gitconfig, "[url \"file://" + repos.string() + "/\"]\n\tinsteadOf = https://git.bench.test/kv/\n", 0644);
  ::chown(gitconfig.c_str(), pw->pw_uid, pw->pw_gid);

  auto key = te::make_key(home.path, "bench_ed25519", "ed25519");
  sshd.authorize(user, key);
  state->known_hosts->upsert(KnownHostRecord{"127.0.0.1", sshd.port(), "ssh-ed25519", sshd.host_fingerprint(), "now"});
  ConnectRequest req = kavrin::bench::key_request(sshd.port(), key.private_text());
  InteractivePrompter p = no_prompter;
  auto session = rt.block_on(connect_chain(std::move(req), state->known_hosts, p));

  auto cfg = home.path / "ssh_config";
  auto ctl = home.path / "ctl";
  kavrin::bench::write_ssh_config(cfg, key, "  ControlPath " + ctl.string() + "\n");
  std::string user_at = user + "@127.0.0.1";
  std::string port = std::to_string(sshd.port());
  if (te::run({"ssh", "-F", cfg.string(), "-p", port, "-o", "ControlMaster=yes", "-o", "ControlPersist=60", "-fN",
               user_at}) != 0) {
    std::printf("git_bench: the OpenSSH control connection did not start\n");
    return 1;
  }
  auto by_hand = [&](const std::string& command) {
    return std::vector<std::string>{"ssh", "-F", cfg.string(), "-p", port, "-o", "ControlMaster=no", user_at, command};
  };

  const std::string url = "https://git.bench.test/kv/big.git";
  fs::path out = home.path / "out";
  std::string ours_dest = (out / "ours").string(), theirs_dest = (out / "theirs").string();
  // The command line git_clone sends.
  std::string theirs_clone = format("mkdir -p {} && GIT_TERMINAL_PROMPT=0 git clone -- {} {}",
                                    shell_quote(out.string()), shell_quote(url), shell_quote(theirs_dest));
  auto clean = [&] {
    std::error_code ec;
    fs::remove_all(ours_dest, ec);
    fs::remove_all(theirs_dest, ec);
  };

  int status = 0;
  {
    // Warm both paths (page cache, the channels) before measuring.
    std::string commit = rt.block_on(clone_once(*session, url, ours_dest));
    te::run(by_hand(theirs_clone));
    clean();
    const int runs = 5;
    std::vector<double> ours, theirs;
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      rt.block_on(clone_once(*session, url, ours_dest));
      ours.push_back(ms_since(t0));
      t0 = Clock::now();
      if (te::run(by_hand(theirs_clone)) != 0) status = 1;
      theirs.push_back(ms_since(t0));
      if (i + 1 < runs) clean();
    }
    double a = median(ours), b = median(theirs);
    std::printf("git_clone, 5,000 files, 200 commits: kavrin %.1f ms (head %.8s), git clone over ssh by hand %.1f ms, "
                "ratio %.2f (bar 1.10), load %s\n",
                a, commit.c_str(), b, a / b, kavrin::bench::loadavg().c_str());
  }
  {
    std::string script = git::inspect_script(ours_dest);
    auto theirs_inspect = by_hand(script);
    rt.block_on(inspect_once(*session, ours_dest));
    std::string text;
    te::run(theirs_inspect, &text);
    const int runs = 11;
    std::vector<double> ours, theirs;
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      rt.block_on(inspect_once(*session, ours_dest));
      ours.push_back(ms_since(t0));
      t0 = Clock::now();
      te::run(theirs_inspect);
      theirs.push_back(ms_since(t0));
    }
    double a = median(ours), b = median(theirs);
    std::printf("git_inspect of that copy: kavrin %.1f ms, its script over ssh by hand %.1f ms (%zu bytes), ratio %.2f "
                "(bar 1.20), load %s\n",
                a, b, text.size(), a / b, kavrin::bench::loadavg().c_str());
  }

  if (had_config) {
    te::spit(gitconfig, old_config, 0644);
    ::chown(gitconfig.c_str(), pw->pw_uid, pw->pw_gid);
  } else {
    fs::remove(gitconfig);
  }
  te::run({"ssh", "-F", cfg.string(), "-p", port, "-O", "exit", user_at});
  rt.block_on(session->close());
  rt.block_on(exit_cleanup(state));
  return status;
}
