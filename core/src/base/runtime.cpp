/*
 * Runs coroutine tasks on a pool of worker threads, passes functions to the main thread, and
 * provides a notifier, a mutex and a read-write lock that suspend a task instead of blocking its
 * thread. These three share one scheme: state is tested under a std::mutex, a task that must wait
 * stores a wake-up in that same locked section, and whoever changes the state takes wake-ups out
 * and calls them after unlocking. Both locks are handed over, so a woken task already owns its
 * lock and does not test again. Runtime::install has to come before Runtime::get, which aborts
 * otherwise.
 */
#include "base/runtime.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <future>

#include "base/log.hpp"

namespace kavrin {

namespace {
Runtime* g_runtime = nullptr;

// Wraps a completion handler of a waiting task into a copyable wake-up that resumes the task on its
// own executor, never inline under our locks.
template <typename Handler>
std::function<void()> make_wake(Handler&& handler, asio::any_io_executor fallback) {
  // std::function needs a copyable callable and the handler may be move-only, so copies share one
  // handler. It resumes a suspended coroutine, so the wake-up may be called only once.
  auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  auto ex = asio::get_associated_executor(*h, fallback);
  return [h, ex]() mutable { asio::post(ex, [h]() mutable { (*h)(); }); };
}
}  // namespace

void QueueMainPoster::post(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

size_t QueueMainPoster::run_pending() {
  std::deque<std::function<void()>> q;
  {
    std::lock_guard lk(mu_);
    // The functions run without the lock, so one of them may post again; what it posts waits for
    // the next call, which keeps the loop below finite.
    q.swap(queue_);
  }
  for (auto& f : q) f();
  return q.size();
}

size_t QueueMainPoster::run_for(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lk(mu_);
    // Functions queued before the call end the wait at once; a timeout with nothing queued makes
    // the result 0.
    cv_.wait_for(lk, timeout, [&] { return !queue_.empty(); });
  }
  return run_pending();
}

// A count of zero picks a default: with 8 hardware threads, 8 workers and 32 blocking threads;
// when the hardware count is unknown and reads 0, 2 and 8.
Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)),
      blocking_(blocking_threads ? blocking_threads : std::max(8u, 4 * std::thread::hardware_concurrency())) {
  unsigned n = worker_threads ? worker_threads : std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      ::pthread_setname_np(::pthread_self(), "worker");  // for profilers and per-thread CPU figures
      io_.run();
    });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  // Lets only the first call through, so an explicit stop followed by the destructor joins the
  // threads once.
  if (stopped_.exchange(true)) return;
  guard_.reset();
  // Handlers still queued are not run; a worker leaves run() when its present handler returns. The
  // joins wait for that, so a worker must not call stop itself.
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  blocking_.stop();
  blocking_.join();
  if (g_runtime == this) g_runtime = nullptr;
}

void Runtime::set_main_poster(std::shared_ptr<MainPoster> poster) {
  std::lock_guard lk(main_mu_);
  main_ = std::move(poster);
}

void Runtime::post_main(std::function<void()> fn) {
  std::shared_ptr<MainPoster> p;
  {
    std::lock_guard lk(main_mu_);
    p = main_;
  }
  // Called outside main_mu_, so the poster may take its own locks. With no poster set, fn is
  // dropped without running.
  if (p) p->post(std::move(fn));
}

void abort_on_escaped_exception(std::exception_ptr ep, const char* where) {
  std::string what = "unknown exception";
  try {
    // Rethrowing is how the text behind an exception_ptr is reached; ep must not be null. Anything
    // not derived from std::exception keeps the default text.
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  log::error("kavrin_lib", std::string("unexpected exception in ") + where + ": " + what);
  std::fprintf(stderr, "kavrin: unexpected exception in %s: %s\n", where, what.c_str());
  std::abort();
}

void Runtime::spawn(Task<void> task) {
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
    if (e) abort_on_escaped_exception(e, "task");
  });
}

// Blocks the calling thread until the workers have finished the task, then rethrows what it threw.
// On a worker this takes that thread out of the pool, and if all workers were blocked so, the task
// could never run.
void Runtime::block_on(Task<void> task) {
  std::promise<void> p;
  auto fut = p.get_future();
  asio::co_spawn(io_, std::move(task), [&p](std::exception_ptr e) {
    if (e)
      p.set_exception(e);
    else
      p.set_value();
  });
  fut.get();
}

Runtime& Runtime::get() {
  if (!g_runtime) {
    std::fprintf(stderr, "kavrin: runtime used before it was installed\n");
    std::abort();
  }
  return *g_runtime;
}

void Runtime::install(Runtime* rt) { g_runtime = rt; }

// ---- Notify ---------------------------------------------------------------------------------------

