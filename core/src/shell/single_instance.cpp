/*
 * Lets one process per folder and name run as the primary and passes later launches on to it. An
 * flock on the lock file decides the role, and only its holder may replace the socket beside it.
 * The primary answers on a thread of its own; a later launch connects, sends its arguments and
 * working directory as one line of JSON, and waits for "ok". The lock is taken before the socket
 * is touched and released after the socket is gone.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/posix.hpp"
#include "util/files.hpp"

namespace kavrin::shell {

namespace {
constexpr std::string_view kTarget = "kavrin_lib::shell::single_instance";

bool fill_addr(sockaddr_un& addr, const std::filesystem::path& p) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string s = p.string();
  // The path must leave room for its terminating zero. With Linux's 108-byte field, 107 characters
  // fit and 108 are refused instead of being cut short.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// Reads one line (at most 1 MiB) with a deadline.
std::optional<std::string> read_line(int fd, int timeout_ms) {
  std::string buf;
  // One deadline covers the whole line, so a sender that trickles bytes cannot extend it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (buf.find('\n') == std::string::npos && buf.size() < (1u << 20)) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    // Must come before poll, which would wait forever on a negative timeout.
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char tmp[4096];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(tmp, static_cast<size_t>(n));
  }
  size_t nl = buf.find('\n');
  // Reached without a newline when the peer closed early, recv failed or the size limit was hit; a
  // partial line is never returned.
  if (nl == std::string::npos) return std::nullopt;
  return buf.substr(0, nl);
}

bool hand_over(const std::filesystem::path& sock, const std::vector<std::string>& args, const std::string& cwd) {
  sockaddr_un addr;
  if (!fill_addr(addr, sock)) return false;
  // The running instance may still be binding its socket: retry for a few seconds.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      Json msg = {{"args", args}, {"cwd", cwd}};
      bool ok = posix::write_all(fd, json::dump_text(msg) + "\n") == 0;
      auto ack = ok ? read_line(fd, 5000) : std::nullopt;
      ::close(fd);
      return ack && *ack == "ok";
    }
    ::close(fd);
    ::usleep(100 * 1000);
  }
  return false;
}
}  // namespace

std::filesystem::path SingleInstance::default_folder() {
  // An unset, empty or relative value is ignored. The fallback carries the user id, for example
  // "kavrin-1000", to keep users apart.
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && r[0] == '/') return r;
  std::filesystem::path p = std::filesystem::temp_directory_path() / ("kavrin-" + std::to_string(::getuid()));
  files::create_dirs(p, 0700);
  return p;
}

std::pair<SingleInstance::Role, std::unique_ptr<SingleInstance>> SingleInstance::acquire(
    const std::filesystem::path& folder, const std::string& name, const std::vector<std::string>& args,
    const std::string& cwd, OnSecond on_second) {
  files::create_dirs(folder, 0700);
  // A folder of another user (or one others may write) is not ours to trust.
  struct stat st{};
  // The mask picks the write bits of group and others: 0755 passes, 0775 leaves 0020 and is
  // refused.
  if (::stat(folder.c_str(), &st) != 0 || st.st_uid != ::getuid() || (st.st_mode & 0022)) {
    log::warn(kTarget, "the runtime folder is not private; running without the single-instance lock");
    return {Role::Failed, nullptr};
  }
  std::filesystem::path lock = folder / (name + ".lock");
  std::filesystem::path sock = folder / (name + ".sock");
  // The file itself is left in place and means nothing; only the lock on it counts. The kernel
  // drops that when the process dies, and O_CLOEXEC keeps it from passing to an executed program.
  int lfd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lfd < 0) return {Role::Failed, nullptr};
  if (::flock(lfd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lfd);
    return {hand_over(sock, args, cwd) ? Role::HandedOver : Role::Failed, nullptr};
  }
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->lock_fd_ = lfd;
  self->sock_path_ = sock;
  self->on_second_ = std::move(on_second);
  ::unlink(sock.c_str());  // a stale socket of an instance that died; we hold the lock now
  sockaddr_un addr;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The mode is set before listen, so nobody can connect earlier. A launch that tries in between
  // is refused and retries in hand_over.
  if (fd < 0 || !fill_addr(addr, sock) || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(sock.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    if (fd >= 0) ::close(fd);
    log::warn(kTarget, "cannot listen for second launches");
    // Still the primary, since the lock is held, but later launches cannot hand over and end as
    // Failed.
    return {Role::Primary, std::move(self)};
  }
  self->listen_fd_ = fd;
  // Started last, because serve() reads listen_fd_ and on_second_ without a lock. The raw pointer
  // stays valid when the unique_ptr moves, and the destructor joins the thread.
  self->thread_ = std::thread([p = self.get()] { p->serve(); });
  return {Role::Primary, std::move(self)};
}

void SingleInstance::serve() {
  for (;;) {
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the socket was shut down
    }
    auto line = read_line(c, 5000);
    std::vector<std::string> args;
    std::string cwd;
    bool ok = false;
    if (line) {
      if (auto j = json::parse_strict(*line); j && j->is_object()) {
        try {
          // Missing keys take the empty defaults and still count as ok; a value of the wrong type
          // throws and is answered with "bad".
          args = j->value("args", std::vector<std::string>{});
          cwd = j->value("cwd", std::string{});
          ok = true;
        } catch (const std::exception&) {
        }
      }
    }
    // Answered before the callback runs, so the second process need not wait for it: "ok" means
    // received, not handled.
    posix::write_all(c, ok ? "ok\n" : "bad\n");
    ::close(c);
    // Runs on this thread, so it holds up further launches and must not destroy this object, whose
    // destructor joins the thread.
    if (ok && on_second_) on_second_(std::move(args), std::move(cwd));
  }
}

SingleInstance::~SingleInstance() {
  if (listen_fd_ >= 0) {
    ::shutdown(listen_fd_, SHUT_RDWR);
    // The shutdown makes accept4 fail, which ends serve(). The descriptor is closed only after the
    // join, so its number cannot be reused while the thread still uses it.
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    ::unlink(sock_path_.c_str());
  }
  // Released last: a new primary could otherwise bind its socket and then have it unlinked here.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace kavrin::shell
