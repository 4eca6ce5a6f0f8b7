#include "ssh/reactor.hpp"
#include "ssh/channel_sink.hpp"
#include "ssh/pipeline.hpp"
#include "ssh/readahead.hpp"

#include <libssh/server.h>  // ssh_set_message_callback serves clients too
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/log.hpp"

namespace kavrin::ssh {

std::string error_text(ssh_session s) {
  const char* t = s ? ssh_get_error(s) : nullptr;
  std::string text = t ? t : "";
  return text.empty() ? std::string("unknown SSH error") : text;
}

// ---- Reactor --------------------------------------------------------------------------------------

namespace {
int on_wake_fd(socket_t fd, int, void*) {
  uint64_t n;
  while (::read(fd, &n, sizeof n) > 0) {
  }
  return 0;
}
}  // namespace

namespace {
// libssh speaks through our log. At its warning level it reports refused methods, refused channel
// opens and similar expected events; only transport failures are warnings for us.
void libssh_log(int, const char*, const char* buffer, void*) {
  std::string_view text = buffer ? buffer : "";
  if (text.find("Socket error") != std::string_view::npos)
    log::warn("kavrin_lib::ssh::libssh", text);
  else
    log::debug("kavrin_lib::ssh::libssh", text);
}
}  // namespace

std::shared_ptr<Reactor> Reactor::create() {
  static std::once_flag once;
  std::call_once(once, [] {
    ssh_init();
  });
  std::shared_ptr<Reactor> r(new Reactor());
  r->thread_ = std::thread(run_thread, std::weak_ptr<Reactor>(r));
  r->thread_id_ = r->thread_.get_id();
  return r;
}

Reactor::Reactor() {
  event_ = ssh_event_new();
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ssh_event_add_fd(event_, wake_fd_, POLLIN, on_wake_fd, this);
}

// The thread holds the reactor for one turn at a time. When the last owner lets go inside a turn
// (a posted job or a callback held it), the reactor is destroyed here, after that turn, instead of
// under it; when an owner on another thread lets go between turns, its destructor joins the thread,
// which finds nothing left to lock.
void Reactor::run_thread(std::weak_ptr<Reactor> weak) {
  ::pthread_setname_np(::pthread_self(), "ssh-reactor");  // for profilers and per-thread CPU figures
  // libssh keeps its log level and callback per thread.
  ssh_set_log_level(SSH_LOG_WARNING);
  ssh_set_log_callback(libssh_log);
  while (auto self = weak.lock())
    if (!self->turn()) break;
}

Reactor::~Reactor() {
  stop();
  // Nobody owned the loop when it was let go: the ending turns (posted work, abandoned waits) run
  // here, on this thread or on the reactor's own, which has no other turn left.
  while (turn()) {
  }
  if (event_) {
    ssh_event_remove_fd(event_, wake_fd_);
    ssh_event_free(event_);
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool Reactor::post(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (exited_) return false;
    posted_.push_back(std::move(fn));
  }
  has_posted_.store(true, std::memory_order_release);
  // From the loop's own thread (a channel's window top-up, its release) the turn sees the work
  // without a wake-up: the drain stops at has_posted_ and the next poll does not wait.
  if (on_thread()) return true;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  return true;
}

void Reactor::stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) {
    if (on_thread())
      thread_.detach();  // called from inside the loop, which ends at its next turn
    else
      thread_.join();
  }
}

void Reactor::add_poller(Poller p) { pollers_.push_back(std::move(p)); }

void Reactor::add_turn_hook(std::function<void(Clock::time_point)> fn) { hooks_.push_back(std::move(fn)); }

void Reactor::wake_at(Clock::time_point t) { next_wake_ = std::min(next_wake_, t); }

void Reactor::run_pollers() {
  for (auto it = pollers_.begin(); it != pollers_.end();) {
    it->wake_at = Clock::time_point::max();
    if (it->step(*it)) {
      it = pollers_.erase(it);
    } else {
      next_wake_ = std::min(next_wake_, it->wake_at);
      ++it;
    }
  }
}

bool Reactor::turn() {
  std::vector<std::function<void()>> fns;
  bool stopping;
  {
    std::lock_guard lk(mu_);
    if (exited_) return false;
    fns.swap(posted_);
    has_posted_.store(false, std::memory_order_relaxed);
    stopping = stopping_;
  }
  for (auto& f : fns) f();
  if (stopping) {
    // Whatever still waits learns that the connection is gone; posted work still runs.
    auto pending = std::move(pollers_);
    for (auto& p : pending)
      if (p.abandon) p.abandon();
    std::lock_guard lk(mu_);
    if (posted_.empty()) {
      exited_ = true;
      return false;
    }
    return true;
  }
  next_wake_ = Clock::time_point::max();
  run_pollers();
  auto now = Clock::now();
  auto hooks = hooks_;  // a hook may add another
  for (auto& h : hooks) h(now);

  int timeout_ms = 1000;
  {
    std::lock_guard lk(mu_);
    if (!posted_.empty() || stopping_) timeout_ms = 0;
  }
  if (timeout_ms && next_wake_ != Clock::time_point::max()) {
    auto d = std::chrono::ceil<std::chrono::milliseconds>(next_wake_ - Clock::now()).count();
    timeout_ms = static_cast<int>(std::clamp<int64_t>(d, 0, timeout_ms));
  }
  // Level-triggered poll over every socket of the chain; drain what is ready before the next turn,
  // unless work was posted meanwhile: a keystroke (Ctrl+C under a flood) is written at the turn's
  // start and must not wait behind the output still arriving.
  int rc = ssh_event_dopoll(event_, timeout_ms);
  for (int i = 0; rc == SSH_OK && i < 64 && !eager_ && !has_posted_.load(std::memory_order_acquire); ++i)
    rc = ssh_event_dopoll(event_, 0);
  return true;
}

