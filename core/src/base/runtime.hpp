// The shared runtime: worker threads for tasks, a blocking pool for work that may block, a poster to
// the main thread, and the asynchronous locks and notification that tasks share.
#pragma once
#include <asio.hpp>

#include <atomic>
#include <deque>
#include <condition_variable>
#include <functional>
#include <future>
#include <optional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kavrin {

template <typename T = void>
using Task = asio::awaitable<T>;

// Runs a function on the main thread later. The desktop shell posts into its event loop; tests and
// the IPC tool use a plain queue they drain themselves.
class MainPoster {
 public:
  virtual ~MainPoster() = default;
  virtual void post(std::function<void()> fn) = 0;
};

class QueueMainPoster final : public MainPoster {
 public:
  void post(std::function<void()> fn) override;
  // Runs what is queued now; answers how many ran.
  size_t run_pending();
  // Waits up to `timeout` for something to be queued, then runs it.
  size_t run_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

class Runtime {
 public:
  // worker_threads 0 means one a core (at least two).
  explicit Runtime(unsigned worker_threads = 0, unsigned blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& workers() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking() { return blocking_; }

  void set_main_poster(std::shared_ptr<MainPoster> poster);
  void post_main(std::function<void()> fn);

  // Starts a task on the workers and forgets it. An exception that escapes it is a bug: it is logged
  // and the process aborts.
  void spawn(Task<void> task);

  // Runs `fn` on the blocking pool and resumes the awaiting task with its result (or exception).
  template <typename F>
  auto run_blocking(F fn) -> Task<decltype(fn())>;

  // Blocks the calling (non-worker) thread until the task completes; rethrows its exception.
  template <typename T>
  T block_on(Task<T> task);
  void block_on(Task<void> task);

  // Stops the workers and the blocking pool, joining their threads.
  void stop();

  // The process-wide runtime; set once by whoever starts the process (run, tests, tools).
  static Runtime& get();
  static void install(Runtime* rt);

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  std::mutex main_mu_;
  std::shared_ptr<MainPoster> main_;
  std::atomic<bool> stopped_{false};
};

[[noreturn]] void abort_on_escaped_exception(std::exception_ptr ep, const char* where);

namespace detail {
// Initiation of a blocking-pool call: a plain object, not a lambda inside the coroutine (gcc12-coro:
// no lambdas in coroutine bodies). The result comes back on the waiting task's executor.
template <typename F, typename R>
struct BlockingCall {
  asio::thread_pool* pool;
  F fn;
  template <typename Handler>
  void operator()(Handler&& handler) {
    auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    asio::post(*pool, [h, fn = std::move(fn)]() mutable {
      std::exception_ptr error;
      std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          value = true;
        } else {
          value.emplace(fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
      auto ex = asio::get_associated_executor(*h);
      asio::post(ex, [h, error, value = std::move(value)]() mutable { (*h)(error, std::move(value)); });
    });
  }
};
}  // namespace detail

template <typename F>
auto Runtime::run_blocking(F fn) -> Task<decltype(fn())> {
  using R = decltype(fn());
  using V = std::optional<std::conditional_t<std::is_void_v<R>, bool, R>>;
  // A non-null exception_ptr is rethrown in the awaiting task by the awaitable's handler.
  // gcc12-coro: the initiation is named before the co_await.
  detail::BlockingCall<F, R> init{&blocking_, std::move(fn)};
  V value = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, V)>(
      std::move(init), asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

template <typename T>
T Runtime::block_on(Task<T> task) {
  std::promise<T> p;
  auto fut = p.get_future();
  asio::co_spawn(io_, std::move(task), [&p](std::exception_ptr e, T v) {
    if (e)
      p.set_exception(e);
    else
      p.set_value(std::move(v));
  });
  return fut.get();
}

// ---- Synchronisation for tasks ------------------------------------------------------------------

// A wake-up notification for any number of waiters. A registration (`ticket`) counts every wake-up
// given after it was taken, also one given before the task starts to sleep, so no wake-up is lost
// between a check and the sleep.
class Notify {
 public:
  using Ticket = uint64_t;
  Ticket ticket() const { return generation_.load(std::memory_order_acquire); }
  // Completes once a wake-up newer than the ticket has been given (at once if it already has).
  Task<void> wait(Ticket t);
  void notify_waiters();

 private:
  std::atomic<uint64_t> generation_{0};
  std::mutex mu_;
  std::vector<std::function<void()>> waiters_;
};

// A first-come, first-served mutual-exclusion lock that may be held across waits.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  Task<Guard> lock();
  // Answers a guard when the lock is free right now.
  std::optional<Guard> try_lock();

 private:
  friend class Guard;
  void unlock();
  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

// A fair read-write lock for tasks: readers share, a writer is alone, and a queued writer holds back
// readers that come after it, so writers never starve.
class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    explicit ReadGuard(AsyncRwLock* l) : l_(l) {}
    ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept {
      if (this != &o) {
        release();
        l_ = std::exchange(o.l_, nullptr);
      }
      return *this;
    }
    ~ReadGuard() { release(); }
    void release() {
      if (l_) std::exchange(l_, nullptr)->unlock_read();
    }

   private:
    AsyncRwLock* l_ = nullptr;
  };
  class WriteGuard {
   public:
    WriteGuard() = default;
    explicit WriteGuard(AsyncRwLock* l) : l_(l) {}
    WriteGuard(WriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept {
      if (this != &o) {
        release();
        l_ = std::exchange(o.l_, nullptr);
      }
      return *this;
    }
    ~WriteGuard() { release(); }
    void release() {
      if (l_) std::exchange(l_, nullptr)->unlock_write();
    }

   private:
    AsyncRwLock* l_ = nullptr;
  };

  Task<ReadGuard> read();
  Task<WriteGuard> write();

 private:
  void unlock_read();
  void unlock_write();
  void grant_locked(std::vector<std::function<void()>>& wake);

  struct Waiter {
    bool writer;
    std::function<void()> wake;
  };
  std::mutex mu_;
  unsigned readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> queue_;
};

// A value guarded by an AsyncRwLock.
template <typename T>
class AsyncShared {
 public:
  AsyncRwLock& lock() { return lock_; }
  T& value() { return value_; }  // only under the lock

 private:
  AsyncRwLock lock_;
  T value_{};
};

}  // namespace kavrin
