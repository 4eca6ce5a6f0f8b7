// SFTP over real SSH sessions against OpenSSH's `sftp -b` in the same run, on loopback sshd servers
// started here (internal-sftp, the test user of testenv/):
//   512 MiB upload and download, server limited to aes256-gcm@openssh.com   bar 1.0 x sftp's rate
//   the same with chacha20-poly1305@openssh.com                               bar 1.0 x
//   (on loopback the server's sshd is the ceiling: its CPU share, during ours and during sftp's, is
//   printed beside each copy)
//   512 MiB upload and download through one jump host  vs sftp -J           bar 1.0 x
//   a 10,000-entry directory listing                      vs sftp -b ls -l     at most 1.2 x the time
//   peak memory growth during each of our 512 MiB copies                       at most 64 MiB
// Our copies are timed from the first byte to the last: the session and its SFTP client are set up
// before the clock starts. OpenSSH's connection time is measured with an empty batch and taken off.
// Rounds alternate which tool goes first; figures are medians. Run by bench/sftp_bench.sh.
//   SFTP_BENCH_MIB (512), SFTP_BENCH_ROUNDS (3), SFTP_BENCH_ONLY (aes|chacha|jump|list: one part),
//   SFTP_BENCH_DIR (up|down: one direction of the copies), SFTP_BENCH_VERBOSE (every round, and the
//   CPU seconds each thread and process spent on it)
// With SFTP_BENCH_RTT_MS (e.g. 20,80) the copies run instead over a link of that round-trip time, a
// latency relay (testenv/latency_relay.hpp) in front of the server that both tools connect through:
//   256 MiB (SFTP_BENCH_MIB) upload and download, aes256-gcm and chacha20, per round-trip time  bar 2.0 x
// SFTP_BENCH_RATE_MBIT caps the link's rate as well. The relay's own rate at 0 ms is printed first.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <cctype>
#include <map>
#include <optional>
#include <random>
#include <sstream>

#include "../testenv/latency_relay.hpp"
#include "../testenv/ssh_env.hpp"
#include "../testenv/tcp_env.hpp"
#include "base/event_hub.hpp"
#include "app/setup.hpp"
#include "base/log.hpp"
#include "files/remote_listing.hpp"
#include "sftp/copy.hpp"
#include "ssh/connect.hpp"
#include "sftp/session_link.hpp"
#include "commands/state.hpp"
#include "clients.hpp"
#include "timing.hpp"

using namespace kavrin;
namespace te = kavrin::testenv;
namespace fs = std::filesystem;
using kavrin::bench::Clock;
using kavrin::bench::median;
using kavrin::bench::no_prompter;

namespace {

long status_kb(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  size_t n = std::strlen(field);
  while (std::getline(f, line))
    if (line.compare(0, n, field) == 0) return std::stol(line.substr(n));
  return 0;
}

// Resets the peak to the current size, so each copy's own peak can be read afterwards.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Ignore {
  void operator()(uint64_t) const {}
};

struct Op {
  std::string mode;  // up, down, list
  std::string local, remote;
};

struct Timed {
  double seconds = 0;
  uint64_t count = 0;
  long peak_growth_kb = 0;
};

Task<Timed> run_op(std::shared_ptr<SshSession> session, Op op) {
  SessionSftpSource src(session);
  auto client = co_await src.sftp();  // the session's client is up before the clock starts
  auto control = JobControl::create();
  Progress progress = Ignore{};
  long rss0 = status_kb("VmRSS:");
  auto t0 = Clock::now();
  Timed t;
  if (op.mode == "up") {
    t.count = co_await upload_file(src, op.local, op.remote, *control, progress);
  } else if (op.mode == "down") {
    t.count = co_await download_file(src, op.remote, op.local, 0, *control, progress, true);
  } else {
    auto listing = co_await list_remote_dir(*client, op.remote);
    t.count = listing.entries.size();
  }
  t.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  t.peak_growth_kb = status_kb("VmHWM:") - rss0;
  co_return t;
}