// ---- Channels -------------------------------------------------------------------------------------

class ChannelCore : public std::enable_shared_from_this<ChannelCore> {
 public:
  // Reactor thread only.
  ssh_channel ch = nullptr;
  std::weak_ptr<ConnState> conn;
  ssh_channel_callbacks_struct cb{};
  std::string wbuf;
  size_t woff = 0;
  uint64_t queued = 0, written = 0;
  bool eof_requested = false, eof_sent = false;
  bool close_requested = false, close_sent = false;
  bool remote_closed = false, counted = false;
  std::string write_error;

  std::weak_ptr<Reactor> reactor;

  // Shared with the reading task.
  mutable std::mutex mu;
  std::deque<ChannelEvent> events;
  std::optional<ChannelEvent> end;  // Closed or Lost, answered for ever after
  bool interrupted = false;
  std::function<void(ChannelEvent)> waiter;
  std::optional<int> exit_status;

  // Flow control. While `hold` is set the data callbacks consume nothing: libssh keeps the bytes in
  // its channel buffers and stops growing the window, so the server stops sending. What the peer
  // sends after held data (EOF, exit status, close) waits in `behind` so that it keeps its place
  // after the data. Reactor thread, except `hold`.
  std::atomic<bool> hold{false};
  bool holding = false;
  std::vector<ChannelEvent> behind;
  // The same hold, taken by itself: with a read limit, standard output beyond `read_limit` queued
  // bytes stays in libssh until the reader has taken half of the queue. Under mu.
  size_t read_limit = 0;
  size_t read_queued = 0;
  bool wake_pending = false;
  bool limit_held = false, release_posted = false;

  // Reactor thread: a non-data message from the peer, kept behind held data.
  void peer_event(ChannelEvent e) {
    if (holding) {
      behind.push_back(std::move(e));
      return;
    }
    if (e.kind == ChannelEvent::Kind::Closed) remote_closed = true;
    push(std::move(e));
  }

  // Reactor thread: the held data is delivered, then what waited behind it.
  void unheld() {
    holding = false;
    auto later = std::move(behind);
    behind.clear();
    for (auto& e : later) peer_event(std::move(e));
  }

  // Reactor thread: how many of `len` offered standard-output bytes fit under the read limit; when
  // not all do, the limit holds the rest.
  size_t room_for(size_t len) {
    std::lock_guard lk(mu);
    if (end || read_limit == 0) return len;
    size_t room = read_limit > read_queued ? read_limit - read_queued : 0;
    if (room < len) limit_held = true;
    return std::min(room, len);
  }

  // Reactor thread: reading may go on; libssh's buffered bytes are read out (which grows the window
  // again), since no new packet will come to hand them to the callback.
  void release_hold() {
    {
      std::lock_guard lk(mu);
      release_posted = false;
    }
    // What is queued comes before what libssh holds.
    drain();
    if (hold.load() || !ch) return;
    if (holding) read_out_held();
    // A narrowed window is topped up here too: the server may have used it all up while reading
    // was held, and then sends nothing that would top it up.
    if (narrow_window) regrant();
  }

  void read_out_held() {
    if (read_limit_set() && !take_all_held()) return;  // the limit holds on; the reader releases it again
    char buf[32768];
    for (int is_stderr : {0, 1}) {
      for (;;) {
        size_t want = is_stderr ? sizeof buf : room_for(sizeof buf);
        if (want == 0) return;  // the limit holds on; the reader releases it again
        int n = ssh_channel_read_nonblocking(ch, buf, static_cast<uint32_t>(want), is_stderr);
        if (n <= 0) break;
        if (is_stderr)
          push(ChannelEvent{ChannelEvent::Kind::Stderr, std::string(buf, static_cast<size_t>(n)), 0});
        else
          data_in(buf, static_cast<size_t>(n));
      }
    }
    {
      std::lock_guard lk(mu);
      limit_held = false;
    }
    libssh_held = 0;
    // The reads may have handled packets whose callbacks already let the hold go.
    if (holding) unheld();
  }

  bool read_limit_set() {
    std::lock_guard lk(mu);
    return read_limit > 0;
  }

  // Reactor thread, for a read-limited channel: what libssh holds, taken in one read once the queue
  // has room, queued in packet-sized pieces. libssh 0.10 reopens the window in full after every read
  // that leaves it under half, whatever it still holds, so a partial read let the server send a
  // window more on top of the held bytes at every resume. False while the queue is full.
  bool take_all_held() {
    int held = ssh_channel_poll(ch, 0);
    if (held <= 0) return true;
    if (room_for(static_cast<size_t>(held)) == 0) return false;
    std::string all(static_cast<size_t>(held), '\0');
    int n = ssh_channel_read_nonblocking(ch, all.data(), static_cast<uint32_t>(held), 0);
    constexpr size_t kPiece = 32768;
    for (size_t at = 0; n > 0 && at < static_cast<size_t>(n); at += kPiece)
      data_in(all.data() + at, std::min(kPiece, static_cast<size_t>(n) - at));
    if (n > 0) libssh_held = static_cast<uint32_t>(held - n);
    return true;
  }

  // Output batching (Channel::batch_output), reactor thread. While a stream of output runs, standard
  // output gathers in `staged` and reaches the reader in pieces of up to `batch_bytes`, or after
  // `batch_delay` at the latest: each piece costs the reader a thread hop and its consumer (a
  // terminal's event) a fixed price, whatever its size. The first `burst_free` bytes after a quiet
  // spell pass at once, so an echo or a prompt never waits. Staged bytes count as queued.
  size_t batch_bytes = 0;  // 0: every read is handed over as it comes
  size_t burst_free = 0;
  Clock::duration batch_delay{};
  std::string staged;
  Clock::time_point staged_at{}, last_arrival{};
  size_t burst = 0;  // bytes since the last quiet spell

