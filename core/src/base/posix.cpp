/*
 * Wraps a few system calls so that callers deal with owned descriptors, CoreError exceptions or
 * plain errno values. write_all serves files and sockets alike: it tries send first and turns to
 * write once the system says the descriptor is no socket.
 */
#include "base/posix.hpp"

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "base/error.hpp"

namespace kavrin::posix {

void Fd::reset(int fd) noexcept {
  // Passing the descriptor already held keeps it open instead of storing a closed number.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

void throw_errno(int err) { throw CoreError::from_io(std::error_code(err, std::system_category())); }

int write_all(int fd, std::string_view bytes) noexcept {
  bool socket = true;  // until send() says otherwise
  size_t off = 0;
  while (off < bytes.size()) {
    const char* p = bytes.data() + off;
    size_t left = bytes.size() - off;
    ssize_t n = socket ? ::send(fd, p, left, MSG_NOSIGNAL) : ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (socket && errno == ENOTSOCK) {
        // off has not moved, so the same bytes are tried again with write.
        socket = false;
        continue;
      }
      return errno;
    }
    if (n == 0) return EIO;  // nothing taken from a non-empty write: looping would never end
    off += static_cast<size_t>(n);
  }
  return 0;
}

std::optional<std::string> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  std::vector<char> buf(16384);
  for (;;) {
    passwd pw{};
    passwd* res = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res);
    // The buffer doubles from 16 KiB while the entry does not fit; at 1 MiB the search gives up
    // with nullopt.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == 0 && res && res->pw_dir && *res->pw_dir) return std::string(res->pw_dir);
    return std::nullopt;
  }
}

}  // namespace kavrin::posix
