// The transfer queue against OpenSSH's `sftp -b` in the same run, on loopback sshd servers started
// here (internal-sftp, the test user of testenv/). Our side calls transfer_upload and
// transfer_download as the window does and is timed from the call to the job's finished event, on a
// session connected before the clock starts; OpenSSH's connection time (an empty batch) is taken off.
//   1,000 files of 1-16 KiB in 10 sub-folders at 20 ms round trip, put -r / get -r   bar <= 0.5 x sftp's time
//   10,000 such files in 100 sub-folders on loopback                                bar <= 0.75 x
//   one 512 MiB file through a job vs upload_file / download_file directly          within 5 %
//   one transfer_upload of 1,000 paths: seconds until it answers                    bar < 1 s
// Rounds alternate which tool goes first; figures are medians.
//   TRANSFER_BENCH_ROUNDS (3), TRANSFER_BENCH_ONLY (link|loopback|big|queue: one part),
//   TRANSFER_BENCH_RTT_MS (20), TRANSFER_BENCH_MIB (512)
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <random>

#include "../testenv/latency_relay.hpp"
#include "../testenv/ssh_env.hpp"
#include "app/setup.hpp"
#include "base/event_hub.hpp"
#include "base/log.hpp"
#include "commands/state.hpp"
#include "sftp/copy.hpp"
#include "sftp/session_link.hpp"
#include "ssh/registry.hpp"
#include "clients.hpp"
#include "command_call.hpp"
#include "timing.hpp"

using namespace kavrin;
namespace te = kavrin::testenv;
namespace fs = std::filesystem;
using kavrin::bench::call;
using kavrin::bench::Clock;
using kavrin::bench::median;

namespace {

// Clock is the steady clock of timing.hpp, so a change of the wall clock during a run does not
// bend a figure.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Files of 1-16 KiB, `per_dir` in each of `dirs` sub-folders of `root`; answers the bytes written.
uint64_t make_tree(const fs::path& root, int dirs, int per_dir) {
  // The fixed seed gives the same sizes and the same block in each run of one build, so figures of
  // different runs measure the same tree.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> size(1024, 16 * 1024);
  std::string block(16 * 1024, '\0');
  for (auto& c : block) c = char(rng());
  uint64_t total = 0;
  for (int d = 0; d < dirs; ++d) {
    // Counting from 1000 keeps the names equally long for up to 9,000 entries: d1000 to d1099 for
    // 100 folders.
    fs::path dir = root / ("d" + std::to_string(1000 + d));
    fs::create_directories(dir);
    for (int f = 0; f < per_dir; ++f) {
      int n = size(rng);
      // The pair of marks is unique while both numbers stay below 256; the callers use 100 files a
      // folder and at most 100 folders. Everything after these two bytes is shared by all files,
      // and the smallest size, 1024, leaves both marks inside each file.
      block[0] = char(f), block[1] = char(d);  // no two files alike
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before the tree is counted or copied.
      std::ofstream(dir / ("f" + std::to_string(1000 + f)), std::ios::binary).write(block.data(), n);
      total += uint64_t(n);
    }
  }
  return total;
}

// What two trees are compared by: the number of regular files and the sum of their sizes. Names,
// folders and contents do not enter into it.
struct TreeCount {
  uint64_t files = 0, bytes = 0;
  bool operator==(const TreeCount&) const = default;
};
TreeCount count_tree(const fs::path& root) {
  TreeCount c;
  std::error_code ec;
  // A missing root sets ec and leaves the count at zero, and an error on the way ends the walk
  // early. So a copy that never arrived differs from the wanted count instead of throwing.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) ++c.files, c.bytes += it->file_size();
  return c;
}

// The benchmark runs as root, so what it creates belongs to root, while the server side of a
// session works as the test user and must be able to write there. lchown changes a link itself and
// not its target. An unknown user leaves the owners as they are.
void give_to_test_user(const fs::path& p) {
  struct passwd* pw = ::getpwnam(te::kBashUser);
  if (!pw) return;
  (void)::lchown(p.c_str(), pw->pw_uid, pw->pw_gid);
  if (fs::is_directory(p))
    for (auto& e : fs::recursive_directory_iterator(p)) (void)::lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
}

// A path that does not exist is no error here, as in the first round. The sync afterwards makes
// Linux write out what earlier copies and this removal left dirty, so that disk work is not
// charged to the copy timed next. Call it before the clock starts.
void clear_away(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  ::sync();
}

// The finished jobs, as their events announce them.
class Finished {
 public:
  // The listener keeps a plain pointer to this object, so the object must outlive every delivery.
  // main holds it on its stack until after the runtime has been stopped.
  explicit Finished(EventHub& hub) {
    hub.listen("transfer://update", [this](const Json& j) {
      std::string s = j.value("status", "");
      if (s != "completed" && s != "failed" && s != "cancelled") return;
      std::lock_guard lk(mu_);
      // An empty text is the sign of success, so a failure must never be stored as one. dump()
      // ensures that: a job without an error field gives "cancelled" with its JSON quotes, and
      // even a null error gives the text null.
      done_[j.value("id", "")] = s == "completed" ? "" : j.value("error", Json("cancelled")).dump();
      cv_.notify_all();
    });
  }
  // Waits for `id` to finish; answers its failure text, empty when it completed.
  std::string wait(const std::string& id) {
    std::unique_lock lk(mu_);
    // The result is stored by id whether or not someone waits, so a job that ends before its
    // command has answered is not missed. There is no time limit: an id that never finishes blocks
    // here.
    cv_.wait(lk, [&] { return done_.count(id) > 0; });
    return done_[id];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> done_;
};

// What the timed parts share. main fills it by position, so the order of the fields matters.
// finished is only borrowed, and work is the folder the sftp batch file is written to.
struct Rig {
  std::shared_ptr<AppState> state;
  Finished* finished;
  te::Key key;
  fs::path cfg, work;
  int rounds = 3;