// The parent and CPU seconds (user and system) of every numbered entry under `dir`: the threads of
// this process (/proc/self/task) or every process (/proc).
struct ProcCpu {
  pid_t ppid = 0;
  double seconds = 0;
};
std::map<std::string, ProcCpu> proc_cpu(const char* dir) {
  std::map<std::string, ProcCpu> out;
  double tick = double(::sysconf(_SC_CLK_TCK));
  for (auto& e : fs::directory_iterator(dir)) {
    if (!std::isdigit(static_cast<unsigned char>(e.path().filename().string()[0]))) continue;
    // read(2), not a stream: a process that ends while it is read fails the read with ESRCH, which
    // libstdc++'s file buffer throws.
    std::string s(1024, '\0');
    int fd = ::open((e.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = ::read(fd, s.data(), s.size());
    ::close(fd);
    if (n <= 0) continue;
    s.resize(size_t(n));
    auto p = s.rfind(')');
    if (p == std::string::npos) continue;
    std::istringstream in(s.substr(p + 2));
    std::string field;
    ProcCpu pc;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 4) pc.ppid = pid_t(std::stol(field));
      if (i == 14 || i == 15) pc.seconds += std::stod(field) / tick;
    }
    out[e.path().filename().string()] = pc;
  }
  return out;
}

// CPU seconds by id under `dir`.
std::map<std::string, double> cpu_seconds(const char* dir) {
  std::map<std::string, double> out;
  for (auto& [id, pc] : proc_cpu(dir)) out[id] = pc.seconds;
  return out;
}

// The CPU seconds the server `master`'s processes spend while it runs: a sampler walks /proc every
// 50 ms and keeps each descendant's latest CPU time, so sessions that end within the span (sftp's,
// once it exits) are counted too, all but their last 50 ms. A reaped process's time cannot be read
// back reliably: sshd's levels do not all wait for their children.
class ServerCpu {
 public:
  explicit ServerCpu(pid_t master) : master_(master) {
    base_ = sample();
    thread_ = std::thread([this] {
      std::unique_lock lk(mu_);
      while (!cv_.wait_for(lk, std::chrono::milliseconds(50), [this] { return stop_; })) {
        lk.unlock();
        auto now = sample();
        lk.lock();
        for (auto& [pid, sec] : now) last_[pid] = std::max(last_[pid], sec);
      }
    });
  }
  // Stops sampling; the seconds spent since the start.
  double seconds() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (auto& [pid, sec] : sample()) last_[pid] = std::max(last_[pid], sec);
    double total = 0;
    for (auto& [pid, sec] : last_) {
      auto b = base_.find(pid);
      total += sec - (b == base_.end() ? 0 : b->second);
    }
    return total;
  }
  ~ServerCpu() { seconds(); }

 private:
  // Each live descendant's own CPU seconds (the master's own are left out: it only listens).
  std::map<pid_t, double> sample() const {
    std::map<pid_t, std::pair<pid_t, double>> procs;  // pid → (parent, seconds)
    for (auto& [id, pc] : proc_cpu("/proc")) procs[pid_t(std::stol(id))] = {pc.ppid, pc.seconds};
    std::map<pid_t, double> out;
    for (auto& [pid, pr] : procs) {
      pid_t up = pr.first;
      for (int depth = 0; depth < 16 && up > 1 && up != master_; ++depth) {
        auto it = procs.find(up);
        up = it == procs.end() ? 0 : it->second.first;
      }
      if (up == master_) out[pid] = pr.second;
    }
    return out;
  }

  pid_t master_;
  std::map<pid_t, double> base_, last_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// With SFTP_BENCH_VERBOSE: where the CPU went since `before` (of /proc/self/task or /proc).
void show_cpu(const char* what, double seconds, const char* dir, const std::map<std::string, double>& before,
              double floor) {
  std::printf("    %s %.2f s, CPU seconds of %s:", what, seconds, dir);
  const std::string self = std::to_string(::getpid());
  for (auto& [id, sec] : cpu_seconds(dir)) {
    auto was = before.find(id);
    double d = sec - (was == before.end() ? 0 : was->second);
    if (d > floor && id != self) std::printf(" %s:%.2f", id.c_str(), d);
  }
  std::printf("\n");
}

bool verbose() { return std::getenv("SFTP_BENCH_VERBOSE") != nullptr; }

bool same_file(const fs::path& a, const fs::path& b) { return te::run({"cmp", "-s", a.string(), b.string()}) == 0; }

struct Bench {
  Runtime& rt;
  std::shared_ptr<AppState> state;
  te::Key key;
  fs::path cfg;
  fs::path work;
  int rounds = 3;
  std::string dir = {};  // "up" or "down": that direction only
  te::LatencyRelay* relay = nullptr;  // when set, both tools connect through it instead of to the server
  uint16_t port_of(const te::Sshd& s) const { return relay ? relay->port() : s.port(); }

