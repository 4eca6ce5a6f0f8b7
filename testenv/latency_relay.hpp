// A TCP relay on 127.0.0.1 that gives a loopback server the round-trip time (and optionally the rate)
// of a real link, so that benchmarks and tests see what users over the internet see. Each accepted
// connection is forwarded to a target port; every chunk read at t is written on at t + rtt/2 in its
// direction, in order. Chunks wait in a timestamped queue instead of the reader sleeping, so the delay
// adds latency without cutting throughput: the bytes in flight are limited only by what the two ends
// allow (their TCP and SSH windows), as on a long link. A rate cap is one link's: the connections
// share it.
//
// One Asio thread; stop() (or the destructor) closes every socket and joins it.
//
// trace(true) records every chunk read (when, which way, how many bytes): the sender's flights, from
// which a benchmark counts the round trips a protocol waits for.
//
// Header-only so the test binary and the benchmarks can both include it.
#pragma once
#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kavrin::testenv {

class LatencyRelay {
 public:
  using Clock = std::chrono::steady_clock;

  // rate_mbit 0: no cap on the rate.
  LatencyRelay(uint16_t target_port, std::chrono::microseconds rtt, double rate_mbit = 0)
      : target_port_(target_port), one_way_(rtt / 2), rate_bytes_per_s_(rate_mbit * 1e6 / 8), acceptor_(io_) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen(512);
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LatencyRelay() { stop(); }
  LatencyRelay(const LatencyRelay&) = delete;
  LatencyRelay& operator=(const LatencyRelay&) = delete;

  uint16_t port() const { return port_; }
  std::chrono::microseconds rtt() const { return one_way_ * 2; }

  // The bytes on the link in each direction (read, not yet written on), averaged over the time since
  // the last reset_stats() and at their peak: how much the two ends keep in flight.
  struct Stats {
    double mean_up = 0, mean_down = 0;
    size_t peak_up = 0, peak_down = 0;
  };
  Stats stats() {
    std::lock_guard lk(stats_mu_);
    auto now = Clock::now();
    double span = std::chrono::duration<double>(now - since_).count();
    Stats s;
    if (span <= 0) return s;
    s.mean_up = (up_.area + double(up_.queued) * std::chrono::duration<double>(now - up_.last).count()) / span;
    s.mean_down = (down_.area + double(down_.queued) * std::chrono::duration<double>(now - down_.last).count()) / span;
    s.peak_up = up_.peak, s.peak_down = down_.peak;
    return s;
  }
  void reset_stats() {
    std::lock_guard lk(stats_mu_);
    since_ = Clock::now();
    for (Load* l : {&up_, &down_}) l->area = 0, l->peak = l->queued, l->last = since_;
  }

  // One chunk as the relay read it: `at` is when the sender's bytes reached the relay (on loopback,
  // when they were sent); `up` is client to server.
  struct Chunk {
    Clock::time_point at;
    bool up = false;
    size_t bytes = 0;
  };
  // Starts (clearing what was recorded) or stops recording chunks.
  void trace(bool on) {
    std::lock_guard lk(stats_mu_);
    tracing_ = on;
    if (on) traced_.clear();
  }
  std::vector<Chunk> traced() {
    std::lock_guard lk(stats_mu_);
    return traced_;
  }

