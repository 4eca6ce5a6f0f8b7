// Service recipes on a loopback sshd, each against OpenSSH `ssh` over a ControlMaster connection in
// the same run: the batched probe of the nine built-ins and 20 folder recipes (one exec; bar 1.2 × the
// same script by hand), the catalogue reload with 200 recipe files (bar 100 ms), and a run whose step
// prints 100,000 lines (bar 1.1 × the same command by hand).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <mutex>

#include "../testenv/ssh_env.hpp"
#include "app/setup.hpp"
#include "base/event_hub.hpp"
#include "clients.hpp"
#include "commands/state.hpp"
#include "remote/script.hpp"
#include "services/probe.hpp"
#include "services/recipe_dirs.hpp"
#include "services/recipe_loader.hpp"
#include "services/runs.hpp"
#include "ssh/connect.hpp"
#include "timing.hpp"
#include "util/format.hpp"

using namespace kavrin;
namespace te = kavrin::testenv;
namespace fs = std::filesystem;
using kavrin::bench::Clock;
using kavrin::bench::loadavg;
using kavrin::bench::median;
using kavrin::bench::ms_since;
using kavrin::bench::no_prompter;

namespace {

// The index makes each id distinct, so i = 7 gives bench-7. The detect script looks for sh, which
// the remote shell finds on an ordinary host, so it prints bench-7 and exits 0.
std::string folder_recipe(int i) {
  return format(
      "id: bench-{}\nname: Bench {}\nversion: 1\nsummary: s\ndetect: |\n  if command -v sh >/dev/null 2>&1; then\n"
      "    echo bench-{}\n    exit 0\n  fi\n  exit 1\nhealth: test -d /\ninstall:\n  - name: a\n    run: 'true'\n",
      i, i, i);
}

// The recipe list is loaded inside the call, so our figure carries that cost on every round, while
// the hand run is sent a script built once beforehand.
Task<size_t> probe_once(SshSession& s) {
  auto list = recipes::load_recipe_list();
  auto probes = co_await recipes::probe_all(s, std::move(list));
  co_return probes.size();
}

// A run to its end, as the interface learns it: from the "services://update" event whose record has
// finished.
struct RunEnd {
  // Guards record, which the event listener writes and run_once resets, waits on and reads.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Json> record;
};

// Starts one run and blocks until the listener stores a finished record with that run's id. The
// record has a single slot, so calls sharing an end must follow one another.
double run_once(const std::shared_ptr<ServiceRunRegistry>& reg, const std::shared_ptr<SshSession>& s, RunEnd& end,
                size_t* lines) {
  {
    // Emptied before the start, not after it: a run that finishes before the wait begins leaves
    // its record in the slot, and a later reset would wipe it and leave the wait hanging.
    std::lock_guard lk(end.mu);
    end.record.reset();
  }
  auto t0 = Clock::now();
  auto run = recipes::start_service_run(reg, s, "bench-lines", ServiceAction::Install, std::nullopt);
  std::unique_lock lk(end.mu);
  // The condition is tested before sleeping, so an early finish is not missed. The empty check
  // comes first because the id can only be read from a record that exists.
  end.cv.wait(lk, [&] { return end.record && (*end.record)["id"] == run.id; });
  // The clock stops here, ahead of the status check and the count of log lines.
  double ms = ms_since(t0);
  if ((*end.record)["status"] != "completed") std::printf("run failed: %s\n", end.record->dump().c_str());
  *lines = (*end.record)["log"].size();
  // Released before calling into the registry, so a listener that needs the mutex is not blocked
  // by this thread.
  lk.unlock();
  recipes::clear_finished(*reg);
  return ms;
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::printf("recipes_bench: needs root for the test users; skipped\n");
    return 0;
  }
  Runtime rt(4, 8);
  Runtime::install(&rt);
  // Everything the bench writes itself goes below this folder: app data, recipe files, the key,
  // the ssh configuration and the control socket.
  te::TempDirGuard home;
  ::chmod(home.path.c_str(), 0755);
  auto app = std::make_shared<EventHub>(AppPaths{home.path / "data", home.path / "cache", home.path / "logs"});
  auto state = setup_app(app);
  std::printf("load average before: %s\n", loadavg().c_str());

  // The catalogue with 200 recipe files.
  fs::path big = home.path / "big";
  fs::create_directories(big);
  for (int i = 0; i < 200; ++i) te::spit(big / format("r{}.yaml", i), folder_recipe(i));
  recipes::set_external_dir(big);
  std::vector<double> cat;
  // No round is set aside as a warm-up; the median keeps a slow first load from setting the
  // figure.
  for (int i = 0; i < 21; ++i) {
    auto t0 = Clock::now();
    auto list = recipes::catalogue();
    cat.push_back(ms_since(t0));
    // 200 folder files and the nine built-ins make 209. Another count is printed but does not stop
    // the bench.
    if (list.size() != 209) std::printf("catalogue: %zu records\n", list.size());
  }
  std::printf("services_catalogue, 200 folder files: %.2f ms median (bar 100 ms)\n", median(cat));

