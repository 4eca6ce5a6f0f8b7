// The metrics sampler's costs, each beside its reference in the same run, on a loopback sshd with the
// test fakes (docker, nvidia-smi, df) on the user's PATH:
//   server CPU of one tick (the cutime + cstime the connection's sshd process gains)
//                                   vs  a tick that runs only `cat /proc/stat` on the same session
//                                   bar: at most 5 ×; and at 2 s under 1.5 % of one core
//   metrics_history for 168 hours over 302,400 rows of one profile (beside other profiles' rows)
//                                   vs  the sqlite3 tool reading that window's rows by the same index
//                                   bar: within 100 ms and 2 ×
//   the prune of the oldest day of 31 days × 20 profiles at one row per 30 s
//                                   vs  the sqlite3 tool running the same DELETE on a copy; bar: 1 s
//   parse_sample of the script's real output; bar: 0.2 ms a sample
//   a terminal keystroke's echo with ten sessions sampling at 2 s
//                                   vs  the same echo with no sampler; bar: at most 5 ms more (median)
// Every figure goes out with the load average.
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "../testenv/fakes.hpp"
#include "app/setup.hpp"
#include "base/event_hub.hpp"
#include "command_call.hpp"
#include "commands/state.hpp"
#include "metrics/sample.hpp"
#include "metrics/sampler.hpp"
#include "metrics/store.hpp"
#include "remote/sudo.hpp"
#include "util/base64.hpp"
#include "util/format.hpp"
#include "util/time.hpp"
#include "clients.hpp"
#include "timing.hpp"

using namespace kavrin;
namespace te = kavrin::testenv;
using kavrin::bench::call;
using kavrin::bench::Clock;
using kavrin::bench::loadavg;
using kavrin::bench::median;
using kavrin::bench::ms_since;

namespace {

// Keeps the short tail of terminal output (for echoes) and counts samples.
class Sink final : public EventSink {
 public:
  void deliver(const std::string& event, const Json& p) override {
    std::lock_guard lk(mu_);
    if (event == "terminal://data") {
      tail_ += base64_decode(p["data"].get<std::string>()).value_or("");
      if (tail_.size() > 256) tail_.erase(0, tail_.size() - 256);
    } else if (event == "metrics://update") {
      ++samples_;
    }
    cv_.notify_all();
  }
  bool wait_tail(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return tail_.find(text) != std::string::npos; });
  }
  void clear_tail() {
    std::lock_guard lk(mu_);
    tail_.clear();
  }
  size_t samples() {
    std::lock_guard lk(mu_);
    return samples_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string tail_;
  size_t samples_ = 0;
};

std::string proc_stat(pid_t pid) { return te::slurp("/proc/" + std::to_string(pid) + "/stat"); }

// The fields of /proc/<pid>/stat after the command name: [0] is the state, [1] the parent.
std::vector<std::string> stat_fields(pid_t pid) {
  std::string s = proc_stat(pid);
  auto rp = s.rfind(')');
  std::vector<std::string> out;
  if (rp == std::string::npos) return out;
  std::istringstream in(s.substr(rp + 2));
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

// The unprivileged sshd process of our one session on the server `root` (its exec shells are its
// children, reaped by it, so their CPU shows in its cutime and cstime).
pid_t session_process(pid_t root, const std::string& user) {
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    std::string cmd = te::slurp(e.path() / "cmdline");
    if (cmd.rfind("sshd: " + user + "@notty", 0) != 0) continue;
    for (pid_t p = pid; p > 1;) {
      auto f = stat_fields(p);
      if (f.size() < 2) break;
      p = std::stoi(f[1]);
      if (p == root) return pid;
    }
  }
  return -1;
}