  // With SFTP_BENCH_VERBOSE: how much the copy kept on the link in each direction.
  void show_link() {
    if (!relay || !verbose()) return;
    auto st = relay->stats();
    std::printf("    on the link: up mean %.2f MB (peak %.2f), down mean %.2f MB (peak %.2f)\n", st.mean_up / 1e6,
                st.peak_up / 1e6, st.mean_down / 1e6, st.peak_down / 1e6);
  }

  // A session to `s`, through `jump` when given.
  std::shared_ptr<SshSession> connect(const te::Sshd& s, const te::Sshd* jump) {
    ConnectRequest r = kavrin::bench::key_request(port_of(s), key.private_text());
    if (jump) {
      JumpHop hop;
      hop.host = r.host;
      hop.port = jump->port();
      hop.username = r.username;
      hop.credentials = r.credentials;
      r.jumps.push_back(hop);
    }
    InteractivePrompter p = no_prompter;
    return rt.block_on(connect_chain(std::move(r), state->known_hosts, std::move(p)));
  }

  Timed ours(std::shared_ptr<SshSession> s, Op op) {
    reset_peak();
    auto before = cpu_seconds("/proc/self/task");
    auto before_all = cpu_seconds("/proc");
    std::string mode = op.mode;
    if (relay) relay->reset_stats();
    auto t = rt.block_on(run_op(std::move(s), std::move(op)));
    show_link();
    if (verbose()) {
      show_cpu(mode.c_str(), t.seconds, "/proc/self/task", before, 0.01);
      show_cpu(mode.c_str(), t.seconds, "/proc", before_all, 0.05);
    }
    return t;
  }

  // Seconds of one `sftp -b` run with `batch`; the empty batch's time is taken off by the caller.
  double theirs(const te::Sshd& s, const std::string& batch, const te::Sshd* jump) {
    fs::path file = work / "batch";
    te::spit(file, batch);
    std::vector<std::string> argv = {"sftp", "-q", "-F", cfg.string(), "-P", std::to_string(port_of(s)), "-b", file.string()};
    if (jump) argv.insert(argv.end(), {"-J", std::string(te::kBashUser) + "@127.0.0.1:" + std::to_string(jump->port())});
    argv.push_back(std::string(te::kBashUser) + "@127.0.0.1");
    auto before_all = cpu_seconds("/proc");
    if (relay) relay->reset_stats();
    auto t0 = Clock::now();
    int rc = te::run(argv);
    double t = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!batch.empty()) show_link();
    // Processes that ended with the run (sftp, ssh, the server's session) are no longer listed.
    if (verbose() && !batch.empty()) show_cpu("sftp", t, "/proc", before_all, 0.05);
    if (rc != 0) std::printf("  (sftp exited with %d for: %s)\n", rc, batch.c_str());
    return t;
  }

  struct Copies {
    double up_ours = 0, up_theirs = 0, down_ours = 0, down_theirs = 0;  // MB/s, medians
    // The server's sshd processes' CPU over each copy's time (1.0: one core busy), medians.
    double up_ours_cpu = 0, up_theirs_cpu = 0, down_ours_cpu = 0, down_theirs_cpu = 0;
    long peak_kb = 0;                                                    // our largest peak growth
    bool same = true;                                                    // our copies equal the original
  };

  // Rounds of the 512 MiB upload and download, ours and sftp's, alternating which goes first.
  Copies copies(std::shared_ptr<SshSession> session, const te::Sshd& s, const te::Sshd* jump, const std::string& tag) {
    fs::path big = work / "local" / "big", remote_big = work / "remote" / "big";
    fs::path up = work / "remote" / ("up-" + tag), down = work / "local" / ("down-" + tag);
    std::vector<double> up_o, up_t, down_o, down_t;
    std::vector<double> up_oc, up_tc, down_oc, down_tc;
    Copies f;
    // The server's CPU share over a copy of `seconds`, from the sampler started before the copy.
    auto share = [](ServerCpu& cpu, double seconds) { return cpu.seconds() / seconds; };
    double mb = double(fs::file_size(big)) / 1e6;
    // Every copy writes a new file on a disk with nothing left to write back, so that neither
    // tool pays for the flushing of the copy before it.
    auto settle = [](const fs::path& dest) {
      std::error_code ec;
      fs::remove(dest, ec);
      ::sync();
    };
    for (int r = 0; r < rounds; ++r) {
      double empty = theirs(s, "", jump);
      auto go_ours = [&] {
        if (dir != "down") {
          settle(up);
          ServerCpu cpu(s.pid());
          auto u = ours(session, {"up", big.string(), up.string()});
          up_oc.push_back(share(cpu, u.seconds));
          up_o.push_back(mb / u.seconds);
          f.peak_kb = std::max(f.peak_kb, u.peak_growth_kb);
        }
        if (dir != "up") {
          settle(down);
          ServerCpu cpu(s.pid());
          auto d = ours(session, {"down", down.string(), remote_big.string()});
          down_oc.push_back(share(cpu, d.seconds));
          down_o.push_back(mb / d.seconds);
          f.peak_kb = std::max(f.peak_kb, d.peak_growth_kb);
        }
      };
      // sftp's time and the server's share over it, its connection's time taken off.
      auto timed_theirs = [&](const std::string& batch, std::vector<double>& rates, std::vector<double>& cpus) {
        ServerCpu cpu(s.pid());
        double t = theirs(s, batch, jump) - empty;
        cpus.push_back(share(cpu, t));
        rates.push_back(mb / t);
      };
      auto go_theirs = [&] {
        if (dir != "down") settle(work / "remote" / "up-theirs");
        if (dir != "down") timed_theirs("put " + big.string() + " " + (work / "remote" / "up-theirs").string() + "\n", up_t, up_tc);
        if (dir != "up") settle(work / "local" / "down-theirs");
        if (dir != "up")
          timed_theirs("get " + remote_big.string() + " " + (work / "local" / "down-theirs").string() + "\n", down_t, down_tc);
      };
      if (r % 2 == 0) {
        go_ours();
        go_theirs();
      } else {
        go_theirs();
        go_ours();
      }
    }
    if (verbose()) {
      auto show = [](const char* what, const std::vector<double>& v) {
        if (v.empty()) return;
        std::printf("    %-12s", what);
        for (double x : v) std::printf(" %7.1f", x);
        std::printf("\n");
      };
      show("up ours", up_o), show("up sftp", up_t), show("down ours", down_o), show("down sftp", down_t);
    }
    f.up_ours = median(up_o), f.up_theirs = median(up_t), f.down_ours = median(down_o), f.down_theirs = median(down_t);
    f.up_ours_cpu = median(up_oc), f.up_theirs_cpu = median(up_tc), f.down_ours_cpu = median(down_oc),
    f.down_theirs_cpu = median(down_tc);
    f.same = (dir == "down" || same_file(big, up)) && (dir == "up" || same_file(big, down));
    return f;
  }
};