  // A session of the test user on `port` (the server's, or a relay's in front of it).
  std::string connect(uint16_t port) {
    Json request = {{"host", "127.0.0.1"},
                    {"port", port},
                    {"username", te::kBashUser},
                    {"credentials", {{"type", "privateKey"}, {"privateKey", key.private_text()}}}};
    return call(state, "ssh_connect", {{"request", request}})["id"];
  }

  // Seconds from the call to the job's end; a failed job ends the run.
  double job(const char* cmd, const std::string& sid, const char* paths_key, const std::string& path,
             const char* dir_key, const std::string& dir) {
    // The clock covers the command call and the wait for the end. It is read again before the
    // failure check and the clearing of the list, so neither counts.
    auto t0 = Clock::now();
    Json jobs = call(state, cmd, {{"sessionId", sid}, {paths_key, Json::array({path})}, {dir_key, dir}});
    // One path was handed in, so the job of interest is the first in the answer.
    std::string failure = finished->wait(jobs[0]["id"]);
    double t = seconds_since(t0);
    if (!failure.empty()) throw std::runtime_error(std::string(cmd) + " failed: " + failure);
    call(state, "transfer_clear_finished", Json::object());
    return t;
  }
  double upload(const std::string& sid, const fs::path& local, const fs::path& remote_dir) {
    return job("transfer_upload", sid, "localPaths", local.string(), "remoteDir", remote_dir.string());
  }
  double download(const std::string& sid, const fs::path& remote, const fs::path& local_dir) {
    return job("transfer_download", sid, "remotePaths", remote.string(), "localDir", local_dir.string());
  }

