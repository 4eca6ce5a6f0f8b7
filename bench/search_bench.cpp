// Remote content search over a 10,000-file tree on a loopback sshd, against the same grep command line
// run over ssh by hand, in the same run. Both sides use a live connection: ours the session (its exec
// and its SFTP client for the root's realpath), OpenSSH's a ControlMaster connection that each
// `ssh -S` run multiplexes one exec onto. Bar: ours within 1.2 × the ssh run.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "../testenv/sftp_process.hpp"
#include "../testenv/ssh_env.hpp"
#include "base/event_hub.hpp"
#include "app/setup.hpp"
#include "files/remote_search.hpp"
#include "ssh/connect.hpp"
#include "commands/state.hpp"
#include "util/format.hpp"
#include "clients.hpp"
#include "timing.hpp"

using namespace kavrin;
namespace te = kavrin::testenv;
namespace fs = std::filesystem;
using kavrin::bench::Clock;
using kavrin::bench::no_prompter;
using kavrin::bench::median;
using kavrin::bench::ms_since;

namespace {

// The session's SFTP client for the realpath, as an `ssh -s sftp` child multiplexed onto the same
// ControlMaster connection: one request per search, whichever channel carries it.
class MuxSftp final : public sftp::SftpSource {
 public:
  explicit MuxSftp(std::vector<std::string> argv) : argv_(std::move(argv)) {}
  Task<std::shared_ptr<sftp::SftpClient>> sftp() override { return slot_.get(Opener{this}); }
  Task<std::shared_ptr<sftp::SftpClient>> open_sftp() override { return start(this); }

 private:
  struct Opener {
    MuxSftp* self;
    Task<std::shared_ptr<sftp::SftpClient>> operator()() const { return start(self); }
  };
  static Task<std::shared_ptr<sftp::SftpClient>> start(MuxSftp* self) {
    co_return co_await sftp::SftpClient::start(sftp::spawn_process_transport(self->argv_));
  }
  std::vector<std::string> argv_;
  sftp::SftpSlot slot_;
};

Task<size_t> search_once(sftp::SftpSource& source, remote::RemoteShell& shell, const std::string& root,
                         const std::string& query, const remote::SearchOptions& options) {
  auto hits = co_await remote::search(source, shell, root, query, options);
  co_return hits.size();
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::printf("search_bench: needs root for the test users; skipped\n");
    return 0;
  }
  Runtime rt(4, 8);
  Runtime::install(&rt);
  te::TempDirGuard home;
  ::chmod(home.path.c_str(), 0755);
  auto app = std::make_shared<EventHub>(AppPaths{home.path / "data", home.path / "cache", home.path / "logs"});
  auto state = setup_app(app);

  // 10,000 text files of about 2 KiB in 100 folders; a few lines name the needle.
  fs::path tree = home.path / "tree";
  std::string filler;
  for (int l = 0; l < 40; ++l) filler += format("line {} of some ordinary configuration text here\n", l);
  for (int d = 0; d < 100; ++d) {
    fs::path dir = tree / format("dir{}", d);
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) {
      std::string body = filler;
      if ((d * 100 + f) % 97 == 0) body += "the needle is here\n";
      te::spit(dir / format("file{}.txt", f), body);
    }
  }
  fs::create_directories(tree / "node_modules" / "pkg");
  te::spit(tree / "node_modules" / "pkg" / "index.js", "needle\n");

  te::Sshd sshd;
  auto key = te::make_key(home.path, "bench_ed25519", "ed25519");
  sshd.authorize(te::kBashUser, key);
  state->known_hosts->upsert(KnownHostRecord{"127.0.0.1", sshd.port(), "ssh-ed25519", sshd.host_fingerprint(), "now"});

  ConnectRequest req = kavrin::bench::key_request(sshd.port(), key.private_text());
  InteractivePrompter p = no_prompter;
  auto session = rt.block_on(connect_chain(std::move(req), state->known_hosts, p));
  remote::SessionShell shell(session);

  auto cfg = home.path / "ssh_config";
  auto ctl = home.path / "ctl";
  kavrin::bench::write_ssh_config(cfg, key, "  ControlPath " + ctl.string() + "\n");
  std::string user_at = std::string(te::kBashUser) + "@127.0.0.1";
  std::string port = std::to_string(sshd.port());
  std::vector<std::string> master = {"ssh", "-F", cfg.string(), "-p", port, "-o", "ControlMaster=yes", "-o",
                                     "ControlPersist=60", "-fN", user_at};
  if (te::run(master) != 0) {
    std::printf("search_bench: the OpenSSH control connection did not start\n");
    return 1;
  }
  MuxSftp source({"ssh", "-F", cfg.string(), "-p", port, "-o", "ControlMaster=no", "-s", user_at, "sftp"});

  remote::SearchOptions contents;
  contents.contents = true;
  const std::string query = "needle";
  std::string command = remote::content_search_command(tree.string(), query, contents);
  std::vector<std::string> by_hand = {"ssh", "-F", cfg.string(), "-p", port, "-o", "ControlMaster=no", user_at, command};

  // Warm both paths (page cache, the SFTP channel) before measuring.
  size_t hits = rt.block_on(search_once(source, shell, tree.string(), query, contents));
  std::string out;
  te::run(by_hand, &out);
  size_t lines = size_t(std::count(out.begin(), out.end(), '\n'));

  const int runs = 11;
  std::vector<double> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    rt.block_on(search_once(source, shell, tree.string(), query, contents));
    ours.push_back(ms_since(t0));
    t0 = Clock::now();
    te::run(by_hand);
    theirs.push_back(ms_since(t0));
  }
  double a = median(ours), b = median(theirs);
  std::printf("content search, 10,000 files: kavrin %.1f ms (%zu hits), grep over ssh by hand %.1f ms (%zu lines), "
              "ratio %.2f (bar 1.20)\n",
              a, hits, b, lines, a / b);

  te::run({"ssh", "-F", cfg.string(), "-p", port, "-O", "exit", user_at});
  rt.block_on(session->close());
  rt.block_on(exit_cleanup(state));
  return 0;
}
