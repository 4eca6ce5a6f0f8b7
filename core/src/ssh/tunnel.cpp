#include "ssh/tunnel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

#include "ssh/channel_sink.hpp"

namespace kavrin::ssh {

namespace {

// One read from the socket.
constexpr size_t kPiece = 64 * 1024;
// The most one readiness call reads from the socket, so one busy connection cannot starve the
// others of the reactor.
constexpr size_t kReadsPerWake = 4 * kPiece;

// Shared by every connection of the reactor thread: nothing waits between filling and using it.
char* scratch() {
  thread_local std::array<char, kPiece> buf;
  return buf.data();
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

struct Finished {
  std::atomic<bool> done{false};
  Notify notify;
};

// Lives on the reactor thread from start() to finish(); keeps itself alive in between, since libssh
// holds a raw pointer to it for the socket's poll.
//
// Changing what the socket is polled for adds or removes it in libssh's poll, which must not happen
// while libssh walks that poll on behalf of another descriptor: only in our own socket callback
// (answering -1, which makes libssh start its walk again), at the end of a turn (on_turn), or in
// posted work.
class SocketTunnel final : public ChannelSink, public std::enable_shared_from_this<SocketTunnel> {
 public:
  SocketTunnel(std::shared_ptr<Channel> ch, int fd, std::shared_ptr<Finished> finished)
      : ch_(std::move(ch)), fd_(fd), finished_(std::move(finished)) {}
  ~SocketTunnel() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void start() {
    core_ = ch_->core();
    if (!core_ || channel_lost(*core_)) {
      finish();
      return;
    }
    event_ = ch_->reactor().event();
    self_ = shared_from_this();
    // What the server sent before the tunnel took the channel over goes out first.
    for (auto& e : attach_sink(*core_, weak_from_this())) {
      using K = ChannelEvent::Kind;
      if (e.kind == K::Data)
        pending_ += e.bytes;
      else if (e.kind == K::Eof)
        down_eof_ = true;
      else if (e.kind == K::Closed)
        peer_closed();
      else if (e.kind == K::Lost)
        lost_ = true;
    }
    if (!lost_) write_down();
    settle();
  }

  // Channel data, in libssh's callback: `len` is everything libssh holds for us.
  size_t on_data(const char* data, size_t len) override {
    if (down_done_) return len;  // the client cannot take it any more
    if (blocked_down()) {
      // The socket is full; libssh keeps the bytes in order and the window closed.
      held_ = len;
      return 0;
    }
    size_t n = send_some(data, len);
    held_ = down_done_ ? 0 : len - n;
    return down_done_ ? len : n;
  }

  void on_eof() override {
    down_eof_ = true;
    write_down();
  }

  void on_end(const std::string&) override {
    if (channel_lost(*core_)) {
      lost_ = true;
    } else {
      peer_closed();
      write_down();
    }
    // The channel may be gone, and with it its end-of-turn calls: settle from posted work.
    ch_->reactor().post([self = shared_from_this()] { self->settle(); });
  }

  void on_turn() override { settle(); }

 private:
  // The peer closed the channel: nothing more comes and nothing more may be sent. Our answering
  // close makes libssh's buffer unreadable, so what it holds moves to `pending_` now.
  void peer_closed() {
    down_eof_ = true;
    up_done_ = true;
    if (pending_at_ == pending_.size()) {
      take_held();
      return;
    }
    // Behind what is still pending: nothing more can arrive, so this is bounded by the window.
    size_t at = pending_.size();
    pending_.resize(at + held_);
    pending_.resize(at + read_held(*core_, pending_.data() + at, held_));
    held_ = 0;
  }

  // Moves everything libssh holds into `pending_` (empty before) in one read. A read out of libssh
  // opens the channel's window again whatever it still holds, so reading only when the last batch
  // has gone out bounds what can pile up to about two windows.
  void take_held() {
    pending_.resize(held_);
    pending_at_ = 0;
    size_t k = held_ ? read_held(*core_, pending_.data(), held_) : 0;
    pending_.resize(k);
    held_ = 0;
  }

  bool blocked_down() const { return held_ > 0 || pending_at_ < pending_.size(); }

  // Sends what the socket takes now; a failed socket ends the download side.
  size_t send_some(const char* data, size_t len) {
    ssize_t n = ::send(fd_, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (would_block(errno) || errno == EINTR) return 0;
    failed_ = true;
    down_done_ = true;
    return 0;
  }

  // Moves what waits for the socket (ours first, then libssh's) until the socket is full; at the
  // peer's EOF with nothing left, half-closes the socket.
  void write_down() {
    while (!down_done_) {
      if (pending_at_ < pending_.size()) {
        pending_at_ += send_some(pending_.data() + pending_at_, pending_.size() - pending_at_);
        if (pending_at_ < pending_.size()) return;
        pending_.clear();
        pending_at_ = 0;
      }
      if (held_ == 0) break;
      take_held();
      if (pending_.empty()) break;
    }
    if (!down_done_ && down_eof_ && !blocked_down()) {
      ::shutdown(fd_, SHUT_WR);
      down_done_ = true;
    }
  }

  // Reads the socket as far as the channel's window reaches; the client's EOF becomes the
  // channel's after what was queued.
  void read_up() {
    size_t budget = kReadsPerWake;
    while (!up_done_ && budget > 0) {
      size_t room = std::min({send_window(*core_), kPiece, budget});
      if (room == 0) return;
      ssize_t n = ::recv(fd_, scratch(), room, MSG_DONTWAIT);
      if (n > 0) {
        budget -= static_cast<size_t>(n);
        if (!send_now(*core_, scratch(), static_cast<size_t>(n))) {
          failed_ = true;
          up_done_ = true;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && would_block(errno)) return;
      up_done_ = true;
      if (n == 0)
        send_eof_now(*core_);
      else
        failed_ = true;
    }
  }

  short wanted() const {
    if (fd_ < 0) return 0;
    short m = 0;
    if (!up_done_ && send_window(*core_) > 0) m |= POLLIN;
    if (!down_done_ && blocked_down()) m |= POLLOUT;
    return m;
  }

  // Polls the socket for what it waits for; answers whether libssh's poll changed.
  bool rewatch() {
    short m = wanted();
    if (m == watching_) return false;
    if (watching_) ssh_event_remove_fd(event_, fd_);
    watching_ = 0;
    if (m && ssh_event_add_fd(event_, fd_, m, on_ready, this) == SSH_OK) watching_ = m;
    return true;
  }

  static int on_ready(socket_t, int revents, void* user) {
    // A write to libssh may flush the connection, and libssh then walks the whole poll again from
    // inside this call: another tunnel called from there would reuse the scratch buffer under us and
    // change the poll set the outer walk is indexing. It waits for the next walk (the poll is
    // level-triggered, so nothing is missed).
    thread_local bool inside = false;
    if (inside) return 0;
    inside = true;
    struct Leave {
      ~Leave() { inside = false; }
    } leave;
    auto self = static_cast<SocketTunnel*>(user)->shared_from_this();
    // An error or hang-up shows in whichever call comes next.
    bool trouble = revents & (POLLERR | POLLHUP | POLLNVAL);
    if (revents & POLLOUT || (trouble && (self->watching_ & POLLOUT))) self->write_down();
    if (revents & POLLIN || (trouble && (self->watching_ & POLLIN))) self->read_up();
    if (self->failed_) self->down_done_ = self->up_done_ = true;
    return self->rewatch() ? -1 : 0;
  }

  // Outside libssh's poll walk: ends the tunnel when there is nothing left to do, else polls the
  // socket for what it waits for.
  void settle() {
    if (fd_ < 0) return;
    if (lost_) {
      finish();
      return;
    }
    if (failed_) down_done_ = up_done_ = true;
    if (down_done_ && up_done_) {
      // Our close goes out after the queued writes; the socket closes once it has.
      close_now(*core_);
      if (failed_ || closed_now(*core_)) {
        finish();
        return;
      }
    }
    rewatch();
  }

  void finish() {
    if (watching_) ssh_event_remove_fd(event_, fd_);
    watching_ = 0;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    finished_->done = true;
    finished_->notify.notify_waiters();
    self_.reset();  // every caller holds its own reference for the rest of its call
  }

  std::shared_ptr<Channel> ch_;
  int fd_;
  std::shared_ptr<Finished> finished_;
  std::shared_ptr<SocketTunnel> self_;
  std::shared_ptr<ChannelCore> core_;
  ssh_event event_ = nullptr;
  short watching_ = 0;
  // Download: bytes libssh holds for us (the socket was full), and the rest of a piece taken out of
  // libssh that the socket did not take.
  size_t held_ = 0;
  std::string pending_;
  size_t pending_at_ = 0;
  bool down_eof_ = false, down_done_ = false;
  bool up_done_ = false;
  bool failed_ = false, lost_ = false;
};

struct StartTunnel {
  std::shared_ptr<SocketTunnel> tunnel;
  void operator()() const { tunnel->start(); }
};

}  // namespace

Task<void> relay_socket(std::shared_ptr<Channel> channel, int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  auto finished = std::make_shared<Finished>();
  auto& reactor = channel->reactor();
  StartTunnel start{std::make_shared<SocketTunnel>(std::move(channel), fd, finished)};
  bool started = true;
  try {
    co_await reactor.run(std::move(start));
  } catch (const CoreError&) {
    started = false;  // the reactor has stopped; the tunnel's destructor closes the socket
  }
  if (!started) co_return;
  for (;;) {
    auto t = finished->notify.ticket();
    if (finished->done) break;
    co_await finished->notify.wait(t);
  }
}

}  // namespace kavrin::ssh
