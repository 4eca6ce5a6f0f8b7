// Deploys of a 10,000-file tree on a loopback sshd, against OpenSSH's tools over a ControlMaster
// connection in the same run:
//   files_compare of two identical trees   vs  rsync -a -n --checksum --delete over ssh (bar 1.5 ×,
//                                              the reference's connection time subtracted)
//   first deploy, fast path (rsync)        vs  rsync -a into an empty folder (bar 1.3 ×)
//   first deploy, SFTP path                vs  sftp -b with put -r (bar 1.0 ×)
//   a release deploy changing one file     bar 5 s
//   the same with a post-deploy hook       bar 5 s (the release is a copy then; the cost is printed)
// Medians of three, the load average beside them. Arguments pick parts: compare, fast, sftp, release
// (all of them without any); `phases` prints when each run changed its status.
#include <sys/stat.h>

#include <cstdio>
#include <set>
#include <thread>

#include "../testenv/ssh_env.hpp"
#include "app/setup.hpp"
#include "base/event_hub.hpp"
#include "commands/state.hpp"
#include "deploy/compare.hpp"
#include "deploy/runs.hpp"
#include "ssh/connect.hpp"
#include "util/format.hpp"
#include "clients.hpp"
#include "timing.hpp"

using namespace kavrin;
namespace te = kavrin::testenv;
namespace fs = std::filesystem;
using kavrin::bench::Clock;
using kavrin::bench::median;
using kavrin::bench::ms_since;