// cutime + cstime, in seconds.
double children_cpu(pid_t pid) {
  auto f = stat_fields(pid);
  if (f.size() < 15) return 0;
  return (std::stod(f[13]) + std::stod(f[14])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU time in ms of this process (every thread), and of its reaped children (the sqlite3 runs): under a
// loaded machine the wall time is mostly waiting for a core, the CPU time is the work.
double own_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}
double children_cpu_ms() {
  rusage r{};
  ::getrusage(RUSAGE_CHILDREN, &r);
  auto ms = [](const timeval& v) { return static_cast<double>(v.tv_sec) * 1e3 + static_cast<double>(v.tv_usec) / 1e3; };
  return ms(r.ru_utime) + ms(r.ru_stime);
}

void exec_or_throw(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string m = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(m);
  }
}

// Rows of `profiles` profiles, one every `step` back from `newest` over `span`, in one transaction.
void fill(MetricsDb& db, const std::vector<std::string>& profiles, timefmt::Clock::time_point newest,
          std::chrono::seconds span, std::chrono::seconds step) {
  db.with([&](sqlite3* h) {
    exec_or_throw(h, "BEGIN");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h,
                       "INSERT INTO samples (session_id, profile_id, ts, cpu, mem_used, mem_total, disk_used, "
                       "disk_total, rx_bps, tx_bps, load1, docker_running) VALUES (?1, ?1, ?2, 12.5, 1000, 4000, 10, "
                       "100, 5, 6, 0.5, 2)",
                       -1, &st, nullptr);
    // In time order across the profiles, as samplers write them (and the ts index grows at its end).
    for (auto t = newest - span; t <= newest; t += step) {
      std::string ts = timefmt::rfc3339(t);
      for (auto& p : profiles) {
        sqlite3_bind_text(st, 1, p.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, ts.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_reset(st);
      }
    }
    sqlite3_finalize(st);
    exec_or_throw(h, "COMMIT");
  });
}