  // Reactor thread: standard output taken from libssh (already allowed by the read limit).
  void data_in(const char* data, size_t n) {
    if (batch_bytes == 0) {
      push(ChannelEvent{ChannelEvent::Kind::Data, std::string(data, n), 0});
      return;
    }
    auto now = Clock::now();
    if (now - last_arrival > batch_delay) burst = 0;
    last_arrival = now;
    burst += n;
    if (staged.empty()) {
      staged.reserve(batch_bytes);
      staged_at = now;
    }
    staged.append(data, n);
    bool full;
    {
      std::lock_guard lk(mu);
      read_queued += n;
      full = read_limit > 0 && read_queued >= read_limit;
    }
    // Handed over once the piece is full, once the read limit lets nothing more in, or at once
    // while the burst is still short.
    if (staged.size() >= batch_bytes || full || burst <= burst_free) hand_staged();
  }

  // Reactor thread: the staged output goes to the reader's queue (already counted).
  void hand_staged() {
    if (staged.empty()) return;
    ChannelEvent e{ChannelEvent::Kind::Data, std::move(staged), 0};
    staged = std::string();
    enqueue(std::move(e), true);
  }

  // Reactor thread, once a turn: output staged for its delay's length goes; otherwise the loop is
  // told when to come back for it.
  void staged_due(Clock::time_point now) {
    if (staged.empty()) return;
    if (now - staged_at >= batch_delay) {
      hand_staged();
    } else if (auto r = reactor.lock()) {
      r->wake_at(staged_at + batch_delay);
    }
  }

  std::weak_ptr<ChannelSink> sink;  // reactor thread
  bool has_sink = false;

  // A reader on the reactor thread (Channel::read_on_reactor), reactor thread only. A task woken per
  // event cost the worker threads about 16 context switches each, far more than the event itself.
  std::weak_ptr<ChannelReader> direct;
  bool has_direct = false;
  size_t direct_join = 0;
  bool draining = false;   // an event is being handed over (the reader may cause another push)
  bool end_given = false;  // Closed or Lost went to the reader

  // Hands the reader what is queued, in order, while it is ready; the end once the queue is empty.
  void drain() {
    if (!has_direct || draining) return;
    auto r = direct.lock();
    if (!r) return;
    draining = true;
    while (r->ready()) {
      std::optional<ChannelEvent> e;
      {
        std::lock_guard lk(mu);
        if (!events.empty()) {
          e = take_locked();
          // Data queued behind it on the same stream goes in one piece: its consumer pays per piece.
          bool data = e->kind == ChannelEvent::Kind::Data || e->kind == ChannelEvent::Kind::Stderr;
          while (data && !events.empty() && events.front().kind == e->kind &&
                 e->bytes.size() + events.front().bytes.size() <= direct_join)
            e->bytes += take_locked().bytes;
        } else if (end && !end_given) {
          end_given = true;
          e = *end;
        }
      }
      if (!e) break;
      r->on_event(std::move(*e));
    }
    draining = false;
  }

  // A receive window wider than libssh's own (reactor thread). libssh 0.10 opens a channel's window
  // to 1,280,000 bytes and adds to it only once less than half is left, so about 640 kB is in flight
  // per channel: 32 MB/s at 20 ms. It has no call that sets the window, but a read that asks for more
  // than the window and the buffered bytes together grows the window to that size; asked on standard
  // error, which a sink always empties, it takes nothing from the data. Renewed each quarter consumed.
  uint32_t wide_window = 0;
  uint64_t since_widen = 0;
  bool widen_posted = false;

  void widen() {
    widen_posted = false;
    since_widen = 0;
    if (!ch || wide_window == 0 || close_requested || remote_closed || !ssh_channel_is_open(ch) ||
        ssh_channel_is_eof(ch))
      return;
    // Never written (standard error stays empty), so left uninitialised: its pages are never touched
    // and cost no memory, where a zero-filled buffer would keep the window's size resident.
    static thread_local std::unique_ptr<char[]> scratch;
    static thread_local uint32_t scratch_size = 0;
    if (scratch_size < wide_window) {
      scratch.reset(new char[wide_window]);
      scratch_size = wide_window;
    }
    ssh_channel_read_timeout(ch, scratch.get(), wide_window, 1, 0);
  }

  void consumed(size_t n) {
    if (wide_window == 0) return;
    since_widen += n;
    if (since_widen < wide_window / 4 || widen_posted) return;
    auto r = reactor.lock();
    if (!r) return;
    widen_posted = true;
    // Outside libssh's packet callback, which must not handle packets itself.
    r->post([w = weak_from_this()] {
      if (auto c = w.lock()) c->widen();
    });
  }

  // A receive window narrower than libssh's own (reactor thread): libssh 0.10 keeps 1,280,000 bytes
  // open whatever the reader takes, which under a terminal flood stands between an interrupt and its
  // prompt. libssh's count of the window it granted is kept `kWindowBias` above the true one, so its
  // own top-ups (below half of its 1,280,000) never happen, and the window is topped up here to
  // `narrow_window` once what the server may still send plus what libssh holds falls under half.
  static constexpr uint32_t kWindowBias = 2 * 1024 * 1024;
  uint32_t narrow_window = 0;
  uint32_t* libssh_window = nullptr;  // libssh's field, biased
  uint32_t libssh_held = 0;           // standard output libssh kept after the last data callback
  bool regrant_posted = false;

