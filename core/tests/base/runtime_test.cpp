/*
 * Checks the coroutine locks, the blocking pool and the main-thread queue under real scheduling.
 * The lock tests spawn many tasks that share atomic counters, record the highest overlap seen, and
 * poll with a time limit until every task has reported.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/runtime.hpp"
#include "../support/test_support.hpp"

using namespace kavrin;
using namespace std::chrono_literals;
using kavrin::testing::runtime;

TEST(AsyncMutex, SerialisesTasksAcrossWaits) {
  AsyncMutex mu;
  std::atomic<int> inside{0}, max_inside{0}, done{0};
  constexpr int kTasks = 64;
  for (int i = 0; i < kTasks; ++i) {
    // State comes in as parameters, not captures: the lambda object is gone after this statement,
    // while the coroutine's copies of its parameters live on.
    runtime().spawn([](AsyncMutex& mu, std::atomic<int>& inside, std::atomic<int>& max_inside,
                       std::atomic<int>& done) -> Task<void> {
      {
        auto g = co_await mu.lock();
        int now = ++inside;
        int m = max_inside.load();
        // Raises the recorded maximum; a failed exchange reloads m, so the loop ends once another
        // task has stored a value at least as high.
        while (now > m && !max_inside.compare_exchange_weak(m, now)) {
        }
        asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
        co_await t.async_wait(asio::use_awaitable);  // held across a wait
        --inside;
      }
      // Counted once the lock is given back: the test may end, and the mutex go, as soon as all are.
      ++done;
    }(mu, inside, max_inside, done));
  }
  for (int i = 0; i < 5000 && done.load() < kTasks; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(max_inside.load(), 1);
}

// With 80 tasks and every eighth a writer, 10 writers compete with 70 readers. Reaching 80
// finished tasks shows that the writers got their turn.
TEST(AsyncRwLock, ReadersShareWritersExcludeAndAreNotStarved) {
  AsyncRwLock lock;
  std::atomic<int> readers{0}, writers{0}, bad{0}, done{0}, max_readers{0};
  constexpr int kTasks = 80;
  for (int i = 0; i < kTasks; ++i) {
    bool writer = i % 8 == 0;
    runtime().spawn([](AsyncRwLock& lock, bool writer, std::atomic<int>& readers, std::atomic<int>& writers,
                       std::atomic<int>& bad, std::atomic<int>& done, std::atomic<int>& max_readers) -> Task<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
      if (writer) {
        auto g = co_await lock.write();
        // A writer must be alone: any second writer or active reader counts as bad.
        if (++writers != 1 || readers.load() != 0) ++bad;
        co_await t.async_wait(asio::use_awaitable);
        --writers;
      } else {
        auto g = co_await lock.read();
        int r = ++readers;
        if (writers.load() != 0) ++bad;
        int m = max_readers.load();
        while (r > m && !max_readers.compare_exchange_weak(m, r)) {
        }
        co_await t.async_wait(asio::use_awaitable);
        --readers;
      }
      ++done;
    }(lock, writer, readers, writers, bad, done, max_readers));
  }
  for (int i = 0; i < 10000 && done.load() < kTasks; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(bad.load(), 0);
  // At least two readers overlapped, so the lock does not simply serialise everyone.
  EXPECT_GT(max_readers.load(), 1);
}

TEST(Runtime, BlockingPoolCarriesResultsAndErrors) {
  int v = kavrin::testing::run([]() -> Task<int> {
    co_return co_await Runtime::get().run_blocking([] { return 41 + 1; });
  }());
  EXPECT_EQ(v, 42);
  // An exception thrown on the pool must reach the awaiting coroutine with its type intact.
  EXPECT_THROW(kavrin::testing::run([]() -> Task<void> {
                 co_await Runtime::get().run_blocking([] { throw std::runtime_error("boom"); });
               }()),
               std::runtime_error);
}

TEST(Runtime, MainPosterQueueRunsInOrder) {
  QueueMainPoster q;
  std::vector<int> order;
  q.post([&] { order.push_back(1); });
  q.post([&] { order.push_back(2); });
  // Posting only queues; the work runs here, on the calling thread, and the count of jobs run is
  // returned.
  EXPECT_EQ(q.run_pending(), 2u);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}
