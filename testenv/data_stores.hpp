// The data stores of the data-store tests and benchmark: Debian's PostgreSQL cluster 15/main and a
// Redis server on the default port that redis-cli uses. There is no systemd here, so each object
// starts its server itself when it is not already running, and stops it again only then. Both are
// machine-wide: each object holds the server's ResourceLock while it lives, and the ctest cases that
// use them take the RESOURCE_LOCK of the same name (testenv/resource_locks.cmake).
#pragma once
#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "resource_lock.hpp"
#include "ssh_env.hpp"

namespace kavrin::testenv {

// Waits up to `limit` for `ready`.
template <typename F>
bool wait_until(F ready, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class PgCluster {
 public:
  PgCluster() {
    if (running()) return;
    std::string out;
    if (run({"pg_ctlcluster", "15", "main", "start"}, &out, {}, {}, true) != 0)
      throw std::runtime_error("pg_ctlcluster 15 main start failed: " + out);
    started_ = true;
    if (!wait_until([&] { return psql_ok(); }, std::chrono::seconds(60)))
      throw std::runtime_error("PostgreSQL does not answer after its start");
  }
  ~PgCluster() {
    if (started_) run({"pg_ctlcluster", "15", "main", "stop", "-m", "fast"});
  }
  static constexpr const char* kLock = "postgres-cluster-15-main";
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  static bool running() { return run({"pg_ctlcluster", "15", "main", "status"}) == 0; }

  // Runs a psql script as postgres in `database`; answers its tuples-only, unaligned output and
  // throws with psql's words when it fails.
  static std::string sql(const std::string& script, const std::string& database = "postgres") {
    std::string out;
    int rc = run({"runuser", "-u", "postgres", "--", "psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-d",
                  database},
                 &out, script, {}, true);
    if (rc != 0) throw std::runtime_error("psql: " + out);
    return out;
  }

 private:
  static bool psql_ok() {
    return run({"runuser", "-u", "postgres", "--", "psql", "-X", "-At", "-c", "SELECT 1"}) == 0;
  }
  ResourceLock lock_{kLock};  // first: held before the start, released after the stop
  bool started_ = false;
};

class RedisServer {
 public:
  static constexpr uint16_t kPort = 6379;
  static constexpr const char* kLock = "redis-default-port";

  RedisServer() {
    if (port_open(kPort)) throw std::runtime_error("another server listens on Redis's port 6379");
    ::chmod(dir_.path.c_str(), 0700);
    pid_file_ = dir_.path / "redis.pid";
    std::string out;
    int rc = run({"redis-server", "--port", std::to_string(kPort), "--bind", "127.0.0.1", "--daemonize", "yes",
                  "--pidfile", pid_file_.string(), "--dir", dir_.path.string(), "--logfile",
                  (dir_.path / "redis.log").string(), "--save", "", "--appendonly", "no", "--databases", "16"},
                 &out, {}, {}, true);
    if (rc != 0) throw std::runtime_error("redis-server failed: " + out);
    if (!wait_until([&] { return pid() > 0 && cli({"PING"}) == "PONG\n"; }, std::chrono::seconds(20)))
      throw std::runtime_error("Redis does not answer: " + slurp(dir_.path / "redis.log"));
  }
  ~RedisServer() { stop(); }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Ends the server by the pid its file names and waits until it is gone.
  void stop() {
    pid_t p = pid();
    if (p <= 0) return;
    ::kill(p, SIGTERM);
    wait_until([&] { return ::kill(p, 0) != 0; }, std::chrono::seconds(20));
    std::error_code ec;
    fs::remove(pid_file_, ec);
  }

  // redis-cli on the server with these arguments (and standard input); its standard output.
  static std::string cli(const std::vector<std::string>& args, const std::string& input = {}) {
    std::vector<std::string> argv = {"redis-cli"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    run(argv, &out, input);
    return out;
  }

 private:
  pid_t pid() const {
    std::string text = slurp(pid_file_);
    return text.empty() ? -1 : static_cast<pid_t>(std::atoi(text.c_str()));
  }
  ResourceLock lock_{kLock};  // first: held before the start, released after the stop
  TempDirGuard dir_;
  fs::path pid_file_;
};

}  // namespace kavrin::testenv