// `cpu`: the server's sshd CPU share during ours and during sftp's, when measured.
void line(const std::string& label, double ours, double theirs, const char* unit, double bar, bool higher_better,
          std::optional<std::pair<double, double>> cpu = std::nullopt) {
  if (ours == 0 && theirs == 0) return;  // a direction left out of this run
  double ratio = ours / theirs;
  bool ok = higher_better ? ratio >= bar : ratio <= bar;
  std::string server;
  if (cpu) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "  sshd CPU %3.0f%% / %3.0f%%", cpu->first * 100, cpu->second * 100);
    server = buf;
  }
  std::printf("  %-34s ours %8.1f  sftp %8.1f %-5s ratio %5.2f  (bar %s%.1f) %-7s%s  load %s\n", label.c_str(), ours,
              theirs, unit, ratio, higher_better ? ">=" : "<=", bar, ok ? "ok" : "NOT MET", server.c_str(),
              kavrin::bench::loadavg().c_str());
}

// One copy line for each direction, with the server's share beside it.
void copy_lines(const std::string& at, const std::string& cipher, const Bench::Copies& f, double bar) {
  line(at + "upload " + cipher, f.up_ours, f.up_theirs, "MB/s", bar, true, std::pair{f.up_ours_cpu, f.up_theirs_cpu});
  line(at + "download " + cipher, f.down_ours, f.down_theirs, "MB/s", bar, true,
       std::pair{f.down_ours_cpu, f.down_theirs_cpu});
}


// MB/s of one connection through a relay at 0 ms on loopback: the relay must be far from setting the
// pace of the copies it carries.
double relay_rate() {
  auto sink = [](int fd) {
    std::vector<char> buf(1 << 20);
    while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
    }
  };
  te::TcpServer server(sink);
  te::LatencyRelay relay(server.port(), std::chrono::microseconds(0));
  int fd = te::connect_tcp(relay.port());
  if (fd < 0) return 0;
  const std::string block(1 << 20, 'r');
  const int blocks = 2048;
  auto t0 = Clock::now();
  for (int i = 0; i < blocks; ++i)
    if (!te::send_all(fd, block)) break;
  ::shutdown(fd, SHUT_WR);
  bool ended = te::peer_closed(fd);  // the sink closes once it has read the end of stream
  double t = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  return ended ? double(blocks) * double(block.size()) / 1e6 / t : 0;
}

