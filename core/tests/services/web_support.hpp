// The real nginx of the test machine for the web-stack suites: its paths are fixed (/etc/nginx, port
// 80), so one test process at a time holds it (the ResourceLock "nginx-tests"), nginx is started
// only when no daemon runs and stopped only when this guard started it, and every entry named with
// the test prefix is removed when the guard starts and when it goes, also when a test fails.
#pragma once
#include "../../../testenv/resource_lock.hpp"
#include "services_support.hpp"

namespace kavrin::testing {

class NginxHost {
 public:
  NginxHost() : prefix_("kvtest-" + std::to_string(::getpid()) + "-") {
    sweep();
    if (running_pid() <= 0) {
      // Not captured: the daemon would hold the pipe open.
      if (te::run({"nginx"}) != 0) throw std::runtime_error("nginx did not start (is port 80 free?)");
      started_ = running_pid();
    }
  }
  ~NginxHost() {
    sweep();
    if (started_ > 0) {
      ::kill(started_, SIGQUIT);
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (::kill(started_, 0) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else {
      reload();  // the daemon that was already running drops what the tests loaded
    }
  }
  NginxHost(const NginxHost&) = delete;
  NginxHost& operator=(const NginxHost&) = delete;

  const std::string& prefix() const { return prefix_; }
  // A site name that is also a domain.
  std::string site(const std::string& label) const { return prefix_ + label + ".example"; }

  // What the real systemctl would do for "reload nginx" (the harness's fake only logs it).
  static void reload() { te::run({"nginx", "-s", "reload"}); }

  static pid_t running_pid() {
    std::string text = te::slurp("/run/nginx.pid");
    pid_t pid = static_cast<pid_t>(std::atoi(text.c_str()));
    return pid > 0 && ::kill(pid, 0) == 0 ? pid : 0;
  }

 private:
  // Everything a test may have left, this process's or a crashed one's: the lock makes them ours.
  static void sweep() {
    std::error_code ec;
    for (const char* dir : {"/etc/nginx", "/etc/nginx/sites-available", "/etc/nginx/sites-enabled", "/etc/nginx/conf.d"})
      for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("kvtest-")) std::filesystem::remove_all(it->path(), ec);
  }

  te::ResourceLock lock_{"nginx-tests"};  // first: held before the sweep, released after the last
  std::string prefix_;
  pid_t started_ = 0;
};

// An HTTP request to nginx on 127.0.0.1:80 for `host`; the body, or "" when it fails.
inline std::string http_get(const std::string& host, const std::string& path = "/") {
  std::string out;
  if (te::run({"curl", "-s", "--max-time", "5", "-H", "Host: " + host, "http://127.0.0.1" + path}, &out) != 0) return "";
  return out;
}

// Polls until `host` answers `want` (nginx's workers take a moment after a reload).
inline bool serves(const std::string& host, const std::string& want, std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (http_get(host) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace kavrin::testing
