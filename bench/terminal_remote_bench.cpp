// Remote terminals against OpenSSH's client in the same run, on a loopback sshd started here:
//   `cat` of a 256 MiB file through a remote terminal, the output going through the whole command and
//   event path to a discarding event sink      vs  ssh -tt host cat file > /dev/null
//   a keystroke's round trip: terminal_write to the echoed "terminal://data" in an idle login shell
//                                              vs  a byte written to `ssh -tt host` and its echo read
// Both sides run the same work per sample (connect, the pty session, the end), median of three,
// interleaved. The machine's load average is printed with the figures: the machine may be shared.
// Our client's CPU is split by thread (the connection's reactor, the runtime's workers, the rest).
// TERMINAL_BENCH_MIB sets the file's size (256), TERMINAL_BENCH_ONLY=cat runs the cat alone (for a
// profiler: `valgrind --tool=callgrind` counts this process only, not ssh or sshd).
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <random>

#include "../testenv/ssh_env.hpp"
#include "base/event_hub.hpp"
#include "command_call.hpp"
#include "commands/dispatch.hpp"
#include "app/setup.hpp"
#include "commands/state.hpp"
#include "util/base64.hpp"
#include "clients.hpp"
#include "timing.hpp"

using namespace kavrin;
using kavrin::bench::call;
namespace te = kavrin::testenv;
using kavrin::bench::Clock;
using kavrin::bench::median;
using kavrin::bench::ms_since;
using kavrin::bench::loadavg;

namespace {

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * p))];
}

// CPU seconds (user + system) of this process, or of its waited-for children.
double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// CPU seconds (user + system) of each live thread of this process, by thread id, with its name.
struct ThreadCpu {
  std::string name;
  double seconds = 0;
  long switches = 0;  // context switches, voluntary or not
};
std::map<long, ThreadCpu> thread_cpu() {
  std::map<long, ThreadCpu> out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string stat = te::slurp(base + "/stat");
    std::string name = te::slurp(base + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state, then fields 4.. ; utime and stime are fields 14 and 15.
    std::vector<std::string> f;
    size_t at = close + 2;
    while (at < stat.size() && f.size() < 13) {
      size_t sp = stat.find(' ', at);
      f.push_back(stat.substr(at, sp - at));
      at = sp == std::string::npos ? stat.size() : sp + 1;
    }
    if (f.size() < 13) continue;
    long switches = 0;
    std::string status = te::slurp(base + "/status");
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      auto at = status.find(key);
      if (at != std::string::npos) switches += std::atol(status.c_str() + at + std::strlen(key));
    }
    out[std::atol(e->d_name)] = {name, (std::stod(f[11]) + std::stod(f[12])) / tick, switches};
  }
  ::closedir(d);
  return out;
}

// What each thread name spent between two snapshots (threads born in between count from zero):
// CPU seconds and context switches.
std::map<std::string, std::pair<double, long>> cpu_by_name(const std::map<long, ThreadCpu>& before,
                                                           const std::map<long, ThreadCpu>& after) {
  std::map<std::string, std::pair<double, long>> out;
  for (auto& [tid, t] : after) {
    auto b = before.find(tid);
    out[t.name].first += t.seconds - (b == before.end() ? 0.0 : b->second.seconds);
    out[t.name].second += t.switches - (b == before.end() ? 0 : b->second.switches);
  }
  return out;
}

// Throws the output away; counts it, keeps only a short tail (for echoes) and hears the end.
class DiscardingSink final : public EventSink {
 public:
  void deliver(const std::string& event, const Json& p) override {
    std::lock_guard lk(mu_);
    if (event == "terminal://data") {
      const auto& b64 = p["data"].get_ref<const std::string&>();
      size_t n = b64.size() / 4 * 3 - (b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0);
      bytes_ += n;
      ++events_;
      if (n < 64 || watch_all_) tail_ += base64_decode(b64).value_or("");
      if (tail_.size() > 256) tail_.erase(0, tail_.size() - 256);
      last_ = Clock::now();
    } else if (event == "terminal://closed") {
      closed_ = true;
    }
    cv_.notify_all();
  }
  void reset() {
    std::lock_guard lk(mu_);
    bytes_ = 0;
    events_ = 0;
    closed_ = false;
    tail_.clear();
  }
  bool wait_closed(std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return closed_; });
  }
  bool wait_tail(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return tail_.find(text) != std::string::npos; });
  }
  void clear_tail() {
    std::lock_guard lk(mu_);
    tail_.clear();
  }
  // Every event's text goes into the tail, not just short ones (an interrupt's prompt may come in
  // the same event as the flood's last lines).
  void watch_all(bool on) {
    std::lock_guard lk(mu_);
    watch_all_ = on;
  }
  void wait_quiet(std::chrono::milliseconds quiet) {
    for (;;) {
      std::this_thread::sleep_for(quiet / 4);
      std::lock_guard lk(mu_);
      if (Clock::now() - last_ > quiet) return;
    }
  }
  size_t bytes() {
    std::lock_guard lk(mu_);
    return bytes_;
  }
  size_t events() {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t bytes_ = 0, events_ = 0;
  bool closed_ = false, watch_all_ = false;
  std::string tail_;
  Clock::time_point last_ = Clock::now();
};

