// The nginx commands against the same steps run over ssh by hand, in the same run: a configuration
// write (the write, nginx's test and the reload, the password handed to `sudo -S` on standard input)
// and the site listing over 300 sites. Both sides use a live connection: ours the session, OpenSSH's
// a ControlMaster connection that each `ssh -S` run multiplexes one exec onto. The harness's fake
// systemctl answers the reload; nginx's test is the machine's real nginx. Ours includes the sudo
// priming and the parsing. Bar: each within 1.2 × the ssh run; the listing being one exec shows as a
// ratio near 1.
#include <sys/file.h>

#include <chrono>
#include <cstdio>

#include "../testenv/fakes.hpp"
#include "app/setup.hpp"
#include "base/event_hub.hpp"
#include "commands/state.hpp"
#include "services/nginx.hpp"
#include "remote/sudo.hpp"
#include "ssh/connect.hpp"
#include "util/format.hpp"
#include "util/shell_quote.hpp"
#include "clients.hpp"
#include "timing.hpp"

using namespace kavrin;
namespace te = kavrin::testenv;
using kavrin::bench::Clock;
using kavrin::bench::median;
using kavrin::bench::ms_since;
using kavrin::bench::no_prompter;

namespace {

Task<size_t> write_once(SshSession& s, std::string path, std::string body) {
  std::optional<std::string> pw = std::string(te::kBashPassword);
  co_await ensure_sudo(s, std::move(pw));
  co_await nginx::write_file(s, std::move(path), std::move(body));
  co_return 1;
}

Task<size_t> sites_once(SshSession& s) {
  auto sites = co_await nginx::sites(s);
  co_return sites.size();
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::printf("web_bench: needs root for the test users, the fake tools and /etc/nginx; skipped\n");
    return 0;
  }
  // The tests of /etc/nginx take the same lock: a broken file of theirs would fail our nginx -t.
  int lock = ::open("/tmp/kavrin-nginx-tests.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
  if (lock >= 0) ::flock(lock, LOCK_EX);

  Runtime rt(4, 8);
  Runtime::install(&rt);
  te::TempDirGuard home;
  ::chmod(home.path.c_str(), 0755);
  auto app = std::make_shared<EventHub>(AppPaths{home.path / "data", home.path / "cache", home.path / "logs"});
  auto state = setup_app(app);

  te::FakeTools fakes;
  fakes.scenario("systemctl", {{"rules", {{{"argv", {"reload", "nginx"}}}}}});
  te::SshdOptions o;
  o.extra = fakes.sshd_lines();
  te::Sshd sshd(o);
  auto key = te::make_key(home.path, "bench_ed25519", "ed25519");
  sshd.authorize(te::kBashUser, key);
  state->known_hosts->upsert(KnownHostRecord{"127.0.0.1", sshd.port(), "ssh-ed25519", sshd.host_fingerprint(), "now"});
  ConnectRequest req = kavrin::bench::key_request(sshd.port(), key.private_text());
  InteractivePrompter p = no_prompter;
  auto session = rt.block_on(connect_chain(std::move(req), state->known_hosts, p));

  std::string prefix = "kvtest-bench-" + std::to_string(::getpid()) + "-";
  // Not included by nginx.conf, so the test passes whatever the text.
  std::string conf = "/etc/nginx/" + prefix + "write.conf";
  std::string body;
  for (int i = 0; i < 40; ++i) body += format("# upstream app{} { server 127.0.0.1:{}; }\n", i, 3000 + i);
  std::vector<std::string> sites;
  for (int i = 0; i < 300; ++i) {
    sites.push_back("/etc/nginx/sites-available/" + prefix + std::to_string(i) + ".example");
    te::spit(sites.back(), "server { listen 80; }\n");
  }

  auto cfg = home.path / "ssh_config";
  auto ctl = home.path / "ctl";
  kavrin::bench::write_ssh_config(cfg, key, "  ControlPath " + ctl.string() + "\n");
  std::string user_at = std::string(te::kBashUser) + "@127.0.0.1";
  std::string port = std::to_string(sshd.port());
  if (te::run({"ssh", "-F", cfg.string(), "-p", port, "-o", "ControlMaster=yes", "-o", "ControlPersist=60", "-fN",
               user_at}) != 0) {
    std::printf("web_bench: the OpenSSH control connection did not start\n");
    return 1;
  }
  auto by_hand = [&](const std::string& command) {
    return std::vector<std::string>{"ssh", "-F", cfg.string(), "-p", port, "-o", "ControlMaster=no", user_at, command};
  };
  // By hand: the text on standard input after the password line, tee'd into place, tested, reloaded.
  std::string root_step = "tee -- " + shell_quote(conf) + " >/dev/null && " + std::string(nginx::kApplyLine);

  struct Case {
    const char* label;
    std::function<size_t()> ours;
    std::vector<std::string> theirs;
    std::string input;
  };
  std::vector<Case> cases = {
      {"nginx_write_file (write, test, reload)", [&] { return rt.block_on(write_once(*session, conf, body)); },
       by_hand("sudo -S -k -p '' -- sh -c " + shell_quote(root_step)), std::string(te::kBashPassword) + "\n" + body},
      {"nginx_sites, 300 sites", [&] { return rt.block_on(sites_once(*session)); }, by_hand(nginx::listing_script()), ""},
  };
  int status = 0;
  for (auto& c : cases) {
    size_t rows = c.ours();  // warm both paths
    std::string out;
    if (te::run(c.theirs, &out, c.input) != 0) {
      std::printf("web_bench: %s by hand failed\n", c.label);
      status = 1;
    }
    const int runs = 15;
    std::vector<double> ours, theirs;
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      c.ours();
      ours.push_back(ms_since(t0));
      t0 = Clock::now();
      te::run(c.theirs, nullptr, c.input);
      theirs.push_back(ms_since(t0));
    }
    double a = median(ours), b = median(theirs);
    std::printf("%s: kavrin %.1f ms (%zu records), ssh by hand %.1f ms (%zu bytes), ratio %.2f (bar 1.20), load %s\n",
                c.label, a, rows, b, out.size(), a / b, kavrin::bench::loadavg().c_str());
  }
  std::printf("reloads asked of systemctl: %zu\n", fakes.calls("systemctl").size());

  std::error_code ec;
  std::filesystem::remove(conf, ec);
  for (auto& s : sites) std::filesystem::remove(s, ec);
  te::run({"ssh", "-F", cfg.string(), "-p", port, "-O", "exit", user_at});
  rt.block_on(session->close());
  rt.block_on(exit_cleanup(state));
  if (lock >= 0) ::close(lock);
  return status;
}