  // Seconds of one `sftp -b` run of `batch` on `port`.
  double sftp(uint16_t port, const std::string& batch) {
    // The same batch file is overwritten for each run, and before the clock starts. An empty batch
    // makes sftp connect and quit, which is how folders() learns the connection time.
    fs::path file = work / "batch";
    te::spit(file, batch);
    auto t0 = Clock::now();
    int rc = te::run({"sftp", "-q", "-F", cfg.string(), "-P", std::to_string(port), "-b", file.string(),
                      std::string(te::kBashUser) + "@127.0.0.1"});
    double t = seconds_since(t0);
    // A failed run is reported but still gives its time; the count of the copied tree in folders()
    // is what marks the result as incomplete.
    if (rc != 0) std::printf("  (sftp exited with %d for: %s)\n", rc, batch.c_str());
    return t;
  }
};

// Prints one comparison. Times use at_most: 0.40 s against 1.00 s is a ratio of 0.40, within a bar
// of 0.50. Rates use the other direction: 960 against 1000 MB/s is 0.96, above a bar of 0.95. A
// missed bar is only printed and does not change the exit status.
void line(const std::string& label, double ours, double theirs, const char* ref, const char* unit, double bar,
          bool at_most) {
  double ratio = ours / theirs;
  bool ok = at_most ? ratio <= bar : ratio >= bar;
  std::printf("  %-44s ours %8.2f  %s %8.2f %-3s ratio %5.2f  (bar %s%.2f) %-7s load %s\n", label.c_str(), ours, ref,
              theirs, unit, ratio, at_most ? "<=" : ">=", bar, ok ? "ok" : "NOT MET", kavrin::bench::loadavg().c_str());
  std::fflush(stdout);
}

// Rounds of one folder up and down, ours and sftp's, through `port`. Answers whether every copy
// arrived whole.
bool folders(Rig& rig, const std::string& sid, uint16_t port, const std::string& label, const fs::path& local_tree,
             const fs::path& remote_tree, double bar) {
  // The copies are placed beside the source trees. The server runs on this machine, so its side
  // can be cleared and counted directly through the file system.
  fs::path remote = remote_tree.parent_path(), local = local_tree.parent_path();
  TreeCount want = count_tree(local_tree);
  std::vector<double> up_o, up_t, down_o, down_t;
  bool same = true;
  for (int r = 0; r < rig.rounds; ++r) {
    fs::path up_ours = remote / "up-ours", up_theirs = remote / "up-theirs";
    fs::path down_ours = local / "down-ours", down_theirs = local / "down-theirs";
    // The target folder must exist and belong to the test user before the upload. The job puts the
    // tree inside it under its own name, so the count looks at up-ours/tree.
    auto ours = [&] {
      clear_away(up_ours);
      fs::create_directories(up_ours);
      give_to_test_user(up_ours);
      up_o.push_back(rig.upload(sid, local_tree, up_ours));
      same = same && count_tree(up_ours / local_tree.filename()) == want;
      clear_away(down_ours);
      fs::create_directories(down_ours);
      down_o.push_back(rig.download(sid, remote_tree, down_ours));
      same = same && count_tree(down_ours / remote_tree.filename()) == want;
    };
    // Here the target must not exist: sftp then creates it as the copy itself, and the count looks
    // at up-theirs without a further name. The connection time is measured anew in each round and
    // taken off both directions: 2.30 s with an empty batch of 0.30 s counts as 2.00 s.
    auto theirs = [&] {
      double empty = rig.sftp(port, "");
      clear_away(up_theirs);
      up_t.push_back(rig.sftp(port, "put -r " + local_tree.string() + " " + up_theirs.string() + "\n") - empty);
      same = same && count_tree(up_theirs) == want;
      clear_away(down_theirs);
      down_t.push_back(rig.sftp(port, "get -r " + remote_tree.string() + " " + down_theirs.string() + "\n") - empty);
      same = same && count_tree(down_theirs) == want;
    };
    // With the order swapped each round, caches warmed by the first tool or a drift in the
    // machine's load do not favour the same side every time.
    if (r % 2 == 0)
      ours(), theirs();
    else
      theirs(), ours();
  }
  line(label + " upload", median(up_o), median(up_t), "sftp", "s", bar, true);
  line(label + " download", median(down_o), median(down_t), "sftp", "s", bar, true);
  return same;
}

// Takes the progress figures of a direct copy and drops them, since no job is there to report
// them.
struct Ignore {
  void operator()(uint64_t) const {}
};

// One file through upload_file or download_file on the session's channels, as a job's copy makes it.
Task<double> direct_copy(std::shared_ptr<SshSession> session, bool up, std::string local, std::string remote) {
  // The channel is asked for before the clock starts, so getting it is not part of the copy's
  // time. The session and both paths are parameters by value, which the coroutine keeps across its
  // suspensions.
  SessionSftpSource src(session);
  (void)co_await src.sftp();
  auto control = JobControl::create();
  Progress progress = Ignore{};
  auto t0 = Clock::now();
  if (up)
    co_await upload_file(src, local, remote, *control, progress);
  else
    co_await download_file(src, remote, local, 0, *control, progress, true);
  co_return seconds_since(t0);
}

}  // namespace

// Answers 0 when skipped or when all copies arrived whole, and 1 when a job failed or a copy
// differs.
int main() {
  if (::geteuid() != 0) {
    std::printf("transfer_bench: needs root for the test users; skipped\n");
    return 0;
  }
  const char* only_env = std::getenv("TRANSFER_BENCH_ONLY");
  std::string only = only_env ? only_env : "";
  auto want = [&](const char* part) { return only.empty() || only == part; };
  const int rtt = std::getenv("TRANSFER_BENCH_RTT_MS") ? std::atoi(std::getenv("TRANSFER_BENCH_RTT_MS")) : 20;
  const uint64_t mib = std::getenv("TRANSFER_BENCH_MIB") ? std::stoull(std::getenv("TRANSFER_BENCH_MIB")) : 512;

  Runtime rt;
  Runtime::install(&rt);
  te::TempDirGuard home;
  log::init(home.path / "logs", false);
  auto app = std::make_shared<EventHub>(AppPaths{home.path / "data", home.path / "cache", home.path / "logs"});
  // Listens before any job can be started, so no finished event goes by unheard.
  Finished finished(*app);
  Rig rig{setup_app(app), &finished, te::make_key(home.path, "bench_ed25519", "ed25519"), home.path / "ssh_config", home.path};
  // Zero, a negative number or text that is no number becomes one round, so the medians have a
  // value and the last round's files exist for the comparison.
  if (const char* r = std::getenv("TRANSFER_BENCH_ROUNDS")) rig.rounds = std::max(1, std::atoi(r));
  kavrin::bench::write_ssh_config(rig.cfg, rig.key);

  fs::path remote = home.path / "remote", local = home.path / "local";
  fs::create_directories(remote);
  fs::create_directories(local);
  ::chmod(home.path.c_str(), 0755);
  give_to_test_user(remote);

  te::Sshd sshd;
  sshd.authorize(te::kBashUser, rig.key);
  // A known host is recorded with its port, so the relay's port needs its own entry. The host key
  // is the same, because the relay passes the connection on to the same sshd.
  auto trust = [&](uint16_t port) {
    rig.state->known_hosts->upsert(KnownHostRecord{"127.0.0.1", port, "ssh-ed25519", sshd.host_fingerprint(), "now"});
  };
  trust(sshd.port());
  std::printf("The transfer queue vs OpenSSH sftp -b, medians of %d rounds (the machine may be shared)\n", rig.rounds);
  std::fflush(stdout);

  bool same = true;
  // A failed job throws out of its part and skips the parts after it; the cleanup below still
  // runs.
  try {
    // The same folder on both sides: local/<name>/tree and remote/<name>/tree.
    auto trees = [&](const char* name, int dirs) {
      // rt_ is the remote tree; rt is already the Runtime.
      fs::path lt = local / name / "tree", rt_ = remote / name / "tree";
      uint64_t bytes = make_tree(lt, dirs, 100);
      fs::create_directories(rt_.parent_path());
      fs::copy(lt, rt_, fs::copy_options::recursive);
      // The folder above the tree is handed over too, because sftp creates up-theirs in it as the
      // test user.
      give_to_test_user(remote / name);
      return std::make_tuple(lt, rt_, bytes);
    };
    if (want("link")) {
      auto [lt, rt_, bytes] = trees("small", 10);
      // Both tools go through this relay and pay the same delay. It lives until the end of the
      // block, so the session is disconnected before it goes.
      te::LatencyRelay relay(sshd.port(), std::chrono::milliseconds(rtt));
      trust(relay.port());
      std::string sid = rig.connect(relay.port());
      std::printf("  1,000 files (%.1f MB) in 10 folders at %d ms round trip:\n", double(bytes) / 1e6, rtt);
      // The call stands before same, so the rounds run even if an earlier part found a difference.
      same = folders(rig, sid, relay.port(), std::to_string(rtt) + " ms 1,000 files", lt, rt_, 0.5) && same;
      call(rig.state, "ssh_disconnect", {{"sessionId", sid}});
    }
    if (want("loopback")) {
      auto [lt, rt_, bytes] = trees("many", 100);
      std::string sid = rig.connect(sshd.port());
      std::printf("  10,000 files (%.1f MB) in 100 folders on loopback:\n", double(bytes) / 1e6);
      same = folders(rig, sid, sshd.port(), "loopback 10,000 files", lt, rt_, 0.75) && same;
      call(rig.state, "ssh_disconnect", {{"sessionId", sid}});
    }
    if (want("big")) {
      fs::path big = local / "big" / "big";
      fs::create_directories(big.parent_path());
      {
        std::ofstream f(big, std::ios::binary);
        std::mt19937_64 rng(42);
        std::vector<uint64_t> block((1 << 20) / 8);
        for (auto& x : block) x = rng();
        for (uint64_t i = 0; i < mib; ++i) {
          // Numbers each MiB, so blocks that are otherwise equal differ and a swapped or repeated
          // one shows up in cmp. The scope closes the file before it is copied to the remote side.
          block[0] = i;
          f.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
        }
      }
      fs::path rdir = remote / "big";
      fs::create_directories(rdir);
      fs::copy_file(big, rdir / "big");
      give_to_test_user(rdir);
      std::string sid = rig.connect(sshd.port());
      // The direct copies use the very session the jobs run on, so both sides of the comparison
      // share one connection.
      std::shared_ptr<SshSession> session = rt.block_on(rig.state->sessions->lookup(sid));
      std::vector<double> up_j, up_d, down_j, down_d;
      fs::path up_job = rdir / "job", up_direct = rdir / "direct";
      fs::path down_job = local / "big" / "job", down_direct = local / "big" / "direct";
      for (int r = 0; r < rig.rounds; ++r) {
        auto jobs = [&] {
          clear_away(up_job);
          fs::create_directories(up_job);
          give_to_test_user(up_job);
          up_j.push_back(rig.upload(sid, big, up_job));
          clear_away(down_job);
          fs::create_directories(down_job);
          down_j.push_back(rig.download(sid, rdir / "big", down_job));
        };
        auto direct = [&] {
          clear_away(up_direct);
          up_d.push_back(rt.block_on(direct_copy(session, true, big.string(), up_direct.string())));
          clear_away(down_direct);
          // The local path comes before the remote one in both directions, so here the third
          // argument is the target.
          down_d.push_back(rt.block_on(direct_copy(session, false, down_direct.string(), (rdir / "big").string())));
        };
        if (r % 2 == 0)
          jobs(), direct();
        else
          direct(), jobs();
      }
      // Compares every byte of the job's copies from the last round, which stay in place because
      // clearing happens only before a copy.
      same = same && te::run({"cmp", "-s", big.string(), (up_job / "big").string()}) == 0 &&
             te::run({"cmp", "-s", big.string(), (down_job / "big").string()}) == 0;
      // Turns MiB into MB: 512 MiB are 536.87 MB, so a median of 2 s is printed as 268.44 MB/s. As
      // these are rates, the job must reach at least 0.95 of the direct copy.
      double mb = double(mib) * 1048576 / 1e6;
      std::printf("  one %llu MiB file, a job against the copy it makes (MB/s):\n", static_cast<unsigned long long>(mib));
      line("upload", mb / median(up_j), mb / median(up_d), "direct", "", 0.95, false);
      line("download", mb / median(down_j), mb / median(down_d), "direct", "", 0.95, false);
      // Drops this reference first, so the benchmark does not keep the session alive past its
      // disconnect.
      session.reset();
      call(rig.state, "ssh_disconnect", {{"sessionId", sid}});
    }
    if (want("queue")) {
      // Each queued job asks for transfers.json to be written; the call must not wait on the disk.
      fs::path src = local / "queue", dst = remote / "queue";
      fs::create_directories(src);
      fs::create_directories(dst);
      give_to_test_user(dst);
      Json paths = Json::array();
      for (int i = 0; i < 1000; ++i) {
        fs::path f = src / ("q" + std::to_string(1000 + i));
        te::spit(f, "x");
        paths.push_back(f.string());
      }
      std::string sid = rig.connect(sshd.port());
      auto t0 = Clock::now();
      Json jobs = call(rig.state, "transfer_upload", {{"sessionId", sid}, {"localPaths", paths}, {"remoteDir", dst.string()}});
      // Taken before the waits below: only the answer to the call is measured, not the copying.
      double answered = seconds_since(t0);
      // The wait stands before same, so every job is waited for even after one has failed, and
      // none is still running at the count and the disconnect.
      for (auto& j : jobs) same = finished.wait(j["id"]).empty() && same;
      call(rig.state, "transfer_clear_finished", Json::object());
      std::printf("  one transfer_upload of 1,000 paths answered in %.3f s (bar < 1 s) %s\n", answered,
                  answered < 1.0 ? "ok" : "NOT MET");
      same = same && count_tree(dst).files == 1000;
      call(rig.state, "ssh_disconnect", {{"sessionId", sid}});
    }
  } catch (const std::exception& e) {
    std::printf("  FAILED: %s\n", e.what());
    same = false;
  }
  std::printf("  copies complete: %s (%u cores, load %s)\n", same ? "yes" : "NO", std::thread::hardware_concurrency(),
              kavrin::bench::loadavg().c_str());
  // The cleanup is a task on the runtime, so it has to finish before the runtime is stopped.
  rt.block_on(exit_cleanup(rig.state));
  rt.stop();
  return same ? 0 : 1;
}
