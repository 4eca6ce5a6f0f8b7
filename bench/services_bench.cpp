// The host-service listings against the same command run over ssh by hand, in the same run: the
// process list (150 rows of ps) and the systemd listing of 1,000 units (the harness's fake
// systemctl answers both tables). Both sides use a live connection: ours the session, OpenSSH's a
// ControlMaster connection that each `ssh -S` run multiplexes one exec onto. Ours includes parsing.
// Bar: each within 1.2 × the ssh run.
#include <chrono>
#include <cstdio>

#include "../testenv/fakes.hpp"
#include "app/setup.hpp"
#include "base/event_hub.hpp"
#include "commands/state.hpp"
#include "services/process.hpp"
#include "services/systemd.hpp"
#include "ssh/connect.hpp"
#include "util/format.hpp"
#include "clients.hpp"
#include "timing.hpp"

using namespace kavrin;
namespace te = kavrin::testenv;
using kavrin::bench::Clock;
using kavrin::bench::median;
using kavrin::bench::ms_since;
using kavrin::bench::no_prompter;

namespace {

// The limit of 150 and the cpu sort match the arguments given to list_command for the hand run, so
// both sides ask for the same listing.
Task<size_t> processes_once(SshSession& s) {
  std::optional<std::string> sort = "cpu";
  auto rows = co_await process::list(s, 150, std::move(sort));
  co_return rows.size();
}

// Asks for the system scope, the one the fake systemctl is given units for.
Task<size_t> units_once(SshSession& s) {
  auto units = co_await systemd::list_units(s, std::nullopt, systemd::Scope::System);
  co_return units.size();
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::printf("services_bench: needs root for the test users and the fake tools; skipped\n");
    return 0;
  }
  Runtime rt(4, 8);
  Runtime::install(&rt);
  te::TempDirGuard home;
  ::chmod(home.path.c_str(), 0755);
  auto app = std::make_shared<EventHub>(AppPaths{home.path / "data", home.path / "cache", home.path / "logs"});
  auto state = setup_app(app);

  // Created before the server, because the server's options take their extra configuration lines
  // from it.
  te::FakeTools fakes;
  nlohmann::json units = nlohmann::json::array();
  // The remainders mix the states. Unit 3 is inactive, dead and enabled; unit 4 is active, running
  // and disabled. Over 1,000 units that gives 334 inactive and 500 disabled, so parsing meets
  // varied rows.
  for (int i = 0; i < 1000; ++i)
    units.push_back({{"name", format("unit-{}.service", i)},
                     {"active", i % 3 ? "active" : "inactive"},
                     {"sub", i % 3 ? "running" : "dead"},
                     {"description", format("Bench unit number {} of the fleet", i)},
                     {"fileState", i % 2 ? "enabled" : "disabled"}});
  fakes.scenario("systemctl", {{"units", {{"system", units}}}});

  te::SshdOptions o;
  // Must be set before the server is constructed from these options.
  o.extra = fakes.sshd_lines();
  te::Sshd sshd(o);
  auto key = te::make_key(home.path, "bench_ed25519", "ed25519");
  sshd.authorize(te::kBashUser, key);
  state->known_hosts->upsert(KnownHostRecord{"127.0.0.1", sshd.port(), "ssh-ed25519", sshd.host_fingerprint(), "now"});
  ConnectRequest req = kavrin::bench::key_request(sshd.port(), key.private_text());
  InteractivePrompter p = no_prompter;
  auto session = rt.block_on(connect_chain(std::move(req), state->known_hosts, p));

  // At least 150 processes to list.
  std::vector<pid_t> sleepers;
  // These make sure the 150-row limit is reached even on a quiet machine. They sleep for 600
  // seconds, so they add rows while using almost no CPU.
  for (int i = 0; i < 150; ++i) sleepers.push_back(te::spawn_quiet({"sleep", "600"}));

  auto cfg = home.path / "ssh_config";
  auto ctl = home.path / "ctl";
  kavrin::bench::write_ssh_config(cfg, key, "  ControlPath " + ctl.string() + "\n");
  std::string user_at = std::string(te::kBashUser) + "@127.0.0.1";
  std::string port = std::to_string(sshd.port());
  // The master authenticates before going to the background, so its connection time stays out of
  // the hand runs, which only open a channel on it.
  if (te::run({"ssh", "-F", cfg.string(), "-p", port, "-o", "ControlMaster=yes", "-o", "ControlPersist=60", "-fN",
               user_at}) != 0) {
    std::printf("services_bench: the OpenSSH control connection did not start\n");
    return 1;
  }
  auto by_hand = [&](const std::string& command) {
    return std::vector<std::string>{"ssh", "-F", cfg.string(), "-p", port, "-o", "ControlMaster=no", user_at, command};
  };

  // Pairs our call, which returns its record count, with the complete argument list of the
  // equivalent ssh command.
  struct Case {
    const char* label;
    std::function<size_t()> ours;
    std::vector<std::string> theirs;
  };
  // The hand commands are built here once, so composing them is not timed. The lambdas refer to
  // the runtime and the session, which must outlive the loop below.
  std::vector<Case> cases = {
      {"process_list, 150 rows", [&] { return rt.block_on(processes_once(*session)); },
       by_hand(process::list_command(150, std::string("cpu")))},
      {"systemd_list, 1,000 units", [&] { return rt.block_on(units_once(*session)); },
       by_hand(systemd::listing_command(false))},
  };
  int status = 0;
  for (auto& c : cases) {
    // The count from this untimed call goes into the report, as does the byte count of the first
    // hand run, letting a reader see that both sides returned data.
    size_t rows = c.ours();  // warm both paths
    std::string out;
    te::run(c.theirs, &out);
    const int runs = 15;
    std::vector<double> ours, theirs;
    for (int i = 0; i < runs; ++i) {
      // Each sample of ours covers the whole call, from sending the command to having the parsed
      // rows, and the hand run follows at once under much the same load.
      auto t0 = Clock::now();
      c.ours();
      ours.push_back(ms_since(t0));
      t0 = Clock::now();
      te::run(c.theirs);
      theirs.push_back(ms_since(t0));
    }
    double a = median(ours), b = median(theirs);
    // A ratio below 1 means ours was faster; 24 ms against 20 ms would sit exactly at 1.20.
    std::printf("%s: kavrin %.1f ms (%zu records), ssh by hand %.1f ms (%zu bytes), ratio %.2f (bar 1.20)\n", c.label,
                a, rows, b, out.size(), a / b);
  }

  // Stopped only after the last case, since the process listing counts on them for its rows.
  for (pid_t pid : sleepers) te::stop_child(pid);
  // The master is told to exit through its control socket, so it does not stay behind for the
  // persist time.
  te::run({"ssh", "-F", cfg.string(), "-p", port, "-O", "exit", user_at});
  // Closing the session comes before the cleanup of the state it was opened with.
  rt.block_on(session->close());
  rt.block_on(exit_cleanup(state));
  return status;
}
