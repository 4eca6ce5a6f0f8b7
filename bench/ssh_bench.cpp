// SSH engine against OpenSSH's client in the same run, on loopback servers started here:
//   connect + authenticate + first exec       vs  ssh -o BatchMode=yes host true
//   the same through one jump host            vs  ssh -J
//   200 concurrent execs on one session (MaxSessions 256) with a terminal echo measured meanwhile,
//   and 30 concurrent execs against OpenSSH's default MaxSessions 10;
//   over links of 20 ms and 80 ms round trip (testenv/latency_relay.hpp in front of the first hop),
//   the first two again, with the round trips each client waits for (the slope between the links).
//   SSH_BENCH_TRACE=1 also prints one connect of each client at 80 ms flight by flight.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>

#include "../testenv/latency_relay.hpp"
#include "../testenv/ssh_env.hpp"
#include "base/event_hub.hpp"
#include "app/setup.hpp"
#include "ssh/connect.hpp"
#include "commands/state.hpp"
#include "util/format.hpp"
#include "clients.hpp"
#include "timing.hpp"

using namespace kavrin;
namespace te = kavrin::testenv;
using kavrin::bench::Clock;
using kavrin::bench::key_request;
using kavrin::bench::no_prompter;
using kavrin::bench::median;
using kavrin::bench::ms_since;

namespace {

Task<void> connect_and_exec(std::shared_ptr<AppState> state, ConnectRequest req) {
  InteractivePrompter p = no_prompter;
  auto s = co_await connect_chain(std::move(req), state->known_hosts, std::move(p));
  auto out = co_await s->exec("true");
  if (out.exit_code != 0) throw CoreError::ssh("true failed");
  co_await s->close();
}

void trust(AppState& state, const te::Sshd& s) {
  state.known_hosts->upsert(KnownHostRecord{"127.0.0.1", s.port(), "ssh-ed25519", s.host_fingerprint(), "now"});
}

Task<std::vector<ExecOutput>> many_execs(std::shared_ptr<SshSession> s, int n) {
  std::vector<std::future<ExecOutput>> futs;
  std::vector<ExecOutput> out;
  for (int i = 0; i < n; ++i) {
    auto p = std::make_shared<std::promise<ExecOutput>>();
    futs.push_back(p->get_future());
    asio::co_spawn(Runtime::get().executor(), s->exec(format("sleep 0.3; echo {}", i)),
                   [p](std::exception_ptr e, ExecOutput o) {
                     if (e)
                       p->set_exception(e);
                     else
                       p->set_value(std::move(o));
                   });
  }
  std::function<void()> collect = [&futs, &out] {
    for (auto& f : futs) out.push_back(f.get());
  };
  co_await Runtime::get().run_blocking(std::move(collect));
  co_return out;
}

// A pty running cat: the echo round trip of one byte while the execs run.
Task<std::vector<double>> terminal_echo(std::shared_ptr<SshSession> s, std::shared_ptr<std::atomic<bool>> stop) {
  auto ch = co_await s->open_channel();
  co_await ch->request([](ssh_channel c) { return ssh_channel_request_pty_size(c, "xterm", 80, 24); });
  co_await ch->request([](ssh_channel c) { return ssh_channel_request_exec(c, "stty -echo; cat"); });
  std::vector<double> lat;
  // Let the shell settle before measuring.
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(200));
  co_await t.async_wait(asio::use_awaitable);
  while (!stop->load()) {
    auto t0 = Clock::now();
    co_await ch->write("x\n");
    std::string got;
    while (got.find('x') == std::string::npos) {
      auto ev = co_await ch->next();
      if (ev.kind != ssh::ChannelEvent::Kind::Data) break;
      got += ev.bytes;
    }
    lat.push_back(ms_since(t0));
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return lat;
}

// The request with the test user on 127.0.0.1:`port` as its jump host, by the same key.
ConnectRequest through_jump(ConnectRequest req, uint16_t port) {
  JumpHop hop;
  hop.host = "127.0.0.1";
  hop.port = port;
  hop.username = te::kBashUser;
  hop.credentials = req.credentials;
  req.jumps.push_back(hop);
  return req;
}

// The relay's record as flights: the bytes one side sent before the other answered, each with the
// time it started in round trips after the first byte.
void print_flights(te::LatencyRelay& relay, const char* who) {
  auto chunks = relay.traced();
  if (chunks.empty()) return;
  double rtt = std::chrono::duration<double, std::milli>(relay.rtt()).count();
  std::printf("  %s, flight by flight (round trips after the version lines: a client flight that waits for an "
              "answer):\n", who);
  size_t i = 0;
  int waits = 0;
  while (i < chunks.size()) {
    size_t j = i, bytes = 0;
    while (j < chunks.size() && chunks[j].up == chunks[i].up) bytes += chunks[j++].bytes;
    double at = std::chrono::duration<double, std::milli>(chunks[i].at - chunks[0].at).count() / rtt;
    // The first flight is the version line; the last one (a close, the disconnect) waits for nothing.
    bool waits_here = chunks[i].up && i > 0 && j < chunks.size();
    if (waits_here) ++waits;
    std::printf("    %5.2f  %s %6zu B in %zu piece(s)%s\n", at, chunks[i].up ? "client -> server" : "server -> client",
                bytes, j - i, waits_here ? format("   (round trip {})", waits).c_str() : "");
    i = j;
  }
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::printf("ssh_bench: needs root for the test users; skipped\n");
    return 0;
  }
  Runtime rt(4, 8);
  Runtime::install(&rt);
  te::TempDirGuard home;
  auto app = std::make_shared<EventHub>(AppPaths{home.path / "data", home.path / "cache", home.path / "logs"});
  auto state = setup_app(app);