  uint32_t open_window() const {
    return libssh_window && *libssh_window > kWindowBias ? *libssh_window - kWindowBias : 0;
  }

  // Reactor thread, in the data callback: the window is topped up once it is under half, outside
  // libssh's packet callback (which must not handle packets itself).
  void note_held(uint32_t held) {
    libssh_held = held;
    if (!narrow_window || regrant_posted || uint64_t(open_window()) + held >= narrow_window / 2) return;
    auto r = reactor.lock();
    if (!r) return;
    regrant_posted = true;
    r->post([w = weak_from_this()] {
      if (auto c = w.lock()) c->regrant();
    });
  }

  // Reactor thread, outside libssh's callbacks: tops the window up to `narrow_window`. A read on
  // standard error that asks for more than libssh's count makes libssh send the difference as a
  // window adjustment; what standard error held meanwhile is delivered, not lost.
  void regrant() {
    regrant_posted = false;
    if (!ch || !libssh_window || hold.load() || close_requested || remote_closed || !ssh_channel_is_open(ch) ||
        ssh_channel_is_eof(ch))
      return;
    uint64_t outstanding = uint64_t(open_window()) + libssh_held;
    if (outstanding >= narrow_window / 2) return;
    uint32_t grant = narrow_window - static_cast<uint32_t>(outstanding);
    uint32_t want = *libssh_window + grant;
    // Left uninitialised: only what standard error holds is ever written into it.
    static thread_local std::unique_ptr<char[]> scratch;
    static thread_local uint32_t scratch_size = 0;
    if (scratch_size < want) {
      scratch.reset(new char[want]);
      scratch_size = want;
    }
    int n = ssh_channel_read_timeout(ch, scratch.get(), want, 1, 0);
    if (n > 0) push(ChannelEvent{ChannelEvent::Kind::Stderr, std::string(scratch.get(), static_cast<size_t>(n)), 0});
  }

  void push(ChannelEvent e) {
    // What the peer sent after staged output keeps its place behind it.
    if (!staged.empty() && e.kind != ChannelEvent::Kind::Data) hand_staged();
    enqueue(std::move(e), false);
  }

  // `counted`: the data's bytes are already in read_queued (staged output).
  void enqueue(ChannelEvent e, bool counted) {
    std::function<void(ChannelEvent)> w;
    ChannelEvent give;
    bool terminal = e.kind == ChannelEvent::Kind::Closed || e.kind == ChannelEvent::Kind::Lost;
    if (has_sink && e.kind == ChannelEvent::Kind::Eof) {
      if (auto s = sink.lock()) {
        s->on_eof();
        return;
      }
    }
    if (has_sink && terminal) {
      if (auto s = sink.lock()) {
        {
          std::lock_guard lk(mu);
          if (end) return;
          end = e;
        }
        s->on_end(e.kind == ChannelEvent::Kind::Closed ? "Channel closed" : "the connection to the server was lost");
        return;
      }
    }
    {
      std::lock_guard lk(mu);
      if (end) return;
      if (e.kind == ChannelEvent::Kind::ExitStatus) exit_status = e.status;
      if (terminal) end = e;
      if (!terminal) {
        if (e.kind == ChannelEvent::Kind::Data && !counted) read_queued += e.bytes.size();
        events.push_back(std::move(e));
      }
      // A reader of a read-limited (bulk) channel is woken once a turn of the reactor rather than
      // for every packet: each wake-up is a thread hop, and a turn reads up to 64 socket buffers.
      if (waiter && e.kind == ChannelEvent::Kind::Data && read_limit > 0) {
        wake_pending = true;
      } else if (waiter) {
        w = std::move(waiter);
        waiter = nullptr;
        give = take_locked();
      }
    }
    if (w) w(std::move(give));
    if (has_direct) drain();
  }

  // Reactor thread, at the end of a turn: the reader whose wake-up push() put off gets its data.
  void wake_deferred() {
    std::function<void(ChannelEvent)> w;
    ChannelEvent give;
    {
      std::lock_guard lk(mu);
      if (!wake_pending) return;
      wake_pending = false;
      if (!waiter || events.empty()) return;
      w = std::move(waiter);
      waiter = nullptr;
      give = take_locked();
    }
    w(std::move(give));
  }

  // Under mu, with something to give: the next event; once the reader has taken half of a queue
  // the limit held, the rest is released.
  ChannelEvent take_locked() {
    if (events.empty()) return *end;
    ChannelEvent e = std::move(events.front());
    events.pop_front();
    if (e.kind == ChannelEvent::Kind::Data) read_queued -= e.bytes.size();
    if (limit_held && !release_posted && read_queued <= read_limit / 2) {
      if (auto r = reactor.lock()) {
        release_posted = true;
        r->post([self = shared_from_this()] { self->release_hold(); });
      }
    }
    return e;
  }

  void interrupt() {
    std::function<void(ChannelEvent)> w;
    {
      std::lock_guard lk(mu);
      if (waiter) {
        w = std::move(waiter);
        waiter = nullptr;
      } else {
        interrupted = true;
      }
    }
    if (w) w(ChannelEvent{ChannelEvent::Kind::Interrupted, {}, 0});
  }

  bool gone() const {
    std::lock_guard lk(mu);
    return end.has_value() && end->kind == ChannelEvent::Kind::Lost;
  }

  void uncount() {
    if (!counted) return;
    counted = false;
    if (auto c = conn.lock())
      if (c->open_count) --c->open_count;
  }

