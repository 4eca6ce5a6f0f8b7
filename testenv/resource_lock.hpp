// A machine-wide server (the system nginx, PostgreSQL's cluster 15/main, Redis on its default port)
// is held by one test process at a time, across ctest's cases, concurrent window test files and
// other checkouts on the same machine: an exclusive flock on /tmp/kavrin-<name>.lock, released when
// the process ends, also when it crashes. The names are those of ctest's RESOURCE_LOCK
// (resource_locks.cmake) and of the window tests' resourceLock (e2e/lib/locks.ts).
#pragma once
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kavrin::testenv {

class ResourceLock {
 public:
  explicit ResourceLock(const std::string& name) {
    std::string path = "/tmp/kavrin-" + name + ".lock";
    fd_ = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    // Another user's umask must not leave the file closed to the next one.
    ::fchmod(fd_, 0666);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        throw std::runtime_error("cannot lock " + path + ": " + std::strerror(errno));
      }
    }
  }
  ~ResourceLock() { ::close(fd_); }
  ResourceLock(const ResourceLock&) = delete;
  ResourceLock& operator=(const ResourceLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace kavrin::testenv
