// The release and cloud test double (testenv/release_double.py) for the shell's tests: started on a
// free port of 127.0.0.1 in its own folder, stopped by pid.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "support/test_support.hpp"

namespace kavrin::shell {

// The release double, started on a free port of 127.0.0.1 and stopped by pid.
class ReleaseDouble {
 public:
  ReleaseDouble() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("python3", "python3", KAVRIN_RELEASE_DOUBLE, dir_.path().c_str(), nullptr);
      ::_exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(dir_ / "port")) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // What Python said is on stderr above.
        std::string why = WIFEXITED(st) && WEXITSTATUS(st) == 127 ? "python3 is missing"
                                                                   : "it needs python3 with python3-cryptography";
        throw std::runtime_error("the release double (testenv/release_double.py) exited: " + why +
                                 " (scripts/setup-deps installs them)");
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("the release double did not start");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    port_ = std::stoi(kavrin::testing::read_file(dir_ / "port"));
    pubkey_ = kavrin::testing::read_file(dir_ / "pubkey");
  }
  ~ReleaseDouble() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& pubkey() const { return pubkey_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  void offer(const Json& release) { kavrin::testing::write_file(dir_ / "release.json", release.dump()); }
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "requests.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  kavrin::testing::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string pubkey_;
};

}  // namespace kavrin::shell