  // Hands queued bytes to libssh within the peer's window, then the EOF and close when asked.
  void flush() {
    if (!ch) return;
    while (written < queued && write_error.empty()) {
      uint32_t win = ssh_channel_window_size(ch);
      if (win == 0) break;
      size_t n = std::min<size_t>({wbuf.size() - woff, win, 32768});
      int rc = ssh_channel_write(ch, wbuf.data() + woff, static_cast<uint32_t>(n));
      if (rc == SSH_ERROR) {
        write_error = error_text(ssh_channel_get_session(ch));
        break;
      }
      if (rc <= 0) break;
      woff += static_cast<size_t>(rc);
      written += static_cast<uint64_t>(rc);
    }
    if (woff > 65536 && woff * 2 > wbuf.size()) {
      wbuf.erase(0, woff);
      woff = 0;
    }
    if (written == queued) {
      if (eof_requested && !eof_sent && !remote_closed) {
        ssh_channel_send_eof(ch);
        eof_sent = true;
      }
      if ((close_requested || remote_closed) && !close_sent) {
        // Our close answers the peer's too: the server frees its session slot only after both.
        ssh_channel_close(ch);
        close_sent = true;
      }
    }
    if (close_sent && remote_closed) uncount();
  }

  // Reactor thread: the user let go of the channel.
  void release() {
    if (!ch) return;
    ssh_remove_channel_callbacks(ch, &cb);
    ssh_channel_free(ch);  // sends the close if it is still open
    ch = nullptr;
    uncount();
  }

  // Reactor thread: the connection's session was freed (or died), which frees its channels.
  void lose() {
    ch = nullptr;
    uncount();
    push(ChannelEvent{ChannelEvent::Kind::Lost, {}, 0});
  }
};

namespace {
int cb_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
  auto* c = static_cast<ChannelCore*>(user);
  if (c->has_sink) {
    auto s = c->sink.lock();
    if (is_stderr || !s) return static_cast<int>(len);
    size_t used = s->on_data(static_cast<const char*>(data), len);
    c->consumed(used);
    return static_cast<int>(used);
  }
  if (c->hold.load()) {
    c->holding = true;
    if (!is_stderr) c->libssh_held = len;
    return 0;
  }
  // libssh hands over its whole buffer, so bytes held earlier come first, in order. What the read
  // limit declines stays there and is offered again.
  size_t take = is_stderr ? len : c->room_for(len);
  if (take > 0 && is_stderr)
    c->push(ChannelEvent{ChannelEvent::Kind::Stderr, std::string(static_cast<const char*>(data), take), 0});
  else if (take > 0)
    c->data_in(static_cast<const char*>(data), take);
  if (!is_stderr) c->note_held(static_cast<uint32_t>(len - take));
  if (take < len) {
    c->holding = true;
    return static_cast<int>(take);
  }
  if (c->holding) c->unheld();
  return static_cast<int>(len);
}
void cb_eof(ssh_session, ssh_channel, void* user) {
  static_cast<ChannelCore*>(user)->peer_event(ChannelEvent{ChannelEvent::Kind::Eof, {}, 0});
}
void cb_close(ssh_session, ssh_channel, void* user) {
  static_cast<ChannelCore*>(user)->peer_event(ChannelEvent{ChannelEvent::Kind::Closed, {}, 0});
}
void cb_exit_status(ssh_session, ssh_channel, int status, void* user) {
  static_cast<ChannelCore*>(user)->peer_event(ChannelEvent{ChannelEvent::Kind::ExitStatus, {}, status});
}
void cb_exit_signal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*, void* user) {
  static_cast<ChannelCore*>(user)->peer_event(ChannelEvent{ChannelEvent::Kind::ExitSignal, signal ? signal : "", 0});
}
}  // namespace

void ConnState::own_socket(int fd) {
  if (fd < 0 || fd == sock_fd) return;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return;
  sock_fd = fd;
  sock_dev = st.st_dev;
  sock_ino = st.st_ino;
}

ssh_channel ConnState::take_early_session() {
  if (early_sessions.empty()) return nullptr;
  ssh_channel ch = early_sessions.front();
  early_sessions.pop_front();
  return ch;
}

void ConnState::release(ssh_event ev) {
  for (auto& w : channels)
    if (auto c = w.lock()) c->lose();
  channels.clear();
  open_count = 0;
  // Untaken early opens are the session's channels: its free frees them.
  opening -= static_cast<unsigned>(std::min<size_t>(opening, early_sessions.size()));
  early_sessions.clear();
  if (session) {
    pipeline::forget(session);
    ssh_event_remove_session(ev, session);
    ssh_free(session);  // also frees the channels it still has
    session = nullptr;
  }
  // libssh 0.10 closes a socket it was handed on some paths (a socket error, ssh_free of a
  // session still connected; its close drops the read-ahead block) and leaves it open on others
  // (ssh_disconnect only forgets it, and so does every refused or timed-out connect, which
  // disconnects). The number still naming our socket tells which: another thread may own it by now.
  if (sock_fd >= 0) {
    struct stat st{};
    if (::fstat(sock_fd, &st) == 0 && st.st_dev == sock_dev && st.st_ino == sock_ino) {
      readahead::release(sock_fd);
      ::close(sock_fd);
    }
    sock_fd = -1;
  }
  if (hop_watching) {
    ssh_event_remove_fd(ev, pair_rd);
    hop_watching = false;
  }
  if (pair_rd >= 0) {
    ::close(pair_rd);
    pair_rd = -1;
  }
  if (to_fd) {
    ssh_event_remove_connector(ev, to_fd);
    ssh_connector_free(to_fd);
    to_fd = nullptr;
  }
  if (hop_channel) {
    if (via && via->session) ssh_channel_free(hop_channel);
    hop_channel = nullptr;
  }
  if (pair_fd >= 0) {
    ::close(pair_fd);
    pair_fd = -1;
  }
}