Task<void> Notify::wait(Ticket t) {
  // The ticket is a generation seen earlier. If it was 5 and a notify has since raised the count
  // to 6, there is nothing left to wait for.
  if (generation_.load(std::memory_order_acquire) != t) co_return;
  auto ex = co_await asio::this_coro::executor;
  // gcc12-coro: the initiation is named before the co_await.
  auto initiation = [this, t, ex](auto handler) {
    auto wake = make_wake(std::move(handler), ex);
    {
      std::lock_guard lk(mu_);
      // Checked again under the lock: a notify between the first check and here is not lost.
      if (generation_.load(std::memory_order_acquire) == t) {
        waiters_.push_back(std::move(wake));
        return;
      }
    }
    // The generation moved on in the meantime, so the task is resumed right away instead of being
    // stored.
    wake();
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
}

void Notify::notify_waiters() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lk(mu_);
    // Raised under the lock that guards waiters_, so a waiter is either in the list taken here or
    // sees the new number and does not wait.
    generation_.fetch_add(1, std::memory_order_acq_rel);
    wake.swap(waiters_);
  }
  for (auto& w : wake) w();
}

// ---- AsyncMutex -----------------------------------------------------------------------------------

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  {
    std::lock_guard lk(mu_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
  }
  auto ex = co_await asio::this_coro::executor;
  // gcc12-coro: the initiation is named before the co_await.
  auto initiation = [this, ex](auto handler) {
    auto wake = make_wake(std::move(handler), ex);
    {
      std::lock_guard lk(mu_);
      // An unlock may have come since the first test; a waiter stored on a free mutex would have
      // nobody to wake it.
      if (locked_) {
        waiters_.push_back(std::move(wake));
        return;
      }
      locked_ = true;
    }
    wake();
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
  // Ownership was handed to us by unlock (or taken above): locked_ stays true.
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(mu_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::function<void()> next;
  {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // The oldest waiter goes first. A newcomer still finds locked_ true and joins the back of the
    // queue.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();  // hand-over: the lock stays taken for the woken task
}

// ---- AsyncRwLock ----------------------------------------------------------------------------------

Task<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  {
    std::lock_guard lk(mu_);
    // A non-empty queue holds new readers back as well, so a steady stream of them cannot starve a
    // waiting writer.
    if (!writer_ && queue_.empty()) {
      ++readers_;
      co_return ReadGuard(this);
    }
  }
  auto ex = co_await asio::this_coro::executor;
  // gcc12-coro: the initiation is named before the co_await.
  auto initiation = [this, ex](auto handler) {
    auto wake = make_wake(std::move(handler), ex);
    {
      std::lock_guard lk(mu_);
      if (writer_ || !queue_.empty()) {
        queue_.push_back({false, std::move(wake)});
        return;
      }
      ++readers_;
    }
    wake();
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
  // This reader was already counted, in the initiation or by grant_locked, so nothing is added
  // here.
  co_return ReadGuard(this);
}

Task<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  {
    std::lock_guard lk(mu_);
    if (!writer_ && readers_ == 0 && queue_.empty()) {
      writer_ = true;
      co_return WriteGuard(this);
    }
  }
  auto ex = co_await asio::this_coro::executor;
  // gcc12-coro: the initiation is named before the co_await.
  auto initiation = [this, ex](auto handler) {
    auto wake = make_wake(std::move(handler), ex);
    {
      std::lock_guard lk(mu_);
      // Waiting behind a non-empty queue keeps the order of arrival, even if the lock happens to
      // be free.
      if (writer_ || readers_ != 0 || !queue_.empty()) {
        queue_.push_back({true, std::move(wake)});
        return;
      }
      writer_ = true;
    }
    wake();
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
  co_return WriteGuard(this);
}

// Grants the lock to the queue's head: one writer, or every reader up to the next writer.
void AsyncRwLock::grant_locked(std::vector<std::function<void()>>& wake) {
  if (writer_) return;
  // With reader, reader, writer, reader queued on a free lock, both first readers get in and the
  // loop stops at the writer, as readers_ is 2. The second unlock_read then grants the writer, and
  // its unlock_write the last reader. The caller must hold mu_.
  while (!queue_.empty()) {
    auto& w = queue_.front();
    if (w.writer) {
      if (readers_ != 0) return;
      writer_ = true;
      wake.push_back(std::move(w.wake));
      queue_.pop_front();
      return;
    }
    ++readers_;
    wake.push_back(std::move(w.wake));
    queue_.pop_front();
  }
}

void AsyncRwLock::unlock_read() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lk(mu_);
    --readers_;
    // While other readers remain, a writer at the head stays queued; the last reader out lets it
    // in.
    grant_locked(wake);
  }
  for (auto& w : wake) w();
}

void AsyncRwLock::unlock_write() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lk(mu_);
    // Cleared first, because grant_locked does nothing while writer_ is set.
    writer_ = false;
    grant_locked(wake);
  }
  for (auto& w : wake) w();
}

}  // namespace kavrin