namespace {

Task<size_t> compare_once(std::shared_ptr<SshSession> s, std::string local, std::string remote) {
  deploy::DeployRequest r;
  r.local_path = local;
  r.remote_path = remote;
  r.list_removed = true;
  auto control = JobControl::create();
  auto out = co_await deploy::scan_and_diff(s, r, remote, control);
  co_return out.unchanged;
}

// With `phases` set, each change of the run's status is printed with the time it was seen.
bool phases = false;

deploy::DeployRun deploy_once(const std::shared_ptr<AppState>& state, const std::shared_ptr<SshSession>& s,
                              deploy::DeployRequest r, deploy::DeployOptions o = {}) {
  auto t0 = Clock::now();
  auto started = deploy::start_deploy(state->deploys, s, std::move(r), std::move(o));
  std::string seen;
  for (;;) {
    for (auto& run : deploy::list_runs(*state->deploys)) {
      if (run.id != started.id) continue;
      // The archive's step, not each file of the SFTP path.
      std::string path = run.current_path.value_or("");
      std::string now = std::string(deploy::status_text(run.status)) + (path.rfind("bundle", 0) == 0 ? " " + path : "");
      if (phases && now != seen) std::printf("  %7.0f ms  %s\n", ms_since(t0), now.c_str());
      seen = now;
      if (!deploy::is_active(run.status)) return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void own(const fs::path& p) {
  te::run({"chown", "-R", std::string(te::kBashUser) + ":", p.string()});
}

}  // namespace

int main(int argc, char** argv) {
  std::set<std::string> picked(argv + 1, argv + argc);
  phases = picked.erase("phases") > 0;
  auto wanted = [&](const char* part) { return picked.empty() || picked.count(part) > 0; };
  if (::geteuid() != 0) {
    std::printf("deploy_bench: needs root for the test users; skipped\n");
    return 0;
  }
  Runtime rt(4, 8);
  Runtime::install(&rt);
  te::TempDirGuard home;
  ::chmod(home.path.c_str(), 0755);
  auto app = std::make_shared<EventHub>(AppPaths{home.path / "data", home.path / "cache", home.path / "logs"});
  auto state = setup_app(app);

  // 10,000 files of about 1 KiB in 100 folders.
  fs::path tree = home.path / "tree";
  std::string body(1000, 'x');
  for (int d = 0; d < 100; ++d) {
    fs::path dir = tree / format("dir{}", d);
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) te::spit(dir / format("file{}.txt", f), body + std::to_string(d * 100 + f));
  }
  fs::path remote_root = home.path / "remote";
  fs::create_directories(remote_root);
  te::run({"cp", "-a", tree.string(), (remote_root / "same").string()});
  own(remote_root);

  te::Sshd sshd;
  auto key = te::make_key(home.path, "bench_ed25519", "ed25519");
  sshd.authorize(te::kBashUser, key);
  state->known_hosts->upsert(KnownHostRecord{"127.0.0.1", sshd.port(), "ssh-ed25519", sshd.host_fingerprint(), "now"});
  ConnectRequest req = kavrin::bench::key_request(sshd.port(), key.private_text());
  InteractivePrompter p = kavrin::bench::no_prompter;
  auto session = rt.block_on(connect_chain(std::move(req), state->known_hosts, p));

  auto cfg = home.path / "ssh_config";
  auto ctl = home.path / "ctl";
  kavrin::bench::write_ssh_config(cfg, key, "  ControlPath " + ctl.string() + "\n");
  std::string user_at = std::string(te::kBashUser) + "@127.0.0.1";
  std::string port = std::to_string(sshd.port());
  if (te::run({"ssh", "-F", cfg.string(), "-p", port, "-o", "ControlMaster=yes", "-o", "ControlPersist=120", "-fN",
               user_at}) != 0) {
    std::printf("deploy_bench: the OpenSSH control connection did not start\n");
    return 1;
  }
  std::string ssh_e = "ssh -F " + cfg.string() + " -p " + port + " -o ControlMaster=no";
  const int runs = 3;

  // 1. files_compare of identical trees.
  std::vector<double> ours, theirs, connect;
  std::string same = (remote_root / "same").string();
  if (wanted("compare")) {
    rt.block_on(compare_once(session, tree.string(), same));  // warm the page cache and the channels
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      size_t unchanged = rt.block_on(compare_once(session, tree.string(), same));
      ours.push_back(ms_since(t0));
      if (unchanged != 10000) std::printf("deploy_bench: compare found %zu unchanged\n", unchanged);
      t0 = Clock::now();
      te::run({"rsync", "-a", "-n", "--checksum", "--delete", "-e", ssh_e, tree.string() + "/", user_at + ":" + same + "/"});
      theirs.push_back(ms_since(t0));
      t0 = Clock::now();
      te::run({"ssh", "-F", cfg.string(), "-p", port, "-o", "ControlMaster=no", user_at, "true"});
      connect.push_back(ms_since(t0));
    }
    double a = median(ours), b = median(theirs) - median(connect);
    std::printf("files_compare, 10,000 identical files: kavrin %.0f ms, rsync --checksum -n %.0f ms (connection %.0f ms "
                "subtracted), ratio %.2f (bar 1.50), load %s\n",
                a, b, median(connect), a / b, kavrin::bench::loadavg().c_str());
  }

  // 2. and 3. first deploys into empty folders.
  auto fresh = [&](const std::string& name) {
    fs::path d = remote_root / name;
    fs::remove_all(d);
    fs::create_directories(d);
    own(d);
    return d.string();
  };
  for (bool fast : {true, false}) {
    if (!wanted(fast ? "fast" : "sftp")) continue;
    std::vector<double> mine, ref;
    for (int i = 0; i < runs; ++i) {
      deploy::DeployRequest r;
      r.local_path = tree.string();
      r.remote_path = fresh("deploy");
      deploy::DeployOptions o;
      o.upload.no_fast_path = !fast;
      auto t0 = Clock::now();
      auto run = deploy_once(state, session, r, o);
      mine.push_back(ms_since(t0));
      if (run.status != deploy::DeployStatus::Completed || run.files_done != 10000)
        std::printf("deploy_bench: deploy ended %s with %u files: %s\n", std::string(deploy::status_text(run.status)).c_str(),
                    run.files_done, run.error.value_or("").c_str());
      std::string target = fresh("reference");
      t0 = Clock::now();
      if (fast) {
        te::run({"rsync", "-a", "-e", ssh_e, tree.string() + "/", user_at + ":" + target + "/"});
      } else {
        auto batch = home.path / "batch";
        te::spit(batch, "put -r " + tree.string() + " " + target + "/tree\n");
        te::run({"sftp", "-F", cfg.string(), "-P", port, "-o", "ControlMaster=no", "-b", batch.string(), user_at});
      }
      ref.push_back(ms_since(t0));
    }
    double m = median(mine), r = median(ref);
    std::printf("first deploy, 10,000 files, %s: kavrin %.0f ms, %s %.0f ms, ratio %.2f (bar %s), load %s\n",
                fast ? "fast path" : "SFTP path", m, fast ? "rsync -a" : "sftp -b put -r", r, m / r,
                fast ? "1.30" : "1.00", kavrin::bench::loadavg().c_str());
  }

  // 4. a release deploy that changes one file.
  if (wanted("release")) {
    deploy::DeployRequest r;
    r.local_path = tree.string();
    r.remote_path = fresh("site");
    r.releases = true;
    auto first = deploy_once(state, session, r);
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
      te::spit(tree / "dir7" / "file7.txt", "changed " + std::to_string(i));
      auto t0 = Clock::now();
      auto run = deploy_once(state, session, r);
      times.push_back(ms_since(t0));
      if (run.status != deploy::DeployStatus::Completed || run.files_done != 1)
        std::printf("deploy_bench: release deploy ended %s with %u files: %s\n",
                    std::string(deploy::status_text(run.status)).c_str(), run.files_done, run.error.value_or("").c_str());
    }
    std::printf("release deploy changing 1 of 10,000 files: kavrin %.0f ms (bar 5000 ms; first release %s), load %s\n",
                median(times), std::string(deploy::status_text(first.status)).c_str(), kavrin::bench::loadavg().c_str());

    // The same with a post-deploy hook that changes one more file in the new release: the release
    // is then a copy of the live one, not hard links to it, so the hook cannot reach the live files.
    r.post_commands = {"echo hooked >> dir3/file3.txt"};
    std::vector<double> hooked;
    for (int i = 0; i < runs; ++i) {
      te::spit(tree / "dir7" / "file7.txt", "hooked " + std::to_string(i));
      auto t0 = Clock::now();
      auto run = deploy_once(state, session, r);
      hooked.push_back(ms_since(t0));
      if (run.status != deploy::DeployStatus::Completed)
        std::printf("deploy_bench: release deploy with a hook ended %s: %s\n",
                    std::string(deploy::status_text(run.status)).c_str(), run.error.value_or("").c_str());
    }
    std::printf("release deploy changing 1 of 10,000 files, a hook changing 1 more: kavrin %.0f ms (bar 5000 ms; "
                "%.0f ms more than without the hook), load %s\n",
                median(hooked), median(hooked) - median(times), kavrin::bench::loadavg().c_str());
  }

  te::run({"ssh", "-F", cfg.string(), "-p", port, "-O", "exit", user_at});
  rt.block_on(session->close());
  rt.block_on(exit_cleanup(state));
  return 0;
}