// "20,80" → {20, 80}.
std::vector<int> rtt_list(const char* text) {
  std::vector<int> out;
  std::stringstream in(text ? text : "");
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(std::stoi(item));
  return out;
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::printf("sftp_session_bench: needs root for the test users; skipped\n");
    return 0;
  }
  const char* only_env = std::getenv("SFTP_BENCH_ONLY");
  std::string only = only_env ? only_env : "";
  auto want = [&](const char* part) { return only.empty() || only == part; };
  const std::vector<int> rtts = rtt_list(std::getenv("SFTP_BENCH_RTT_MS"));
  const double rate_mbit = std::getenv("SFTP_BENCH_RATE_MBIT") ? std::stod(std::getenv("SFTP_BENCH_RATE_MBIT")) : 0;
  const uint64_t mib =
      std::getenv("SFTP_BENCH_MIB") ? std::stoull(std::getenv("SFTP_BENCH_MIB")) : (rtts.empty() ? 512 : 256);

  Runtime rt;
  Runtime::install(&rt);
  te::TempDirGuard home;
  // libssh's chatter goes to a log file of the run, not between the figures.
  log::init(home.path / "logs", false);
  auto app = std::make_shared<EventHub>(AppPaths{home.path / "data", home.path / "cache", home.path / "logs"});
  Bench b{rt, setup_app(app), te::make_key(home.path, "bench_ed25519", "ed25519"), home.path / "ssh_config", home.path};
  if (const char* r = std::getenv("SFTP_BENCH_ROUNDS")) b.rounds = std::max(1, std::atoi(r));
  if (const char* d = std::getenv("SFTP_BENCH_DIR")) b.dir = d;
  kavrin::bench::write_ssh_config(b.cfg, b.key);

  // The remote side's folder belongs to the test user; the local side's files stay root's.
  fs::path remote = home.path / "remote", local = home.path / "local";
  fs::create_directories(remote / "many");
  fs::create_directories(local);
  ::chmod(home.path.c_str(), 0755);
  if (struct passwd* pw = ::getpwnam(te::kBashUser)) {
    (void)::chown(remote.c_str(), pw->pw_uid, pw->pw_gid);
    (void)::chown((remote / "many").c_str(), pw->pw_uid, pw->pw_gid);
  }
  fs::path big = local / "big";
  {
    std::ofstream f(big, std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<uint64_t> block((1 << 20) / 8);
    for (auto& x : block) x = rng();
    for (uint64_t i = 0; i < mib; ++i) {
      block[0] = i;  // no two MiB alike
      f.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
  }
  fs::copy_file(big, remote / "big");
  ::chmod((remote / "big").c_str(), 0644);
  if (rtts.empty())
    for (int i = 0; i < 10000; ++i) std::ofstream(remote / "many" / ("f" + std::to_string(10000 + i)));

  double load0[1];
  ::getloadavg(load0, 1);
  if (!rtts.empty()) {
    std::printf("SFTP over a link with a round-trip time: ours vs OpenSSH sftp -b through the same relay, %llu MiB, "
                "medians of %d rounds%s\n",
                static_cast<unsigned long long>(mib), b.rounds,
                rate_mbit > 0 ? (", rate capped at " + std::to_string(int(rate_mbit)) + " Mbit/s").c_str() : "");
    std::printf("  latency relay at 0 ms: %.0f MB/s through one loopback connection (load %s)\n", relay_rate(),
                kavrin::bench::loadavg().c_str());
    std::fflush(stdout);
  }
  if (rtts.empty())
    std::printf("SFTP over SSH on loopback: ours vs OpenSSH sftp -b, %llu MiB, medians of %d rounds\n",
                static_cast<unsigned long long>(mib), b.rounds);
  std::fflush(stdout);

  struct Cipher {
    const char* part;
    const char* name;
    double bar;
  };
  const Cipher ciphers[] = {{"aes", "aes256-gcm@openssh.com", 1.0}, {"chacha", "chacha20-poly1305@openssh.com", 1.0}};
  bool all_same = true;
  // A failed copy ends the run through here, so the servers of this run are stopped on the way.
  try {
    for (int rtt : rtts) {
      for (const auto& c : ciphers) {
        if (!want(c.part)) continue;
        te::SshdOptions o;
        o.extra = std::string("Ciphers ") + c.name + "\n";
        te::Sshd sshd(o);
        sshd.authorize(te::kBashUser, b.key);
        te::LatencyRelay relay(sshd.port(), std::chrono::milliseconds(rtt), rate_mbit);
        // The relay is transparent: the server's own key answers on the relay's port.
        b.state->known_hosts->upsert(KnownHostRecord{"127.0.0.1", relay.port(), "ssh-ed25519", sshd.host_fingerprint(), "now"});
        b.relay = &relay;
        auto session = b.connect(sshd, nullptr);
        std::string cn = std::string(c.part) == "aes" ? "aes256-gcm" : "chacha20";
        auto f = b.copies(session, sshd, nullptr, "ours");
        all_same = all_same && f.same;
        std::string at = std::to_string(rtt) + " ms " + std::to_string(mib) + " MiB ";
        copy_lines(at, cn, f, 2.0);
        std::fflush(stdout);
        rt.block_on(session->close());
        b.relay = nullptr;
      }
    }
    for (const auto& c : ciphers) {
      if (!rtts.empty()) break;  // the loopback parts run when no round-trip time is asked for
      bool copies = want(c.part), listing = want("list") && std::string(c.part) == "chacha",
           jump = want("jump") && std::string(c.part) == "chacha";
      if (!copies && !listing && !jump) continue;
      te::SshdOptions o;
      o.extra = std::string("Ciphers ") + c.name + "\n";
      te::Sshd sshd(o);
      sshd.authorize(te::kBashUser, b.key);
      b.state->known_hosts->upsert(KnownHostRecord{"127.0.0.1", sshd.port(), "ssh-ed25519", sshd.host_fingerprint(), "now"});
      auto session = b.connect(sshd, nullptr);
      if (copies) {
        std::string cn = std::string(c.part) == "aes" ? "aes256-gcm" : "chacha20";
        auto f = b.copies(session, sshd, nullptr, "ours");
        all_same = all_same && f.same;
        copy_lines(std::to_string(mib) + " MiB ", cn, f, c.bar);
        std::printf("  %-34s %8.1f MiB (bar <= 64) %s\n", ("peak memory growth " + cn).c_str(), double(f.peak_kb) / 1024,
                    f.peak_kb <= 64 * 1024 ? "ok" : "NOT MET");
        std::fflush(stdout);
      }
      if (listing) {
        std::vector<double> o_s, t_s;
        for (int r = 0; r < b.rounds; ++r) {
          double empty = b.theirs(sshd, "", nullptr);
          auto l = b.ours(session, {"list", "", (remote / "many").string()});
          if (l.count != 10000) std::printf("  (our listing has %llu entries)\n", static_cast<unsigned long long>(l.count));
          o_s.push_back(l.seconds * 1000);
          t_s.push_back((b.theirs(sshd, "ls -l " + (remote / "many").string() + "\n", nullptr) - empty) * 1000);
        }
        line("10,000-entry listing", median(o_s), median(t_s), "ms", 1.2, false);
        std::fflush(stdout);
      }
      rt.block_on(session->close());
      if (jump) {
        // A second server as the jump host (ssh refuses a jump host that is its own target).
        te::Sshd jumpd;
        jumpd.authorize(te::kBashUser, b.key);
        b.state->known_hosts->upsert(KnownHostRecord{"127.0.0.1", jumpd.port(), "ssh-ed25519", jumpd.host_fingerprint(), "now"});
        auto via = b.connect(sshd, &jumpd);
        auto f = b.copies(via, sshd, &jumpd, "jump");
        all_same = all_same && f.same;
        copy_lines(std::to_string(mib) + " MiB ", "via one jump", f, 1.0);
        rt.block_on(via->close());
      }
    }
  } catch (const std::exception& e) {
    std::printf("  FAILED: %s\n", e.what());
    all_same = false;
  }
  double load1[1];
  ::getloadavg(load1, 1);
  std::printf("  copies identical to the original: %s; load average %.1f at the start, %.1f at the end (%u cores)\n",
              all_same ? "yes" : "NO", load0[0], load1[0], std::thread::hardware_concurrency());
  rt.block_on(exit_cleanup(b.state));
  rt.stop();
  return all_same ? 0 : 1;
}