  // The probe and run folder: 20 recipes and the line printer.
  fs::path dir = home.path / "recipes";
  fs::create_directories(dir);
  for (int i = 0; i < 20; ++i) te::spit(dir / format("r{}.yaml", i), folder_recipe(i));
  // Counts from 0 to 99999, which is 100,000 lines. The text has no single quote, so it can stand
  // unescaped inside the single-quoted YAML value below.
  const std::string printer = "i=0; while [ $i -lt 100000 ]; do echo \"line $i of the step output\"; i=$((i+1)); done";
  fs::path lines_file = dir / "lines.yaml";
  // Only composed here. The file is written after the probe has been timed, which keeps the probe
  // at 29 recipes: 20 from the folder and nine built-in.
  std::string lines_text = std::string("id: bench-lines\nname: Lines\nversion: 1\nsummary: s\ndetect: exit 1\ninstall:\n") +
                           "  - name: Print\n    run: '" + printer + "'\n";
  recipes::set_external_dir(dir);

  te::Sshd sshd;
  auto key = te::make_key(home.path, "bench_ed25519", "ed25519");
  sshd.authorize(te::kBashUser, key);
  // Recorded before connecting, under the port this server listens on, so the host key is already
  // known when the session is opened.
  state->known_hosts->upsert(KnownHostRecord{"127.0.0.1", sshd.port(), "ssh-ed25519", sshd.host_fingerprint(), "now"});
  ConnectRequest req = kavrin::bench::key_request(sshd.port(), key.private_text());
  InteractivePrompter p = no_prompter;
  auto session = rt.block_on(connect_chain(std::move(req), state->known_hosts, p));

  auto cfg = home.path / "ssh_config";
  auto ctl = home.path / "ctl";
  kavrin::bench::write_ssh_config(cfg, key, "  ControlPath " + ctl.string() + "\n");
  std::string user_at = std::string(te::kBashUser) + "@127.0.0.1";
  std::string port = std::to_string(sshd.port());
  // With -f and -N, ssh goes to the background once it has authenticated and runs no command, so a
  // zero exit means the shared connection is ready for the hand runs.
  if (te::run({"ssh", "-F", cfg.string(), "-p", port, "-o", "ControlMaster=yes", "-o", "ControlPersist=60", "-fN",
               user_at}) != 0) {
    std::printf("recipes_bench: the OpenSSH control connection did not start\n");
    return 1;
  }
  // ControlMaster=no lets ssh use the socket named by ControlPath without becoming a master
  // itself.
  auto by_hand = [&](const std::string& command) {
    return std::vector<std::string>{"ssh", "-F", cfg.string(), "-p", port, "-o", "ControlMaster=no", user_at, command};
  };

  // The probe: the same batched script by hand, on standard input as the core sends it.
  auto list = recipes::load_recipe_list();
  auto script = recipes::build_probe_script(list, remote::new_nonce());
  const std::string reader(recipes::kProbeReader);
  // An untimed run on each side comes first, so neither pays first-use costs in the samples; this
  // one also supplies the recipe count for the report.
  size_t probed = rt.block_on(probe_once(*session));
  std::string discard;
  te::run(by_hand(reader), &discard, script);
  std::vector<double> ours, theirs;
  for (int i = 0; i < 11; ++i) {
    // The two sides take turns within each round, so a drift in machine load falls on both.
    auto t0 = Clock::now();
    rt.block_on(probe_once(*session));
    ours.push_back(ms_since(t0));
    t0 = Clock::now();
    te::run(by_hand(reader), &discard, script);
    theirs.push_back(ms_since(t0));
  }
  double a = median(ours), b = median(theirs);
  std::printf("services_probe, %zu recipes in one exec: kavrin %.1f ms, ssh by hand %.1f ms, ratio %.2f (bar 1.20)\n",
              probed, a, b, a / b);

  // The step printing 100,000 lines: the whole run (start to finished record) against the command by hand.
  te::spit(lines_file, lines_text);
  // The listener below holds a reference to this object, so it is declared in main's own scope and
  // outlives every run.
  RunEnd end;
  app->listen("services://update", [&end](const Json& r) {
    // Any status other than these two counts as the end, so a failed run also wakes run_once,
    // which prints its record instead of waiting on.
    if (r["status"] == "preparing" || r["status"] == "running") return;
    std::lock_guard lk(end.mu);
    end.record = r;
    end.cv.notify_all();
  });
  // The hand command carries the step prefix too, so both sides run the same shell text.
  std::string step = std::string(recipes::kStepPrefix) + printer;
  size_t kept = 0;
  // Warms our side, and the next line warms the hand side. Each call overwrites kept, so the
  // report shows the last run's log size.
  run_once(state->services, session, end, &kept);
  te::run(by_hand(step));
  // The vectors still hold the probe's samples, which would otherwise enter these medians.
  ours.clear();
  theirs.clear();
  for (int i = 0; i < 7; ++i) {
    ours.push_back(run_once(state->services, session, end, &kept));
    auto t0 = Clock::now();
    te::run(by_hand(step));
    theirs.push_back(ms_since(t0));
  }
  a = median(ours);
  b = median(theirs);
  std::printf("service run, one step of 100,000 lines (log keeps %zu): kavrin %.1f ms, ssh by hand %.1f ms, ratio %.2f "
              "(bar 1.10)\n",
              kept, a, b, a / b);
  std::printf("load average at the end: %s\n", loadavg().c_str());

  // Ends the background master now; left alone it would linger for up to 60 idle seconds.
  te::run({"ssh", "-F", cfg.string(), "-p", port, "-O", "exit", user_at});
  // The session is closed before the application state is cleaned up, and both steps need the
  // runtime still running.
  rt.block_on(session->close());
  rt.block_on(exit_cleanup(state));
  return 0;
}
