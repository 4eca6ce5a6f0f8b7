// An X server of a test's own for the shell's tests that need a real display.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kavrin::testing {

// Xvfb on a display number of its own (tried from one derived from the pid until a server starts);
// stopped by its pid.
class Xvfb {
 public:
  Xvfb() {
    int first = 200 + int(::getpid() % 5000);
    for (int n = first; n < first + 50 && display_.empty(); ++n) {
      if (::access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0) continue;
      start(n);
    }
  }
  ~Xvfb() { stop(); }
  const std::string& display() const { return display_; }

 private:
  // Xvfb writes the number to the pipe once it accepts connections; it exits when the number is taken.
  void start(int n) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::string display = ":" + std::to_string(n), fd = std::to_string(fds[1]);
      // -noreset: by default Xvfb resets once its last client leaves, and a program started just then
      // (the next case of a test) finds no display to open.
      ::execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
               "tcp", "-noreset", (char*)nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    // The whole line: Xvfb treats a closed pipe before its line break as fatal.
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos && ::read(fds[0], &c, 1) == 1) line += c;
    ::close(fds[0]);
    if (!line.empty() && std::atoi(line.c_str()) == n) {
      display_ = ":" + std::to_string(n);
      return;
    }
    stop();
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace kavrin::testing
