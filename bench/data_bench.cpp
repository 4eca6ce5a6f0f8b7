// The data-store reads against the same command text run over ssh by hand, in the same run: a
// preview of 200 rows × 20 columns through psql as postgres (the sudo password on standard input on
// both sides) and one Redis scan step with count 200. Both sides use a live connection: ours the
// session, OpenSSH's a ControlMaster connection that each `ssh` run multiplexes one exec onto. Ours
// includes parsing. Bar: each within 1.2 × the ssh run.
//
// Also counts the exec channels that the databases listing opens over 200 databases, from the
// sshd's log (LogLevel VERBOSE names every session it starts): one, besides the sudo proof.
#include <chrono>
#include <cstdio>

#include "../testenv/data_stores.hpp"
#include "app/setup.hpp"
#include "base/event_hub.hpp"
#include "commands/state.hpp"
#include "services/postgres.hpp"
#include "services/redis.hpp"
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

constexpr int kDatabases = 200;

Task<size_t> preview_once(SshSession& s) {
  std::string db = "kvbench_data", schema = "public", table = "wide";  // gcc12-coro: named arguments
  auto p = co_await postgres::preview(s, std::move(db), std::move(schema), std::move(table), 200);
  co_return p.rows.size();
}

Task<size_t> scan_once(SshSession& s) {
  std::optional<std::string> cursor = "0", pattern = "*";  // gcc12-coro: named arguments
  auto r = co_await redis::scan(s, std::nullopt, std::move(cursor), std::move(pattern), 200);
  co_return r.keys.size();
}

Task<size_t> databases_once(SshSession& s) {
  auto d = co_await postgres::databases(s);
  co_return d.size();
}

Task<void> prime(SshSession& s, std::string password) {
  std::optional<std::string> pw = std::move(password);  // gcc12-coro: a named argument
  co_await ensure_sudo(s, std::move(pw));
}

void drop_bench_databases() {
  auto names = te::PgCluster::sql("SELECT datname FROM pg_database WHERE datname LIKE 'kvbench\\_%';");
  std::string script;
  size_t start = 0;
  while (start < names.size()) {
    size_t nl = names.find('\n', start);
    auto name = names.substr(start, nl - start);
    if (!name.empty()) script += "DROP DATABASE IF EXISTS \"" + name + "\";\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (!script.empty()) te::PgCluster::sql(script);
}

size_t sessions_started(const te::Sshd& sshd) {
  std::string log = te::slurp(sshd.dir() / "sshd.log");
  size_t n = 0;
  for (size_t at = log.find("Starting session: command"); at != std::string::npos;
       at = log.find("Starting session: command", at + 1))
    ++n;
  return n;
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::printf("data_bench: needs root for the test users, PostgreSQL and Redis; skipped\n");
    return 0;
  }
  Runtime rt(4, 8);
  Runtime::install(&rt);
  te::TempDirGuard home;
  ::chmod(home.path.c_str(), 0755);
  auto app = std::make_shared<EventHub>(AppPaths{home.path / "data", home.path / "cache", home.path / "logs"});
  auto state = setup_app(app);

  te::PgCluster cluster;
  te::RedisServer redis;
  drop_bench_databases();
  std::string setup;
  for (int i = 1; i <= kDatabases - 1; ++i) setup += format("CREATE DATABASE kvbench_db_{};\n", i);
  setup += "CREATE DATABASE kvbench_data;\n";
  std::printf("data_bench: creating %d databases…\n", kDatabases);
  std::fflush(stdout);
  te::PgCluster::sql(setup);
  std::string wide = "CREATE TABLE public.wide AS SELECT g AS c01";
  for (int c = 2; c <= 20; ++c) wide += format(", 'value ' || g || ' of column {}' AS c{}{}", c, c < 10 ? "0" : "", c);
  te::PgCluster::sql(wide + " FROM generate_series(1, 200) g;", "kvbench_data");
  std::string keys;
  for (int i = 0; i < 1000; ++i) keys += format("SET bench:key:{} value-{}\n", i, i);
  te::RedisServer::cli({}, keys);

  te::SshdOptions o;
  o.extra = "Match all\n  LogLevel VERBOSE\n";
  te::Sshd sshd(o);
  auto key = te::make_key(home.path, "bench_ed25519", "ed25519");
  sshd.authorize(te::kBashUser, key);
  state->known_hosts->upsert(KnownHostRecord{"127.0.0.1", sshd.port(), "ssh-ed25519", sshd.host_fingerprint(), "now"});
  ConnectRequest req = kavrin::bench::key_request(sshd.port(), key.private_text());
  InteractivePrompter p = no_prompter;
  auto session = rt.block_on(connect_chain(std::move(req), state->known_hosts, p));

  // One exec for the listing itself; the proof is counted apart.
  size_t before = sessions_started(sshd);
  rt.block_on(prime(*session, te::kBashPassword));
  size_t proof = sessions_started(sshd) - before;
  before = sessions_started(sshd);
  size_t listed = rt.block_on(databases_once(*session));
  size_t listing = sessions_started(sshd) - before;
  std::printf("postgres_databases over %zu databases: %zu exec for the listing, %zu for the sudo proof (bar: 1)\n",
              listed, listing, proof);

  auto cfg = home.path / "ssh_config";
  auto ctl = home.path / "ctl";
  kavrin::bench::write_ssh_config(cfg, key, "  ControlPath " + ctl.string() + "\n");
  std::string user_at = std::string(te::kBashUser) + "@127.0.0.1";
  std::string port = std::to_string(sshd.port());
  if (te::run({"ssh", "-F", cfg.string(), "-p", port, "-o", "ControlMaster=yes", "-o", "ControlPersist=60", "-fN",
               user_at}) != 0) {
    std::printf("data_bench: the OpenSSH control connection did not start\n");
    return 1;
  }
  auto by_hand = [&](const std::string& command) {
    return std::vector<std::string>{"ssh", "-F", cfg.string(), "-p", port, "-o", "ControlMaster=no", user_at, command};
  };
  // The text our sudo_exec sends, with the password on standard input.
  std::string preview_text =
      "sudo -S -k -p '' -- sh -c " +
      shell_quote(postgres::psql_command(std::string("kvbench_data"), true, "SELECT * FROM \"public\".\"wide\" LIMIT 200;"));
  std::string password_line = std::string(te::kBashPassword) + "\n";

  struct Case {
    const char* label;
    std::function<size_t()> ours;
    std::vector<std::string> theirs;
    std::string input;
  };
  std::vector<Case> cases = {
      {"postgres_preview, 200 rows x 20 columns", [&] { return rt.block_on(preview_once(*session)); },
       by_hand(preview_text), password_line},
      {"redis_scan, count 200", [&] { return rt.block_on(scan_once(*session)); },
       by_hand("redis-cli --raw SCAN '0' MATCH '*' COUNT 200 2>/dev/null"), ""},
  };
  for (auto& c : cases) {
    size_t rows = c.ours();  // warm both paths
    std::string out;
    te::run(c.theirs, &out, c.input);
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

  te::run({"ssh", "-F", cfg.string(), "-p", port, "-O", "exit", user_at});
  rt.block_on(session->close());
  rt.block_on(exit_cleanup(state));
  drop_bench_databases();
  return 0;
}