// 256 MiB of text lines, readable by the test user.
std::string make_big_file(const te::fs::path& dir, size_t size) {
  std::mt19937 rng(7);
  std::string block;
  while (block.size() < 1024 * 1024) {
    size_t len = 20 + rng() % 100;
    for (size_t i = 0; i < len; ++i) block += static_cast<char>('!' + rng() % 94);
    block += '\n';
  }
  auto path = dir / "big.txt";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (size_t written = 0; written < size;) {
    size_t n = std::min(block.size(), size - written);
    [[maybe_unused]] auto w = ::write(fd, block.data(), n);
    written += n;
  }
  ::close(fd);
  ::chmod(path.c_str(), 0644);
  return path.string();
}

// `ssh -tt ...` with its standard input and output on pipes; killed by pid at the end.
struct SshChild {
  pid_t pid = -1;
  int in = -1, out = -1;
  explicit SshChild(const std::vector<std::string>& argv) {
    int a[2], b[2];
    if (::pipe2(a, O_CLOEXEC) != 0 || ::pipe2(b, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid = ::fork();
    if (pid == 0) {
      ::dup2(a[0], 0);
      ::dup2(b[1], 1);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      std::vector<char*> args;
      for (auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(a[0]);
    ::close(b[1]);
    in = a[1];
    out = b[0];
  }
  ~SshChild() {
    ::close(in);
    ::close(out);
    ::kill(pid, SIGTERM);
    int st;
    ::waitpid(pid, &st, 0);
  }
  // Reads until `text` appears in what was read since the call.
  bool read_until(const std::string& text, std::chrono::milliseconds limit) {
    std::string got;
    auto end = Clock::now() + limit;
    char buf[65536];
    while (got.find(text) == std::string::npos) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (left <= 0) return false;
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) return false;
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
      if (got.size() > 2 * text.size() + 65536) got.erase(0, got.size() - text.size());
    }
    return true;
  }
  // Reads at least `bytes` bytes (false on the end or a stall of `limit`).
  bool read_bytes(size_t bytes, std::chrono::milliseconds limit) {
    char buf[65536];
    for (size_t got = 0; got < bytes;) {
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }
  void drain_quiet(std::chrono::milliseconds quiet) {
    char buf[4096];
    pollfd p{out, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(quiet.count())) > 0 && ::read(out, buf, sizeof buf) > 0) {
    }
  }
};

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::printf("terminal_remote_bench: needs root for the test users; skipped\n");
    return 0;
  }
  Runtime rt;
  Runtime::install(&rt);
  te::TempDirGuard home;
  ::chmod(home.path.c_str(), 0755);
  ::setenv("HOME", home.path.c_str(), 1);
  auto app = std::make_shared<EventHub>(AppPaths{home.path / "data", home.path / "cache", home.path / "logs"});
  auto sink = std::make_shared<DiscardingSink>();
  app->set_sink(sink);
  auto state = setup_app(app);

  te::TempDirGuard remote_home;
  ::chmod(remote_home.path.c_str(), 0777);
  te::SshdOptions opts;
  opts.extra = "SetEnv HOME=" + remote_home.path.string() + "\n";
  te::Sshd sshd(opts);
  auto key = te::make_key(home.path, "bench_ed25519", "ed25519");
  sshd.authorize(te::kBashUser, key);
  state->known_hosts->upsert(KnownHostRecord{"127.0.0.1", sshd.port(), "ssh-ed25519", sshd.host_fingerprint(), "now"});
  auto cfg = home.path / "ssh_config";
  kavrin::bench::write_ssh_config(cfg, key);
  std::vector<std::string> ssh_argv = {"ssh", "-F", cfg.string(), "-p", std::to_string(sshd.port()),
                                       std::string(te::kBashUser) + "@127.0.0.1"};
  Json request = {{"host", "127.0.0.1"},
                  {"port", sshd.port()},
                  {"username", te::kBashUser},
                  {"credentials", {{"type", "privateKey"}, {"privateKey", key.private_text()}}}};

