// The SSH reactor: one thread per connection chain that owns every libssh object of that chain.
//
// Public API for the subsystems that work on a session (terminals, SFTP, tunnels):
//
//   Reactor
//     co_await reactor.run(fn)        runs fn() on the reactor thread and resumes the caller with its
//                                     result (or its exception). fn may call any libssh function of
//                                     the chain; it must not block.
//     co_await reactor.until(step)    calls step() on the reactor thread after every wake-up until it
//                                     answers a value (std::optional<T> engaged) or throws; use it for
//                                     libssh calls that answer SSH_AGAIN in non-blocking mode. An
//                                     optional deadline ends the wait with the exception `on_deadline`
//                                     builds.
//     on_thread()                     whether the caller runs on the reactor thread.
//
//   Channel (from SshSession::open_channel, or Channel::adopt on the reactor thread)
//     co_await ch->next()             the next ChannelEvent in arrival order: data, stderr data, eof,
//                                     exit status, exit signal; then Closed (the peer closed the
//                                     channel) or Lost (the connection ended first). After Closed or
//                                     Lost every call answers that same event again. One reader at a
//                                     time. Incoming data is queued without bound unless a read
//                                     limit is set.
//     ch->try_next()                  the next queued event without waiting (none when the queue is
//                                     empty); Closed and Lost are answered by next() only.
//     ch->read_on_reactor(reader, join)
//                                     from now on the events go to reader->on_event on the reactor
//                                     thread itself, in the order next() would answer them (Closed
//                                     or Lost last, once), instead of waking a task per event. While
//                                     reader->ready() answers false they stay queued (within the
//                                     read limit, then libssh's window holds the peer); data already
//                                     queued behind each other on one stream is joined up to `join`
//                                     bytes. The reader is held weakly. Any thread.
//     ch->wake_reader()               the reader may have become ready: what is queued goes to it.
//                                     Any thread.
//     ch->set_read_limit(bytes)       bounds the queued standard-output data: beyond it the data
//                                     stays in libssh, which then stops opening the channel's window,
//                                     so a slow reader holds the sender back (tunnels; remote
//                                     terminals, whose resume then takes what libssh held in one
//                                     read, so the window reopens with libssh's buffer empty).
//                                     Any thread.
//     ch->batch_output(bytes, delay, free)
//                                     while output keeps coming, standard output reaches the reader
//                                     in pieces of up to `bytes` (fewer wake-ups), each waiting at
//                                     most `delay` to fill; the first `free` bytes after a quiet
//                                     spell pass at once (an echo never waits). Any thread.
//     ch->narrow_window(bytes)        keeps the channel's receive window at `bytes`, below libssh's own
//                                     1,280,000 (terminals: what the server may send ahead of an
//                                     interrupt). Call it right after the open, before any data;
//                                     libssh's own window stays where its record is not the expected one.
//     co_await ch->backlog()          standard output queued for the reader, held in libssh, and the
//                                     window the peer may still fill (narrowed windows only).
//     co_await ch->write(bytes)       queued behind earlier writes; completes once every byte has been
//                                     handed to libssh, never more than the peer's window at a time.
//     co_await ch->send_eof()         after the queued writes.
//     co_await ch->close()            sends a channel close after the queued writes (once).
//     co_await ch->request(fn)        once the writes queued before it are with libssh, runs
//                                     fn(ssh_channel) on the reactor until it stops answering
//                                     SSH_AGAIN (pty-req, shell, env, subsystem, window-change...);
//                                     SSH_ERROR becomes CoreError ssh with libssh's text.
//     ch->interrupt()                 makes a waiting (or the next) next() answer Interrupted once; any
//                                     thread.
//     ch->hold_reading(on)            flow control, any thread: while on, nothing more is taken from
//                                     libssh, whose window then stops the peer (events already queued
//                                     are still answered); off reads on, in order.
//     exit_status()                   the last exit status seen, if any.
//   Dropping the last reference to a Channel closes and frees it on the reactor thread.
#pragma once
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace kavrin::ssh {

using Clock = std::chrono::steady_clock;

class Reactor;

namespace detail {
// A type-erased completion: posts the waiting task's handler to its own executor.
template <typename T>
using Done = std::function<void(std::exception_ptr, std::optional<T>)>;

template <typename T>
struct UntilOp {
  std::shared_ptr<Reactor> reactor;
  std::function<std::optional<T>()> step;
  std::optional<Clock::time_point> deadline;
  std::function<std::exception_ptr()> on_deadline;
  template <typename Handler>
  void operator()(Handler&& handler);
};
}  // namespace detail

class Reactor : public std::enable_shared_from_this<Reactor> {
 public:
  // A wait the loop keeps calling after every wake-up; answers true once it is finished. `wake_at`
  // (set by the poller itself) bounds how long the loop may sleep before calling it again.
  struct Poller {
    std::function<bool(Poller&)> step;
    Clock::time_point wake_at = Clock::time_point::max();
    std::function<void()> abandon;  // called instead of step when the reactor stops
  };

  static std::shared_ptr<Reactor> create();
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // Any thread. False (and `fn` dropped) once the loop has ended.
  bool post(std::function<void()> fn);
  bool on_thread() const { return std::this_thread::get_id() == thread_id_; }
  // Ends the loop: pending waits fail, posted functions still run, then the thread is joined (when
  // called from another thread). Idempotent.
  void stop();

  template <typename F>
  auto run(F fn) -> Task<decltype(fn())>;

  template <typename T>
  Task<T> until(std::function<std::optional<T>()> step, std::optional<Clock::time_point> deadline = std::nullopt,
                std::function<std::exception_ptr()> on_deadline = {});

  // Reactor thread only.
  ssh_event event() const { return event_; }
  void add_poller(Poller p);
  // Called at the end of every loop turn, after the pollers (connection liveness, keep-alives).
  void add_turn_hook(std::function<void(Clock::time_point)> fn);
  // The next loop turn happens no later than `t`.
  void wake_at(Clock::time_point t);
  // While set, every poll of the sockets is followed by the pollers, without first draining what
  // else is ready: a global request's reply is read from libssh's last packet, which the next
  // packet replaces.
  void set_eager(bool on) { eager_ = on; }

 private:
  Reactor();
  static void run_thread(std::weak_ptr<Reactor> weak);
  // One turn of the loop: posted work, pollers, hooks, one poll of the sockets. False once the loop
  // has ended.
  bool turn();
  void run_pollers();

  std::thread thread_;
  std::thread::id thread_id_;
  ssh_event event_ = nullptr;
  int wake_fd_ = -1;

  std::mutex mu_;
  std::vector<std::function<void()>> posted_;
  std::atomic<bool> has_posted_{false};  // posted_ is not empty (read without the lock)
  bool stopping_ = false;
  bool exited_ = false;

  std::list<Poller> pollers_;
  std::vector<std::function<void(Clock::time_point)>> hooks_;
  Clock::time_point next_wake_ = Clock::time_point::max();
  bool eager_ = false;
};

// ---- Channels -------------------------------------------------------------------------------------

struct ChannelEvent {
  enum class Kind { Data, Stderr, Eof, ExitStatus, ExitSignal, Closed, Lost, Interrupted };
  Kind kind;
  std::string bytes;  // Data, Stderr; the signal name for ExitSignal
  int status = 0;     // ExitStatus
};

class ChannelCore;
struct ConnState;

// Takes a channel's events on its reactor thread (Channel::read_on_reactor). Neither call may block
// or call libssh; ready() is asked before every event.
class ChannelReader {
 public:
  virtual ~ChannelReader() = default;
  virtual bool ready() = 0;
  virtual void on_event(ChannelEvent e) = 0;
};

class Channel {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  Task<ChannelEvent> next();
  std::optional<ChannelEvent> try_next();
  Task<void> write(std::string bytes);
  Task<void> send_eof();
  Task<void> close();
  Task<void> request(std::function<int(ssh_channel)> fn);
  void interrupt();
  void read_on_reactor(std::weak_ptr<ChannelReader> reader, size_t join);
  void wake_reader();
  void hold_reading(bool on);
  void set_read_limit(size_t bytes);
  void batch_output(size_t bytes, std::chrono::microseconds delay, size_t burst_free);
  void narrow_window(uint32_t bytes);
  // What stands between the peer and this channel's reader: standard output queued for the reader,
  // kept in libssh, and the window the peer may still fill (narrowed windows only).
  struct Backlog {
    size_t queued = 0;
    size_t held = 0;
    size_t window = 0;
    bool narrowed = false;  // the window is ours, not libssh's
  };
  Task<Backlog> backlog();
  std::optional<int> exit_status() const;
  Reactor& reactor() const { return *reactor_; }

  // Reactor thread only: the libssh channel (null once freed with its connection).
  ssh_channel raw() const;
  // For the reactor-thread drivers of ssh/channel_sink.hpp.
  const std::shared_ptr<ChannelCore>& core() const { return core_; }

  // Reactor thread only: wraps a libssh channel of `conn`, open or being opened (callbacks are
  // installed here).
  // `session_slot`: the channel counts against the server's cap on session channels (tunnel
  // channels do not: OpenSSH limits only sessions per connection).
  static std::shared_ptr<Channel> adopt(std::shared_ptr<Reactor> reactor, std::shared_ptr<ConnState> conn,
                                        ssh_channel ch, bool session_slot = true);

 private:
  Channel(std::shared_ptr<Reactor> r, std::shared_ptr<ChannelCore> c) : reactor_(std::move(r)), core_(std::move(c)) {}
  std::shared_ptr<Reactor> reactor_;
  std::shared_ptr<ChannelCore> core_;
};

// One libssh session of a chain as the reactor tracks it (reactor thread only, except `dead`).
struct ConnState {
  ssh_session session = nullptr;
  // The socket the session speaks over (TCP, or the far end of the socket pair behind a jump
  // host), handed to libssh with SSH_OPTIONS_FD and ours to close; see release().
  int sock_fd = -1;
  dev_t sock_dev = 0;
  ino_t sock_ino = 0;
  bool established = false;        // handshake and authentication done
  bool dead = false;               // the connection (or one it runs through) ended
  std::shared_ptr<ConnState> via;  // the hop this one is tunnelled through
  // The tunnel of a hop behind a jump host: the direct-tcpip channel, the connector that writes what
  // it carries into our end of the socket pair, and the way back (pump_hop), which is ours: libssh's
  // connector reads the pair even when the channel's window is closed, takes the empty read for the
  // end of the stream and sends EOF, which ended every large upload through a jump host.
  ssh_channel hop_channel = nullptr;
  ssh_connector to_fd = nullptr;
  int pair_fd = -1;
  int pair_rd = -1;        // pair_fd again, watched for reading while hop_out has room
  ssh_event hop_event = nullptr;
  bool hop_watching = false;
  std::string hop_out;     // read from the pair, not yet taken by the channel's window
  size_t hop_out_at = 0;
  bool hop_in_eof = false, hop_eof_sent = false;
  // Open channels (for the Lost event) and what the server allows at once.
  std::list<std::weak_ptr<ChannelCore>> channels;
  unsigned open_count = 0;
  unsigned channel_cap = 0;  // 0: not known yet
  // Channel opens in flight. A server sets up each session channel in turn (OpenSSH forks a shell
  // for every one), so a burst of opens would queue a terminal's keystrokes behind all of them.
  unsigned opening = 0;
  static constexpr unsigned kMaxOpening = 8;
  bool cap_dirty = false;
  // Keep-alives (a global request with want-reply). Global requests go one at a time: whoever sends
  // one (tcpip-forward) sets `global_busy` for its duration and starts only when
  // keepalive_in_flight() is false, so no reply is taken for another request's.
  std::chrono::seconds keepalive{30};
  Clock::time_point next_keepalive = Clock::time_point::max();
  Clock::time_point keepalive_sent{};
  bool global_busy = false;
  bool keepalive_in_flight(Clock::time_point now) const { return now - keepalive_sent < std::chrono::seconds(3); }
  // Session channels opened together right after the sign-in (ssh/connect), each counted in
  // `opening`: the next opens take them (take_early_session) instead of waiting a round trip for a
  // channel of their own. Freed with the session when nobody takes them.
  std::deque<ssh_channel> early_sessions;
  // The oldest early session channel, out of the list (null when there is none).
  ssh_channel take_early_session();
  // Called once on the reactor thread when the connection ends after it was established.
  std::function<void()> on_dead;
  // Messages libssh does not handle itself (channel opens by the server): answers true when it took
  // the message; otherwise libssh refuses it. Reactor thread; installed with install_message_hook.
  std::function<bool(ssh_message)> on_message;

  // Takes `fd` as this hop's socket (reactor thread); from here on release() closes it.
  void own_socket(int fd);
  // Frees the libssh objects of this hop and closes its descriptors (reactor thread). Channels of
  // it become Lost. Release the hops from the innermost outwards.
  void release(ssh_event ev);
};

// Reactor thread: routes the session's unhandled messages to conn.on_message (conn must outlive its
// libssh session, which it does: it frees it).
void install_message_hook(ConnState& conn);

// Reactor thread: starts carrying what the next hop's session writes into the socket pair (pair_fd)
// over hop_channel, within its window.
void start_hop_pump(ConnState& conn, ssh_event ev);
// Reactor thread: moves what it can from the socket pair into hop_channel (also run every turn).
void pump_hop(ConnState& conn);

// Reactor thread: hands queued channel writes to libssh and answers the peer's channel closes.
void flush_channels(ConnState& conn);
// Reactor thread: every open channel of the connection answers Lost from now on.
void lose_channels(ConnState& conn);

// The libssh error text of a session, never empty.
std::string error_text(ssh_session s);

// ---- Templates ------------------------------------------------------------------------------------

template <typename T>
template <typename Handler>
void detail::UntilOp<T>::operator()(Handler&& handler) {
  auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  auto ex = asio::get_associated_executor(*h);
  auto done = std::make_shared<bool>(false);
  Done<T> complete = [h, ex, done](std::exception_ptr e, std::optional<T> v) {
    if (*done) return;
    *done = true;
    asio::post(ex, [h, e, v = std::move(v)]() mutable { (*h)(e, std::move(v)); });
  };
  Reactor::Poller p;
  p.step = [step = std::move(step), deadline = deadline, on_deadline = std::move(on_deadline),
            complete](Reactor::Poller& self) mutable -> bool {
    try {
      if (auto v = step()) {
        complete(nullptr, std::move(v));
        return true;
      }
    } catch (...) {
      complete(std::current_exception(), std::nullopt);
      return true;
    }
    if (deadline) {
      if (Clock::now() >= *deadline) {
        complete(on_deadline ? on_deadline() : std::make_exception_ptr(CoreError::ssh("timed out")), std::nullopt);
        return true;
      }
      self.wake_at = *deadline;
    }
    return false;
  };
  p.abandon = [complete]() {
    complete(std::make_exception_ptr(CoreError::ssh("the connection's reactor has stopped")), std::nullopt);
  };
  auto abandon = p.abandon;
  // A wait begun after the loop ended (its session closed meanwhile) fails at once instead of never.
  if (!reactor->post([r = reactor.get(), p = std::move(p)]() mutable { r->add_poller(std::move(p)); })) abandon();
}

template <typename T>
Task<T> Reactor::until(std::function<std::optional<T>()> step, std::optional<Clock::time_point> deadline,
                       std::function<std::exception_ptr()> on_deadline) {
  // gcc12-coro: the initiation is named before the co_await.
  detail::UntilOp<T> op{shared_from_this(), std::move(step), deadline, std::move(on_deadline)};
  std::optional<T> v = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                     void(std::exception_ptr, std::optional<T>)>(std::move(op),
                                                                                                 asio::use_awaitable);
  co_return std::move(*v);
}

namespace detail {
// Holds the function by reference count so move-only captures are fine.
template <typename F, typename R>
struct RunOnce {
  std::shared_ptr<F> fn;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> operator()() {
    if constexpr (std::is_void_v<R>) {
      (*fn)();
      return true;
    } else {
      return (*fn)();
    }
  }
};
}  // namespace detail

template <typename F>
auto Reactor::run(F fn) -> Task<decltype(fn())> {
  using R = decltype(fn());
  using V = std::conditional_t<std::is_void_v<R>, bool, R>;
  std::function<std::optional<V>()> step = detail::RunOnce<F, R>{std::make_shared<F>(std::move(fn))};
  if constexpr (std::is_void_v<R>) {
    co_await until<V>(std::move(step));
  } else {
    co_return co_await until<V>(std::move(step));
  }
}

}  // namespace kavrin::ssh