  te::Sshd target, jump;
  te::SshdOptions wide;
  wide.max_sessions = 256;
  te::Sshd big(wide);
  auto key = te::make_key(home.path, "bench_ed25519", "ed25519");
  for (auto* s : {&target, &jump, &big}) {
    s->authorize(te::kBashUser, key);
    trust(*state, *s);
  }
  std::string key_text = key.private_text();
  auto cfg = home.path / "ssh_config";
  kavrin::bench::write_ssh_config(cfg, key);
  std::string user_at = std::string(te::kBashUser) + "@127.0.0.1";

  const int runs = 9;
  auto ours = [&](ConnectRequest req) {
    std::vector<double> v;
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      rt.block_on(connect_and_exec(state, req));
      v.push_back(ms_since(t0));
    }
    return median(v);
  };
  auto openssh = [&](std::vector<std::string> argv) {
    std::vector<double> v;
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      if (te::run(argv) != 0) std::printf("  (ssh failed)\n");
      v.push_back(ms_since(t0));
    }
    return median(v);
  };

  // Direct.
  double a = ours(key_request(target.port(), key_text));
  double b = openssh({"ssh", "-F", cfg.string(), "-p", std::to_string(target.port()), user_at, "true"});
  std::printf("ssh_connect+exec direct:     kavrin %.1f ms, OpenSSH ssh %.1f ms, ratio %.2f (bar 1.20)\n", a, b, a / b);

  // One jump host.
  auto jreq = through_jump(key_request(target.port(), key_text), jump.port());
  double c = ours(jreq);
  double d = openssh({"ssh", "-F", cfg.string(), "-J", user_at + ":" + std::to_string(jump.port()), "-p",
                      std::to_string(target.port()), user_at, "true"});
  std::printf("ssh_connect+exec one jump:   kavrin %.1f ms, OpenSSH ssh -J %.1f ms, ratio %.2f (bar 1.20)\n", c, d,
              c / d);

  // Over real links: a relay in front of the first hop (the target, or the jump host, which reaches
  // the target on loopback). Both clients run in the same rounds, one after the other.
  {
    const int link_runs = 5;
    struct Figures {
      double ours, ssh;
    };
    auto link = [&](int rtt_ms, bool jumped) {
      te::LatencyRelay relay(jumped ? jump.port() : target.port(), std::chrono::milliseconds(rtt_ms));
      state->known_hosts->upsert(KnownHostRecord{"127.0.0.1", relay.port(), "ssh-ed25519",
                                                 (jumped ? jump : target).host_fingerprint(), "now"});
      auto req = key_request(jumped ? target.port() : relay.port(), key_text);
      std::vector<std::string> argv{"ssh", "-F", cfg.string()};
      if (jumped) {
        req = through_jump(std::move(req), relay.port());
        argv.insert(argv.end(), {"-J", user_at + ":" + std::to_string(relay.port()), "-p", std::to_string(target.port())});
      } else {
        argv.insert(argv.end(), {"-p", std::to_string(relay.port())});
      }
      argv.insert(argv.end(), {user_at, "true"});
      std::vector<double> o, r;
      for (int i = 0; i < link_runs; ++i) {
        auto t0 = Clock::now();
        rt.block_on(connect_and_exec(state, req));
        o.push_back(ms_since(t0));
        t0 = Clock::now();
        if (te::run(argv) != 0) std::printf("  (ssh failed)\n");
        r.push_back(ms_since(t0));
      }
      if (std::getenv("SSH_BENCH_TRACE") && rtt_ms == 80) {
        relay.trace(true);
        rt.block_on(connect_and_exec(state, req));
        relay.trace(false);
        print_flights(relay, jumped ? "kavrin, one jump" : "kavrin");
        relay.trace(true);
        te::run(argv);
        relay.trace(false);
        print_flights(relay, jumped ? "ssh -J" : "ssh");
      }
      return Figures{median(o), median(r)};
    };
    for (bool jumped : {false, true}) {
      auto near = link(20, jumped), far = link(80, jumped);
      const char* what = jumped ? "one jump" : "direct  ";
      const char* theirs = jumped ? "ssh -J" : "ssh";
      for (auto [rtt, f] : {std::pair{20, near}, std::pair{80, far}})
        std::printf("ssh_connect+exec %s at %d ms: kavrin %.0f ms, OpenSSH %s %.0f ms, ratio %.2f (bar 0.85)\n", what,
                    rtt, f.ours, theirs, f.ssh, f.ours / f.ssh);
      std::printf("  round trips waited for (slope from 20 to 80 ms): kavrin %.1f, OpenSSH %s %.1f\n",
                  (far.ours - near.ours) / 60.0, theirs, (far.ssh - near.ssh) / 60.0);
    }
    std::printf("  (medians of %d, load average %s)\n", link_runs, kavrin::bench::loadavg().c_str());
  }

  // 200 concurrent execs with a terminal on the same session.
  InteractivePrompter p = no_prompter;
  auto s = rt.block_on(connect_chain(key_request(big.port(), key_text), state->known_hosts, p));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<std::vector<double>> echo_p;
  auto echo_f = echo_p.get_future();
  asio::co_spawn(rt.executor(), terminal_echo(s, stop), [&echo_p](std::exception_ptr e, std::vector<double> v) {
    if (e)
      echo_p.set_exception(e);
    else
      echo_p.set_value(std::move(v));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto t0 = Clock::now();
  auto outs = rt.block_on(many_execs(s, 200));
  double took = ms_since(t0);
  stop->store(true);
  auto lat = echo_f.get();
  int good = 0;
  for (int i = 0; i < 200; ++i) good += outs[static_cast<size_t>(i)].stdout_text == format("{}\n", i);
  double worst = lat.empty() ? -1 : *std::max_element(lat.begin(), lat.end());
  std::printf("200 concurrent ssh_exec:     %d/200 answered correctly in %.0f ms; terminal echo during them: %zu "
              "samples, median %.1f ms, worst %.1f ms\n",
              good, took, lat.size(), lat.empty() ? -1.0 : median(lat), worst);
  rt.block_on(s->close());

  // 30 concurrent against MaxSessions 10.
  auto s10 = rt.block_on(connect_chain(key_request(target.port(), key_text), state->known_hosts, p));
  t0 = Clock::now();
  auto outs10 = rt.block_on(many_execs(s10, 30));
  good = 0;
  for (int i = 0; i < 30; ++i) good += outs10[static_cast<size_t>(i)].stdout_text == format("{}\n", i);
  std::printf("30 concurrent, MaxSessions 10: %d/30 succeeded in %.0f ms\n", good, ms_since(t0));
  rt.block_on(s10->close());
  rt.block_on(exit_cleanup(state));
  return 0;
}