std::shared_ptr<Channel> Channel::adopt(std::shared_ptr<Reactor> reactor, std::shared_ptr<ConnState> conn,
                                        ssh_channel ch, bool session_slot) {
  auto core = std::make_shared<ChannelCore>();
  core->ch = ch;
  core->conn = conn;
  core->reactor = reactor;
  core->counted = session_slot;
  if (session_slot) ++conn->open_count;
  ssh_callbacks_init(&core->cb);
  core->cb.userdata = core.get();
  core->cb.channel_data_function = cb_data;
  core->cb.channel_eof_function = cb_eof;
  core->cb.channel_close_function = cb_close;
  core->cb.channel_exit_status_function = cb_exit_status;
  core->cb.channel_exit_signal_function = cb_exit_signal;
  ssh_set_channel_callbacks(ch, &core->cb);
  conn->channels.push_back(core);
  return std::shared_ptr<Channel>(new Channel(std::move(reactor), std::move(core)));
}

Channel::~Channel() {
  reactor_->post([core = core_] { core->release(); });
}

ssh_channel Channel::raw() const { return core_->ch; }

// ---- Channels driven on the reactor thread (ssh/channel_sink.hpp) ----------------------------------

std::shared_ptr<ChannelCore> channel_core(ConnState& conn, ssh_channel ch) {
  if (!ch) return nullptr;
  for (auto& w : conn.channels)
    if (auto c = w.lock(); c && c->ch == ch) return c;
  return nullptr;
}

std::vector<ChannelEvent> attach_sink(ChannelCore& c, std::weak_ptr<ChannelSink> sink) {
  c.sink = std::move(sink);
  c.has_sink = true;
  // What arrived between the open and now was queued for a reader; the sink takes it over.
  std::vector<ChannelEvent> before;
  c.hand_staged();
  std::lock_guard lk(c.mu);
  for (auto& e : c.events) before.push_back(std::move(e));
  c.events.clear();
  c.read_queued = 0;
  if (c.end) before.push_back(*c.end);
  return before;
}

void widen_window(ChannelCore& c, uint32_t bytes) {
  c.wide_window = bytes;
  c.widen();
}

size_t read_held(ChannelCore& c, char* buf, size_t n) {
  if (!c.ch || n == 0) return 0;
  // The caller asks only for bytes libssh holds, so this copies out of its buffer (and lets the
  // window grow again) without touching the connection.
  int got = ssh_channel_read_nonblocking(c.ch, buf, static_cast<uint32_t>(n), 0);
  return got > 0 ? static_cast<size_t>(got) : 0;
}

bool send_now(ChannelCore& c, const char* data, size_t n) {
  if (!c.ch || c.close_requested || !c.write_error.empty()) return false;
  size_t put = 0;
  if (c.woff == c.wbuf.size()) {
    c.wbuf.clear();
    c.woff = 0;
    // Nothing of ours is waiting: what the window takes goes to libssh straight from `data`.
    while (put < n) {
      uint32_t win = ssh_channel_window_size(c.ch);
      if (win == 0) break;
      size_t k = std::min<size_t>({n - put, win, 32768});
      int rc = ssh_channel_write(c.ch, data + put, static_cast<uint32_t>(k));
      if (rc == SSH_ERROR) {
        c.write_error = error_text(ssh_channel_get_session(c.ch));
        return false;
      }
      if (rc <= 0) break;
      put += static_cast<size_t>(rc);
    }
    c.queued += put;
    c.written += put;
  }
  if (put < n) {
    c.wbuf.append(data + put, n - put);
    c.queued += n - put;
    c.flush();
  }
  return c.write_error.empty();
}

size_t send_window(ChannelCore& c) {
  if (!c.ch || c.close_requested || !c.write_error.empty()) return 0;
  uint64_t win = ssh_channel_window_size(c.ch);
  uint64_t waiting = c.queued - c.written;
  return win > waiting ? static_cast<size_t>(win - waiting) : 0;
}

void send_eof_now(ChannelCore& c) {
  c.eof_requested = true;
  c.flush();
}

void close_now(ChannelCore& c) {
  c.close_requested = true;
  c.flush();
}

bool closed_now(const ChannelCore& c) { return !c.ch || c.close_sent; }

bool channel_lost(const ChannelCore& c) {
  if (!c.ch) return true;
  std::lock_guard lk(c.mu);
  return c.end && c.end->kind == ChannelEvent::Kind::Lost;
}

bool send_now(ChannelCore& c, std::string& bytes) {
  if (!c.ch || c.close_requested || !c.write_error.empty()) return false;
  size_t n = bytes.size();
  if (c.woff == c.wbuf.size()) {
    // Nothing of ours is waiting: take the caller's buffer whole and hand back the spent one.
    c.wbuf.swap(bytes);
    c.woff = 0;
  } else {
    c.wbuf.append(bytes);
  }
  bytes.clear();
  c.queued += n;
  c.flush();
  return c.write_error.empty();
}

std::optional<int> Channel::exit_status() const {
  std::lock_guard lk(core_->mu);
  return core_->exit_status;
}

void Channel::interrupt() { core_->interrupt(); }

void Channel::read_on_reactor(std::weak_ptr<ChannelReader> reader, size_t join) {
  reactor_->post([core = core_, reader = std::move(reader), join] {
    core->direct = reader;
    core->has_direct = true;
    core->direct_join = join;
    core->drain();
  });
}

void Channel::wake_reader() {
  reactor_->post([core = core_] { core->drain(); });
}

void Channel::hold_reading(bool on) {
  core_->hold.store(on);
  if (!on) reactor_->post([core = core_] { core->release_hold(); });
}