  const char* mib_env = std::getenv("TERMINAL_BENCH_MIB");
  const size_t size = (mib_env ? std::stoull(mib_env) : 256u) * 1024 * 1024;
  const bool cat_only = std::getenv("TERMINAL_BENCH_ONLY") && std::string(std::getenv("TERMINAL_BENCH_ONLY")) == "cat";
  std::string file = make_big_file(remote_home.path, size);
  const double mib = static_cast<double>(size) / (1024 * 1024);

  // ---- cat of 256 MiB ----
  std::printf("load average before: %s\n", loadavg().c_str());
  std::vector<double> ours, ours_stream, theirs, ours_cpu, theirs_cpu;
  std::map<std::string, std::vector<double>> ours_threads, ours_switches;
  size_t received = 0, events = 0;
  for (int run = 0; run < 3; ++run) {
    sink->reset();
    double c0 = cpu_seconds(RUSAGE_SELF);
    auto threads0 = thread_cpu();
    auto t0 = Clock::now();
    std::string sid = call(state, "ssh_connect", {{"request", request}})["id"];
    auto t1 = Clock::now();
    Json options = {{"cols", 120u}, {"rows", 40u}, {"startupCommands", {"exec cat " + file}}};
    call(state, "terminal_open", {{"sessionId", sid}, {"options", options}});
    if (!sink->wait_closed(std::chrono::seconds(300))) {
      std::printf("terminal did not end\n");
      return 1;
    }
    ours_stream.push_back(ms_since(t1));
    // Before the disconnect, which ends the connection's reactor thread.
    for (auto& [name, use] : cpu_by_name(threads0, thread_cpu())) {
      ours_threads[name].push_back(use.first);
      ours_switches[name].push_back(static_cast<double>(use.second));
    }
    call(state, "ssh_disconnect", {{"sessionId", sid}});
    ours.push_back(ms_since(t0));
    ours_cpu.push_back(cpu_seconds(RUSAGE_SELF) - c0);
    received = sink->bytes();
    events = sink->events();

    auto argv = ssh_argv;
    argv.insert(argv.begin() + 1, "-tt");
    argv.push_back("cat " + file);
    double c1 = cpu_seconds(RUSAGE_CHILDREN);
    auto t2 = Clock::now();
    if (te::run(argv) != 0) std::printf("  (ssh failed)\n");
    theirs.push_back(ms_since(t2));
    theirs_cpu.push_back(cpu_seconds(RUSAGE_CHILDREN) - c1);
  }
  double a = median(ours), s = median(ours_stream), b = median(theirs);
  std::printf("cat %.0f MiB through a remote terminal: kavrin %.0f ms (%.0f MiB/s; %.0f ms from terminal_open to "
              "\"terminal://closed\", %zu bytes delivered in %zu events), OpenSSH ssh -tt %.0f ms (%.0f MiB/s); rate ratio %.2f "
              "(bar 0.90)\n",
              mib, a, mib / (a / 1000), s, received, events, b, mib / (b / 1000), b / a);
  std::printf("client CPU per run (user + system): kavrin %.2f s, OpenSSH ssh %.2f s; ratio %.2f (bar 2.0)\n",
              median(ours_cpu), median(theirs_cpu), median(ours_cpu) / median(theirs_cpu));
  std::printf("  kavrin by thread (median, up to \"terminal://closed\"):");
  for (auto& [name, secs] : ours_threads)
    if (median(secs) >= 0.005)
      std::printf(" %s %.2f s, %.0f switches;", name.c_str(), median(secs), median(ours_switches[name]));
  std::printf(" %.1f KiB an event\n", events ? static_cast<double>(received) / 1024.0 / static_cast<double>(events) : 0.0);
  std::printf("load average after: %s\n", loadavg().c_str());
  if (cat_only) {
    rt.block_on(exit_cleanup(state));
    state.reset();
    rt.stop();
    return 0;
  }