Task<ExecOutput> run_script(std::shared_ptr<SshSession> s, std::string script, bool privileged) {
  std::function<void(std::string)> no_sink;  // gcc12-coro: a named argument
  if (privileged) co_return co_await sudo_script(*s, std::move(script), nullptr, std::move(no_sink));
  co_return co_await s->exec(std::move(script));
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::printf("metrics_bench: needs root for the test users and the fake tools; skipped\n");
    return 0;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it is measured
  Runtime rt;
  Runtime::install(&rt);
  te::TempDirGuard home;
  ::chmod(home.path.c_str(), 0755);
  ::setenv("HOME", home.path.c_str(), 1);
  auto app = std::make_shared<EventHub>(AppPaths{home.path / "data", home.path / "cache", home.path / "logs"});
  auto sink = std::make_shared<Sink>();
  app->set_sink(sink);
  auto state = setup_app(app);

  te::FakeTools fakes;
  fakes.remember_answers();
  fakes.scenario("docker", {{"group", Json::array()},
                            {"rules", Json::array({{{"match", "^info --format"}, {"uid", 0}, {"stdout", "3 5 12\n"}}})}});
  fakes.scenario("nvidia-smi", {{"gpus", Json::array({{{"name", "NVIDIA A10"},
                                                      {"utilization", 37},
                                                      {"memoryUsed", 1024},
                                                      {"memoryTotal", 15360},
                                                      {"temperature", 48}}})}});
  te::SshdOptions o;
  o.extra = fakes.sshd_lines();
  o.max_sessions = 30;
  te::Sshd sshd(o);
  auto key = te::make_key(home.path, "bench_ed25519", "ed25519");
  sshd.authorize(te::kBashUser, key);
  state->known_hosts->upsert(KnownHostRecord{"127.0.0.1", sshd.port(), "ssh-ed25519", sshd.host_fingerprint(), "now"});
  Json request = {{"host", "127.0.0.1"},
                  {"port", sshd.port()},
                  {"username", te::kBashUser},
                  {"profileId", "p-bench"},
                  {"credentials", {{"type", "privateKey"}, {"privateKey", key.private_text()}}}};

  std::printf("load average at the start: %s\n", loadavg().c_str());

  // ---- server CPU of a tick ----
  std::string sid = call(state, "ssh_connect", {{"request", request}})["id"];
  auto session = rt.block_on(lookup_session(*state, sid));
  pid_t server_side = session_process(sshd.pid(), te::kBashUser);
  if (server_side < 0) {
    std::printf("metrics_bench: the session's sshd process was not found\n");
    return 1;
  }
  rt.block_on(ensure_sudo(*session, std::string(te::kBashPassword)));
  std::string script(metrics::kSamplingScript);
  auto output = rt.block_on(run_script(session, script, false)).stdout_text;  // warm
  const int ticks = 30;
  auto cpu_of = [&](const std::string& text, bool privileged, int n) {
    double c0 = children_cpu(server_side);
    for (int i = 0; i < n; ++i) rt.block_on(run_script(session, text, privileged));
    return (children_cpu(server_side) - c0) / n;
  };
  // Ticks and references take turns, so a change of the machine's load meets both alike.
  // The plain tick of a login whose sudo wants a password (this one's): the script as it was, with
  // its `sudo -n docker info` tried on every tick, against today's with sudo stubbed in the shell.
  const std::string stubbed = metrics::plain_tick_script(false);
  double tick = 0, reference = 0, stub_tick = 0;
  for (int i = 0; i < ticks; ++i) {
    tick += cpu_of(script, false, 1) / ticks;
    stub_tick += cpu_of(stubbed, false, 1) / ticks;
    reference += cpu_of("cat /proc/stat", false, 1) / ticks;
  }
  std::printf("plain tick, password sudo, none remembered (%d ticks): sudo tried each tick %.1f ms, sudo stubbed "
              "%.1f ms of server CPU; ratio %.2f\n",
              ticks, tick * 1000, stub_tick * 1000, stub_tick / tick);
  double privileged = cpu_of(script, true, 5);
  // At the default interval one tick a minute is the sudo tick.
  double per_tick = (29 * tick + privileged) / 30;
  std::printf("server CPU a tick (%d ticks; sshd cutime+cstime): script %.1f ms, sudo tick %.1f ms, `cat /proc/stat` "
              "%.1f ms; ratio %.2f (bar 5.00); at 2 s with one sudo tick a minute %.2f %% of a core (bar 1.50)\n",
              ticks, tick * 1000, privileged * 1000, reference * 1000, tick / reference, per_tick / 2.0 * 100);
  std::printf("load average: %s\n", loadavg().c_str());

  // ---- where a tick's server CPU goes ----
  {
    // Each line of the script alone (after its `export`), and the Docker line's two halves, less an
    // exec that runs only the shell's builtin `true`; the rounds take turns as above.
    std::vector<std::string> parts;
    std::istringstream lines(script);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("echo '@@", 0) == 0 && line != "echo '@@end'") parts.push_back(line);
    const std::string fmt = "--format \"{{.ContainersRunning}} {{.Containers}} {{.Images}}\" 2>/dev/null";
    parts.push_back("(docker info " + fmt + ")");
    parts.push_back("sudo -n docker info " + fmt);
    const int rounds = 10;
    double base = 0;
    std::vector<double> cost(parts.size());
    for (int r = 0; r < rounds; ++r) {
      base += cpu_of("true", false, 1) / rounds;
      for (size_t i = 0; i < parts.size(); ++i) cost[i] += cpu_of("export LC_ALL=C\n" + parts[i], false, 1) / rounds;
    }
    size_t procs = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc"))
      procs += e.path().filename().string().find_first_not_of("0123456789") == std::string::npos;
    std::printf("where a tick's server CPU goes (%d rounds, %zu processes on the host): an exec of `true` %.1f ms, "
                "then each part's own\n", rounds, procs, base * 1000);
    for (size_t i = 0; i < parts.size(); ++i)
      std::printf("  %6.1f ms  %.70s\n", (cost[i] - base) * 1000, parts[i].c_str());
    std::printf("load average: %s\n", loadavg().c_str());
  }

  // ---- parse_sample ----
  {
    metrics::SampleBaseline b;
    std::vector<double> per;
    const int n = 2000;
    for (int run = 0; run < 7; ++run) {
      auto t0 = Clock::now();
      auto now = std::chrono::steady_clock::now();
      size_t disks = 0;
      for (int i = 0; i < n; ++i) disks += metrics::parse_sample(output, b, now + std::chrono::seconds(i)).disks.size();
      per.push_back(ms_since(t0) / n);
      if (disks == 0) std::printf("  (no disks in the output)\n");
    }
    std::printf("parse_sample of the real output (%zu bytes): %.4f ms a sample, ratio to the bar %.3f (bar 0.2 ms)\n",
                output.size(), median(per), median(per) / 0.2);
  }

  // ---- metrics_history over 302,400 rows ----
  auto db_path = home.path / "data" / "metrics.db";
  auto& db = *state->metrics_db;
  auto now = timefmt::Clock::now();
  std::vector<std::string> others;
  for (int i = 0; i < 5; ++i) others.push_back(format("p-other-{}", i));
  fill(db, {"p-bench"}, now, std::chrono::hours(168), std::chrono::seconds(2));  // 302,401 rows
  fill(db, others, now, std::chrono::hours(168), std::chrono::seconds(30));
  // A week of samplers' small writes is checkpointed as it goes; one fill leaves all of it in the WAL.
  db.with([](sqlite3* h) { exec_or_throw(h, "PRAGMA wal_checkpoint(TRUNCATE)"); });
  {
    std::string since = timefmt::rfc3339(now - std::chrono::hours(168));
    std::string sql = "SELECT ts, cpu, mem_used, mem_total, disk_used, disk_total, rx_bps, tx_bps, load1, "
                      "docker_running FROM samples INDEXED BY idx_samples_profile_ts WHERE profile_id = 'p-bench' AND "
                      "ts >= '" + since + "' ORDER BY ts ASC";
    std::vector<double> ours, theirs, ours_cpu, theirs_cpu;
    size_t rows = 0;
    std::string out;
    te::run({"sqlite3", db_path.string(), sql}, &out);  // warm both
    call(state, "metrics_history", {{"sessionId", sid}, {"hours", 168u}});
    for (int i = 0; i < 9; ++i) {
      auto t0 = Clock::now();
      double c0 = own_cpu_ms();
      rows = call(state, "metrics_history", {{"sessionId", sid}, {"hours", 168u}}).size();
      ours_cpu.push_back(own_cpu_ms() - c0);
      ours.push_back(ms_since(t0));
      t0 = Clock::now();
      c0 = children_cpu_ms();
      te::run({"sqlite3", db_path.string(), sql}, &out);
      theirs_cpu.push_back(children_cpu_ms() - c0);
      theirs.push_back(ms_since(t0));
    }
    // The read alone, on this thread: what the command's CPU figure holds beside the other threads.
    std::vector<double> read_cpu;
    for (int i = 0; i < 9; ++i) {
      timespec a{}, b{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
      query_history(db, {HistoryKey::Column::Profile, "p-bench"}, since, 720);
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
      read_cpu.push_back(static_cast<double>(b.tv_sec - a.tv_sec) * 1e3 + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e6);
    }
    std::printf("query_history alone: %.1f ms CPU\n", median(read_cpu));
    size_t lines = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
    std::printf("metrics_history 168 h over %zu rows of the profile (+%zu of others): kavrin %.1f ms (%zu points), "
                "sqlite3 reading the window %.1f ms; ratio %.2f (bars 100 ms and 2.00); CPU kavrin %.1f ms, sqlite3 "
                "%.1f ms\n",
                lines, others.size() * 20161, median(ours), rows, median(theirs), median(ours) / median(theirs),
                median(ours_cpu), median(theirs_cpu));
    std::printf("load average: %s\n", loadavg().c_str());
  }

  // ---- the prune of one day over 31 days of 20 profiles ----
  {
    auto prune_path = home.path / "prune" / "metrics.db";
    auto pdb = open_metrics_db(prune_path.string());
    std::vector<std::string> profiles;
    for (int i = 0; i < 20; ++i) profiles.push_back(format("profile-{}", i));
    fill(*pdb, profiles, now, std::chrono::hours(24 * 31), std::chrono::seconds(30));
    pdb->with([](sqlite3* h) { exec_or_throw(h, "PRAGMA wal_checkpoint(TRUNCATE)"); });
    auto copy = home.path / "prune" / "copy.db";
    std::filesystem::copy_file(prune_path, copy);
    std::string cutoff = timefmt::rfc3339(now - std::chrono::seconds(2592000));
    auto t0 = Clock::now();
    double c0 = own_cpu_ms();
    prune_samples(*pdb, now);
    double ours_cpu = own_cpu_ms() - c0;
    double ours = ms_since(t0);
    t0 = Clock::now();
    c0 = children_cpu_ms();
    // With the pragmas open_metrics_db sets, so both do the same work.
    te::run({"sqlite3", copy.string(),
             "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; DELETE FROM samples WHERE ts < '" + cutoff + "';"});
    double theirs_cpu = children_cpu_ms() - c0;
    double theirs = ms_since(t0);
    std::printf("prune of the oldest day (20 profiles × 31 days, %d rows deleted): kavrin %.1f ms, sqlite3 the same "
                "DELETE %.1f ms; ratio %.2f (bar 1000 ms); CPU kavrin %.1f ms, sqlite3 %.1f ms\n",
                20 * 2880, ours, theirs, ours / theirs, ours_cpu, theirs_cpu);
    std::printf("load average: %s\n", loadavg().c_str());
  }

  // ---- keystroke echo with ten samplers ----
  {
    std::string tid = call(state, "terminal_open", {{"sessionId", sid}, {"options", {{"cols", 120u}, {"rows", 40u}}}});
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    auto echoes = [&](int keys) {
      std::vector<double> lat;
      for (int i = 0; i < keys; ++i) {
        std::string in = i % 2 == 0 ? "k" : "\x7f", echo = i % 2 == 0 ? "k" : "\b";
        sink->clear_tail();
        auto t0 = Clock::now();
        call(state, "terminal_write", {{"sessionId", sid}, {"terminalId", tid}, {"data", base64_encode(in)}});
        if (!sink->wait_tail(echo, std::chrono::milliseconds(5000))) break;
        lat.push_back(ms_since(t0));
        std::this_thread::sleep_for(std::chrono::milliseconds(15));  // typing, not a flood
      }
      return lat;
    };
    auto idle = echoes(300);
    std::vector<std::string> sampled;
    Json plain = request;
    plain.erase("profileId");
    for (int i = 0; i < 10; ++i) {
      std::string id = call(state, "ssh_connect", {{"request", plain}})["id"];
      call(state, "metrics_start", {{"sessionId", id}, {"intervalMs", 2000u}, {"sudoPassword", te::kBashPassword}});
      sampled.push_back(id);
    }
    auto before = sink->samples();
    auto busy = echoes(300);
    auto got = sink->samples() - before;
    std::printf("keystroke echo (300 keys): no sampler median %.2f ms, ten sessions sampling at 2 s median %.2f ms "
                "(%zu samples meanwhile); delay %.2f ms (bar 5 ms), ratio %.2f\n",
                median(idle), median(busy), got, median(busy) - median(idle), median(busy) / median(idle));
    for (auto& id : sampled) call(state, "ssh_disconnect", {{"sessionId", id}});
    std::printf("load average at the end: %s\n", loadavg().c_str());
  }

  call(state, "ssh_disconnect", {{"sessionId", sid}});
  rt.block_on(exit_cleanup(state));
  state.reset();
  rt.stop();
  return 0;
}