  // Closes the listener and every relayed connection, then joins the thread. Idempotent.
  void stop() {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] {
      asio::error_code ec;
      acceptor_.close(ec);
      for (auto& w : conns_)
        if (auto c = w.lock()) c->close();
      conns_.clear();
    });
    thread_.join();
  }

 private:
  // Large reads, so that at 0 ms the relay moves well over 1 GB/s on loopback and never sets the pace.
  static constexpr size_t kReadSize = 256 * 1024;
  // Beyond this many bytes queued in one direction the relay stops reading that side (as a full
  // router buffer would); far above what an SSH window puts in flight.
  static constexpr size_t kQueueLimit = 64 * 1024 * 1024;

  struct Conn;

  // Bytes queued in one direction over all connections, integrated over time.
  struct Load {
    size_t queued = 0, peak = 0;
    double area = 0;  // byte-seconds
    Clock::time_point last = Clock::now();
  };
  void account(bool up, long delta) {
    std::lock_guard lk(stats_mu_);
    Load& l = up ? up_ : down_;
    auto now = Clock::now();
    l.area += double(l.queued) * std::chrono::duration<double>(now - l.last).count();
    l.last = now;
    l.queued = size_t(long(l.queued) + delta);
    l.peak = std::max(l.peak, l.queued);
  }

  void record(bool up, size_t n) {
    std::lock_guard lk(stats_mu_);
    if (tracing_) traced_.push_back({Clock::now(), up, n});
  }

  using Buffer = std::unique_ptr<char[]>;

  struct Queued {
    Clock::time_point due;
    Buffer bytes;  // none: the end of stream, passed on as a half-close
    size_t len = 0;
  };

  // One direction: reads `from`, writes `to` once each chunk is due (and the rate allows).
  struct Pipe {
    Conn* conn;
    asio::ip::tcp::socket* from;
    asio::ip::tcp::socket* to;
    std::deque<Queued> queue;
    std::vector<Buffer> spare;  // written buffers, reused: a fresh 256 KiB each read costs more than the copy
    Buffer reading_into;
    size_t queued = 0;
    bool reading = false, writing = false, read_done = false, done = false;
    Clock::time_point* link_free = nullptr;  // the capped link's direction, shared by every connection
    asio::steady_timer timer;
    explicit Pipe(asio::io_context& io) : timer(io) {}
  };

  struct Conn : std::enable_shared_from_this<Conn> {
    LatencyRelay* relay;
    asio::ip::tcp::socket client, server;
    Pipe up, down;  // client → server, server → client
    bool closed = false;

    Conn(LatencyRelay* r, asio::ip::tcp::socket c)
        : relay(r), client(std::move(c)), server(r->io_), up(r->io_), down(r->io_) {
      up.conn = down.conn = this;
      up.link_free = &r->up_link_free_;
      down.link_free = &r->down_link_free_;
      up.from = down.to = &client;
      up.to = down.from = &server;
    }

    void close() {
      if (closed) return;
      closed = true;
      relay->account(true, -long(up.queued));
      relay->account(false, -long(down.queued));
      up.queued = down.queued = 0;
      asio::error_code ec;
      up.timer.cancel();
      down.timer.cancel();
      client.close(ec);
      server.close(ec);
    }

    void start() {
      auto self = shared_from_this();
      server.async_connect({asio::ip::make_address("127.0.0.1"), relay->target_port_}, [self](asio::error_code ec) {
        if (ec || self->closed) return self->close();
        asio::error_code ignore;
        self->client.set_option(asio::ip::tcp::no_delay(true), ignore);
        self->server.set_option(asio::ip::tcp::no_delay(true), ignore);
        self->read(self->up);
        self->read(self->down);
      });
    }

    void read(Pipe& p) {
      if (closed || p.reading || p.read_done || p.queued >= kQueueLimit) return;
      p.reading = true;
      if (p.spare.empty()) {
        p.reading_into.reset(new char[kReadSize]);
      } else {
        p.reading_into = std::move(p.spare.back());
        p.spare.pop_back();
      }
      p.from->async_read_some(asio::buffer(p.reading_into.get(), kReadSize),
                              [self = shared_from_this(), &p](asio::error_code ec, size_t n) {
        p.reading = false;
        if (self->closed) return;
        auto due = Clock::now() + self->relay->one_way_;
        if (ec) {
          // The end of stream (or a reset) goes on behind the data already read.
          p.read_done = true;
          p.queue.push_back({due, nullptr, 0});
        } else {
          p.queued += n;
          self->relay->account(&p == &self->up, long(n));
          self->relay->record(&p == &self->up, n);
          p.queue.push_back({due, std::move(p.reading_into), n});
        }
        self->write(p);
        self->read(p);
      });
    }

    void write(Pipe& p) {
      if (closed || p.writing || p.queue.empty()) return;
      auto now = Clock::now();
      Queued& c = p.queue.front();
      auto at = std::max(c.due, *p.link_free);
      if (at > now) {
        p.writing = true;
        p.timer.expires_at(at);
        p.timer.async_wait([self = shared_from_this(), &p](asio::error_code ec) {
          p.writing = false;
          if (ec || self->closed) return;
          self->send(p);
        });
        return;
      }
      send(p);
    }

    void send(Pipe& p) {
      Queued& c = p.queue.front();
      if (!c.bytes) {
        p.queue.pop_front();
        p.done = true;
        asio::error_code ec;
        p.to->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        if (up.done && down.done) close();
        return;
      }
      if (relay->rate_bytes_per_s_ > 0) {
        auto cost = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(double(c.len) / relay->rate_bytes_per_s_));
        // A token bucket one full read deep (and at least 2 ms): a chunk sent late (timer wake-ups,
        // a busy machine) may use the time the link stood idle, so the lateness does not add up chunk
        // by chunk below the set rate. With only 2 ms, a 256 KiB chunk at 1 Gbit/s (2.1 ms) lost what
        // any wake-up later than that cost, and the rate fell far below the cap under load.
        *p.link_free = std::max(*p.link_free, Clock::now() - relay->bucket_depth_) + cost;
      }
      p.writing = true;
      asio::async_write(*p.to, asio::buffer(c.bytes.get(), c.len), [self = shared_from_this(), &p](asio::error_code ec, size_t) {
        p.writing = false;
        if (ec || self->closed) return self->close();
        Queued& done = p.queue.front();
        p.queued -= done.len;
        self->relay->account(&p == &self->up, -long(done.len));
        if (p.spare.size() < 32) p.spare.push_back(std::move(done.bytes));
        p.queue.pop_front();
        self->write(p);
        self->read(p);  // a read paused by a full queue goes on
      });
    }
  };

  void accept() {
    acceptor_.async_accept([this](asio::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;  // closed by stop()
      auto c = std::make_shared<Conn>(this, std::move(s));
      std::erase_if(conns_, [](const std::weak_ptr<Conn>& w) { return w.expired(); });
      conns_.push_back(c);
      c->start();
      accept();
    });
  }

  uint16_t target_port_;
  std::chrono::microseconds one_way_;
  double rate_bytes_per_s_;
  // One link: its rate is shared by every relayed connection, in each direction.
  Clock::time_point up_link_free_{}, down_link_free_{};
  Clock::duration bucket_depth_ = std::max<Clock::duration>(
      std::chrono::milliseconds(2), rate_bytes_per_s_ > 0
                                        ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                              double(kReadSize) / rate_bytes_per_s_))
                                        : Clock::duration::zero());
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::vector<std::weak_ptr<Conn>> conns_;  // io thread
  std::mutex stats_mu_;
  Load up_, down_;
  Clock::time_point since_ = Clock::now();
  bool tracing_ = false;
  std::vector<Chunk> traced_;
  std::thread thread_;
};

}  // namespace kavrin::testenv