namespace {
// libssh 0.10's channel record begins with the session, then local_channel, local_window, local_eof,
// local_maxpacket, remote_channel and remote_window. The window's field is used only when the other
// fields read as a channel just opened by ssh_channel_open_session must (its initial window 64000
// and packet size 32768, the session and the peer's window as the public calls answer them).
uint32_t* libssh_local_window(ssh_channel ch) {
#if LIBSSH_VERSION_INT >= SSH_VERSION_INT(0, 10, 0) && LIBSSH_VERSION_INT < SSH_VERSION_INT(0, 11, 0)
  auto* p = reinterpret_cast<unsigned char*>(ch);
  ssh_session s;
  uint32_t local_window, local_maxpacket, remote_window;
  std::memcpy(&s, p, sizeof s);
  std::memcpy(&local_window, p + sizeof(void*) + 4, 4);
  std::memcpy(&local_maxpacket, p + sizeof(void*) + 12, 4);
  std::memcpy(&remote_window, p + sizeof(void*) + 20, 4);
  if (s != ssh_channel_get_session(ch) || local_window != 64000 || local_maxpacket != 32768 ||
      remote_window != ssh_channel_window_size(ch))
    return nullptr;
  return reinterpret_cast<uint32_t*>(p + sizeof(void*) + 4);
#else
  (void)ch;
  return nullptr;
#endif
}
}  // namespace

void Channel::narrow_window(uint32_t bytes) {
  reactor_->post([core = core_, bytes] {
    if (!core->ch || core->libssh_window) return;
    uint32_t* w = libssh_local_window(core->ch);
    if (!w) {
      log::debug("kavrin_lib::ssh", "the channel keeps libssh's receive window: its record is not the one expected");
      return;
    }
    core->libssh_window = w;
    *w += ChannelCore::kWindowBias;
    core->narrow_window = bytes;
  });
}

namespace {
struct ReadBacklog {
  std::shared_ptr<ChannelCore> core;
  Channel::Backlog operator()() const {
    Channel::Backlog b;
    {
      std::lock_guard lk(core->mu);
      b.queued = core->read_queued;
    }
    b.held = core->libssh_held;
    b.window = core->open_window();
    b.narrowed = core->libssh_window != nullptr;
    return b;
  }
};
}  // namespace

Task<Channel::Backlog> Channel::backlog() {
  ReadBacklog read{core_};  // gcc12-coro: a named function object, not a lambda
  co_return co_await reactor_->run(std::move(read));
}

void Channel::batch_output(size_t bytes, std::chrono::microseconds delay, size_t burst_free) {
  reactor_->post([core = core_, bytes, delay, burst_free] {
    core->batch_bytes = bytes;
    core->batch_delay = delay;
    core->burst_free = burst_free;
    if (bytes == 0) core->hand_staged();
  });
}

void Channel::set_read_limit(size_t bytes) {
  std::lock_guard lk(core_->mu);
  core_->read_limit = bytes;
}

namespace {
struct NextOp {
  std::shared_ptr<ChannelCore> core;
  template <typename Handler>
  void operator()(Handler&& handler) {
    auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    auto ex = asio::get_associated_executor(*h);
    std::function<void(ChannelEvent)> resume = [h, ex](ChannelEvent e) {
      asio::post(ex, [h, e = std::move(e)]() mutable { (*h)(std::move(e)); });
    };
    std::optional<ChannelEvent> ready;
    {
      std::lock_guard lk(core->mu);
      if (!core->events.empty()) {
        ready = core->take_locked();
      } else if (core->interrupted) {
        core->interrupted = false;
        ready = ChannelEvent{ChannelEvent::Kind::Interrupted, {}, 0};
      } else if (core->end) {
        ready = *core->end;
      } else {
        core->waiter = std::move(resume);
      }
    }
    if (ready) resume(std::move(*ready));
  }
};
}  // namespace

std::optional<ChannelEvent> Channel::try_next() {
  std::lock_guard lk(core_->mu);
  if (core_->events.empty()) return std::nullopt;
  // Taken like next() does, so a read limit counts it and lets go of its hold.
  return core_->take_locked();
}

Task<ChannelEvent> Channel::next() {
  NextOp op{core_};
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(ChannelEvent)>(std::move(op),
                                                                                           asio::use_awaitable);
}

namespace {
std::exception_ptr channel_gone() { return std::make_exception_ptr(CoreError::ssh("Channel closed")); }

struct WriteStep {
  std::shared_ptr<ChannelCore> core;
  std::shared_ptr<std::string> bytes;
  uint64_t target = 0;
  std::optional<bool> operator()() {
    if (bytes) {
      if (!core->ch || core->close_requested) std::rethrow_exception(channel_gone());
      const size_t n = bytes->size();
      if (core->woff == core->wbuf.size()) {
        // Nothing else is waiting: take the caller's bytes without a copy.
        core->wbuf.swap(*bytes);
        core->woff = 0;
      } else {
        core->wbuf.append(*bytes);
      }
      core->queued += n;
      target = core->queued;
      bytes.reset();
    }
    core->flush();
    if (!core->write_error.empty()) throw CoreError::ssh(core->write_error);
    if (core->written >= target) return true;
    if (!core->ch) std::rethrow_exception(channel_gone());
    return std::nullopt;
  }
};

struct EofStep {
  std::shared_ptr<ChannelCore> core;
  bool close;
  std::optional<bool> operator()() {
    if (!core->ch) {
      if (close) return true;  // already gone: nothing left to close
      std::rethrow_exception(channel_gone());
    }
    if (close)
      core->close_requested = true;
    else
      core->eof_requested = true;
    core->flush();
    if (!core->write_error.empty()) throw CoreError::ssh(core->write_error);
    if (close ? core->close_sent : (core->eof_sent || core->remote_closed)) return true;
    return std::nullopt;
  }
};

struct RequestStep {
  std::shared_ptr<ChannelCore> core;
  std::function<int(ssh_channel)> fn;
  std::optional<uint64_t> after;  // the request goes once the writes queued before it have
  std::optional<bool> operator()() {
    if (!core->ch) std::rethrow_exception(channel_gone());
    if (!after) after = core->queued;
    if (core->written < *after) {
      if (!core->write_error.empty()) throw CoreError::ssh(core->write_error);
      return std::nullopt;
    }
    int rc = fn(core->ch);
    if (rc == SSH_AGAIN) return std::nullopt;
    if (rc == SSH_ERROR) throw CoreError::ssh(error_text(ssh_channel_get_session(core->ch)));
    return true;
  }
};
}  // namespace