  // ---- keystroke round trip ----
  const int keys = 400;
  auto keystroke = [](int n) { return (n % 2) == 0 ? std::pair<std::string, std::string>{"k", "k"}
                                                     : std::pair<std::string, std::string>{"\x7f", "\b"}; };
  std::string sid = call(state, "ssh_connect", {{"request", request}})["id"];
  std::string tid = call(state, "terminal_open", {{"sessionId", sid}, {"options", {{"cols", 120u}, {"rows", 40u}}}});
  sink->wait_quiet(std::chrono::milliseconds(500));
  std::vector<double> lat;
  for (int i = 0; i < keys; ++i) {
    auto [key_in, echo] = keystroke(i);
    sink->clear_tail();
    auto t0 = Clock::now();
    call(state, "terminal_write", {{"sessionId", sid}, {"terminalId", tid}, {"data", base64_encode(key_in)}});
    if (!sink->wait_tail(echo, std::chrono::milliseconds(5000))) {
      std::printf("no echo\n");
      return 1;
    }
    lat.push_back(ms_since(t0));
  }
  call(state, "ssh_disconnect", {{"sessionId", sid}});

  std::vector<double> ref;
  {
    auto argv = ssh_argv;
    argv.insert(argv.begin() + 1, "-tt");
    SshChild ssh(argv);
    ssh.drain_quiet(std::chrono::milliseconds(800));
    for (int i = 0; i < keys; ++i) {
      auto [key_in, echo] = keystroke(i);
      auto t0 = Clock::now();
      [[maybe_unused]] auto w = ::write(ssh.in, key_in.data(), key_in.size());
      if (!ssh.read_until(echo, std::chrono::milliseconds(5000))) {
        std::printf("no echo from ssh\n");
        break;
      }
      ref.push_back(ms_since(t0));
    }
  }
  std::printf("remote keystroke round trip (%d keys): kavrin median %.2f ms, p99 %.2f ms; OpenSSH ssh -tt median "
              "%.2f ms, p99 %.2f ms\n",
              keys, median(lat), percentile(lat, 0.99), ref.empty() ? -1.0 : median(ref),
              ref.empty() ? -1.0 : percentile(ref, 0.99));

  // ---- Ctrl+C under a flood: from the interrupt written to the prompt's bytes received ----
  // The prompt's text appears only once the shell expands it, never in the flood or the typed line.
  const std::string prompt = "[kv-42]";
  const std::string flood = "PS1='[kv-$((6*7))] '; yes kavrin-flood\n";
  const size_t flowing = 8u * 1024 * 1024;
  std::vector<double> int_ours, int_theirs;
  for (int run = 0; run < 5; ++run) {
    std::string fsid = call(state, "ssh_connect", {{"request", request}})["id"];
    std::string ftid =
        call(state, "terminal_open", {{"sessionId", fsid}, {"options", {{"cols", 120u}, {"rows", 40u}}}});
    sink->wait_quiet(std::chrono::milliseconds(300));
    sink->reset();
    call(state, "terminal_write", {{"sessionId", fsid}, {"terminalId", ftid}, {"data", base64_encode(flood)}});
    while (sink->bytes() < flowing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sink->watch_all(true);
    sink->clear_tail();
    auto t0 = Clock::now();
    call(state, "terminal_write", {{"sessionId", fsid}, {"terminalId", ftid}, {"data", base64_encode("\x03")}});
    bool back = sink->wait_tail(prompt, std::chrono::milliseconds(20000));
    int_ours.push_back(back ? ms_since(t0) : 20000.0);
    sink->watch_all(false);
    call(state, "ssh_disconnect", {{"sessionId", fsid}});

    auto argv = ssh_argv;
    argv.insert(argv.begin() + 1, "-tt");
    SshChild ssh(argv);
    ssh.drain_quiet(std::chrono::milliseconds(300));
    [[maybe_unused]] auto w = ::write(ssh.in, flood.data(), flood.size());
    ssh.read_bytes(flowing, std::chrono::milliseconds(5000));
    auto t1 = Clock::now();
    w = ::write(ssh.in, "\x03", 1);
    bool ref_back = ssh.read_until(prompt, std::chrono::milliseconds(20000));
    int_theirs.push_back(ref_back ? ms_since(t1) : 20000.0);
  }
  std::printf("Ctrl+C under `yes` to the prompt's bytes received (5 runs): kavrin median %.1f ms, max %.1f ms; "
              "OpenSSH ssh -tt median %.1f ms, max %.1f ms; ratio %.2f\n",
              median(int_ours), *std::max_element(int_ours.begin(), int_ours.end()), median(int_theirs),
              *std::max_element(int_theirs.begin(), int_theirs.end()), median(int_ours) / median(int_theirs));
  std::printf("load average at the end: %s\n", loadavg().c_str());
  rt.block_on(exit_cleanup(state));
  state.reset();
  rt.stop();
  return 0;
}
