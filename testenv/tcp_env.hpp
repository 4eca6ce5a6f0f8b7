// Plain TCP pieces for the tunnel tests and benchmarks: small servers on a loopback address with a
// free port and one thread per connection (stopped and joined with the object, also when a test
// fails), and blocking client calls with time limits so a broken tunnel fails a test instead of
// hanging it.
//
// Header-only so the test binary and the benchmarks can both include it.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kavrin::testenv {

inline void set_io_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A socket address for an IPv4 or IPv6 literal.
inline socklen_t make_sockaddr(const std::string& host, uint16_t port, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
  return sizeof *a;
}

// A connected socket with 30-second I/O limits, or -1.
inline int connect_tcp(uint16_t port, const std::string& host = "127.0.0.1") {
  sockaddr_storage ss;
  socklen_t len = make_sockaddr(host, port, ss);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  set_io_timeout(fd, 30);
  return fd;
}

inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer's end of stream (or an error or time-out).
inline std::string recv_all(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Reads exactly n bytes; fewer when the stream ends first.
inline std::string recv_exact(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// Whether the peer closed: the next read sees the end of stream (or a reset).
inline bool peer_closed(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Accepts on host:port (port 0: a free one) and runs the handler for each connection on a thread of
// its own; the socket is closed when the handler returns.
class TcpServer {
 public:
  using Handler = std::function<void(int fd)>;

  explicit TcpServer(Handler handler, const std::string& host = "127.0.0.1", uint16_t port = 0)
      : handler_(std::move(handler)) {
    sockaddr_storage ss;
    socklen_t len = make_sockaddr(host, port, ss);
    listen_fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listen_fd_, 512) != 0) {
      ::close(listen_fd_);
      listen_fd_ = -1;
      return;
    }
    socklen_t got = sizeof ss;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &got);
    port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~TcpServer() {
    stopping_ = true;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (accept_thread_.joinable()) accept_thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_)
        if (!c->done) ::shutdown(c->fd, SHUT_RDWR);
    }
    for (auto& c : conns_) c->thread.join();
  }
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  struct Conn {
    int fd = -1;
    bool done = false;  // under mu_
    std::thread thread;
  };

  void accept_loop() {
    while (!stopping_) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      set_io_timeout(fd, 30);
      ++accepted_;
      std::lock_guard lk(mu_);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      Conn* raw = c.get();
      c->thread = std::thread([this, raw] {
        handler_(raw->fd);
        std::lock_guard lk2(mu_);
        ::close(raw->fd);
        raw->done = true;
      });
      conns_.push_back(std::move(c));
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> conns_;
};

// Handlers.

// Reads the whole request up to the client's end of stream, then answers with what it read and
// closes: a tunnel must pass on the half-close and still carry the answer back.
inline void answer_after_eof(int fd) {
  std::string all = recv_all(fd);
  send_all(fd, all);
}

// Echoes as data arrives.
inline void echo(int fd) {
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
    if (!send_all(fd, std::string_view(buf, static_cast<size_t>(n)))) return;
}

// The byte at offset i of the firehose stream.
inline char pattern_byte(uint64_t i) { return static_cast<char>(i % 251); }

// Sends `total` bytes of the pattern as fast as the reader takes them, counting what it handed to
// the kernel.
struct Firehose {
  uint64_t total;
  std::shared_ptr<std::atomic<uint64_t>> sent = std::make_shared<std::atomic<uint64_t>>(0);
  void operator()(int fd) const {
    std::string block(65536, '\0');
    uint64_t off = 0;
    while (off < total) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), total - off));
      for (size_t i = 0; i < n; ++i) block[i] = pattern_byte(off + i);
      ssize_t w = ::send(fd, block.data(), n, MSG_NOSIGNAL);
      if (w <= 0) return;
      off += static_cast<uint64_t>(w);
      *sent = off;
    }
  }
};

// Answers one HTTP/1.0 request with `body`.
struct HttpResponder {
  std::string body;
  void operator()(int fd) const {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body);
  }
};

}  // namespace kavrin::testenv
