// The POSIX pieces every subsystem needs the same way: a descriptor owner, errno as a CoreError, a
// whole write, and the user's home folder.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kavrin::posix {

// Owns one file descriptor and closes it on every path out; move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it (to close it by hand and see the close's own error).
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the one held (close errors are not reported) and takes `fd`.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Throws CoreError io with the system's text for `err` ("No such file or directory (os error 2)").
[[noreturn]] void throw_errno(int err);

// Writes all of `bytes`, again after EINTR and after partial writes. Answers 0, or the errno of the
// write that failed; never throws. Sockets are written with MSG_NOSIGNAL, so a closed peer is EPIPE
// rather than a SIGPIPE.
int write_all(int fd, std::string_view bytes) noexcept;

// $HOME when it is set and not empty, else the passwd entry's folder (getpwuid_r); nullopt when
// neither names one.
std::optional<std::string> home_dir();

}  // namespace kavrin::posix