Task<void> Channel::write(std::string bytes) {
  if (bytes.empty()) co_return;
  WriteStep step{core_, std::make_shared<std::string>(std::move(bytes))};
  co_await reactor_->until<bool>(std::move(step));
}

// gcc12-coro: the steps are named before the co_await.
Task<void> Channel::send_eof() {
  EofStep step{core_, false};
  co_await reactor_->until<bool>(std::move(step));
}

Task<void> Channel::close() {
  EofStep step{core_, true};
  co_await reactor_->until<bool>(std::move(step));
}

Task<void> Channel::request(std::function<int(ssh_channel)> fn) {
  RequestStep step{core_, std::move(fn), std::nullopt};
  co_await reactor_->until<bool>(std::move(step));
}

namespace {
int on_session_message(ssh_session, ssh_message msg, void* user) {
  auto* conn = static_cast<ConnState*>(user);
  if (conn->on_message && conn->on_message(msg)) return 0;
  return 1;  // libssh's default answer: a refusal
}
}  // namespace

void install_message_hook(ConnState& conn) {
  if (conn.session) ssh_set_message_callback(conn.session, on_session_message, &conn);
}

void lose_channels(ConnState& conn) {
  for (auto& w : conn.channels)
    if (auto c = w.lock()) c->push(ChannelEvent{ChannelEvent::Kind::Lost, {}, 0});
}

// ---- The way back from a hop behind a jump host -----------------------------------------------------

namespace {
// What may wait between the pair and the channel's window; beyond it the pair is not read, so the
// inner session's own writes wait in libssh.
constexpr size_t kHopBuffer = 256 * 1024;

int on_pair_readable(socket_t, int, void* user) {
  auto& c = *static_cast<ConnState*>(user);
  bool watched = c.hop_watching;
  pump_hop(c);
  // A watch that pump_hop removed has freed this poll handle: -1 tells libssh's walk not to touch
  // it again and to start over.
  return c.hop_watching != watched ? -1 : 0;
}

// The read side is a second descriptor of our end: removing it from the event leaves the
// connector's own watch on pair_fd alone.
void watch_pair(ConnState& c, bool on) {
  if (on == c.hop_watching || !c.hop_event || c.pair_rd < 0) return;
  if (on)
    ssh_event_add_fd(c.hop_event, c.pair_rd, POLLIN, on_pair_readable, &c);
  else
    ssh_event_remove_fd(c.hop_event, c.pair_rd);
  c.hop_watching = on;
}
}  // namespace

void start_hop_pump(ConnState& c, ssh_event ev) {
  c.pair_rd = ::fcntl(c.pair_fd, F_DUPFD_CLOEXEC, 0);
  c.hop_event = ev;
  watch_pair(c, true);
}

void pump_hop(ConnState& c) {
  if (!c.hop_channel || c.pair_rd < 0 || !ssh_channel_is_open(c.hop_channel)) return;
  for (;;) {
    while (c.hop_out_at < c.hop_out.size()) {
      uint32_t win = ssh_channel_window_size(c.hop_channel);
      if (win == 0) break;
      size_t n = std::min<size_t>({c.hop_out.size() - c.hop_out_at, win, 32768});
      int rc = ssh_channel_write(c.hop_channel, c.hop_out.data() + c.hop_out_at, static_cast<uint32_t>(n));
      if (rc <= 0) break;  // an error ends the outer session, which the turn hook notices
      c.hop_out_at += static_cast<size_t>(rc);
    }
    if (c.hop_out_at > 0) {
      c.hop_out.erase(0, c.hop_out_at);
      c.hop_out_at = 0;
    }
    if (c.hop_in_eof || c.hop_out.size() >= kHopBuffer) break;
    char buf[65536];
    ssize_t n = ::read(c.pair_rd, buf, sizeof buf);
    if (n > 0) {
      c.hop_out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) c.hop_in_eof = true;
    break;
  }
  if (c.hop_in_eof && c.hop_out.empty() && !c.hop_eof_sent) {
    ssh_channel_send_eof(c.hop_channel);
    c.hop_eof_sent = true;
  }
  watch_pair(c, !c.hop_in_eof && c.hop_out.size() < kHopBuffer);
}

// Called by the connection's turn hook: flushes writes and answers the peer's closes.
void flush_channels(ConnState& conn) {
  pump_hop(conn);
  for (auto it = conn.channels.begin(); it != conn.channels.end();) {
    auto c = it->lock();
    if (!c || !c->ch) {
      it = conn.channels.erase(it);
      continue;
    }
    c->flush();
    c->staged_due(Clock::now());
    c->wake_deferred();
    if (c->has_sink)
      if (auto s = c->sink.lock()) s->on_turn();
    ++it;
  }
}

}  // namespace kavrin::ssh
