#include <gtest/gtest.h>

#include <thread>

#include "base/control.hpp"
#include "../support/test_support.hpp"

using namespace kavrin;
using namespace std::chrono_literals;
using kavrin::testing::runtime;

namespace {

// Starts the gate on the runtime and reports how it ended: "ok", "cancelled" or still "waiting".
struct GateProbe {
  std::atomic<int> state{0};  // 0 waiting, 1 ok, 2 cancelled
  void start(std::shared_ptr<JobControl> c) {
    runtime().spawn([](std::shared_ptr<JobControl> c, GateProbe* self) -> Task<void> {
      try {
        co_await c->wait_if_paused();
        self->state = 1;
      } catch (const CoreError& e) {
        self->state = e.kind() == ErrorKind::Cancelled ? 2 : 3;
      }
    }(c, this));
  }
  bool settles_to(int want, std::chrono::milliseconds within = 2s) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      if (state.load() == want) return true;
      std::this_thread::sleep_for(1ms);
    }
    return state.load() == want;
  }
};

}  // namespace

TEST(JobControl, GateByState) {
  auto running = JobControl::create();
  EXPECT_NO_THROW(kavrin::testing::run(running->wait_if_paused()));

  auto cancelled = JobControl::create();
  cancelled->cancel();
  cancelled->cancel();  // twice is once
  EXPECT_THROW(kavrin::testing::run(cancelled->wait_if_paused()), CoreError);
  EXPECT_NO_THROW(kavrin::testing::run(cancelled->cancelled()));  // completes at once

  // Pause and resume before the next gate: no stop at all.
  auto bounced = JobControl::create();
  bounced->pause();
  bounced->resume();
  EXPECT_TRUE(bounced->gate_open());
  EXPECT_NO_THROW(kavrin::testing::run(bounced->wait_if_paused()));

  // Pause or resume of a cancelled handle leaves it cancelled.
  auto c2 = JobControl::create();
  c2->cancel();
  c2->resume();
  c2->pause();
  EXPECT_TRUE(c2->is_cancelled());
  EXPECT_THROW(kavrin::testing::run(c2->wait_if_paused()), CoreError);
}

TEST(JobControl, PausedThenCancelledWakesWithCancelled) {
  auto c = JobControl::create();
  c->pause();
  GateProbe p;
  p.start(c);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(p.state.load(), 0);
  c->cancel();
  EXPECT_TRUE(p.settles_to(2));
}

TEST(JobControl, OneResumeReleasesEveryWaiter) {
  auto c = JobControl::create();
  c->pause();
  std::vector<std::unique_ptr<GateProbe>> probes;
  for (int i = 0; i < 16; ++i) {
    probes.push_back(std::make_unique<GateProbe>());
    probes.back()->start(c);
  }
  std::this_thread::sleep_for(20ms);
  // A resume of a handle that is paused again at once wakes the waiters, who wait again.
  for (auto& p : probes) EXPECT_EQ(p->state.load(), 0);
  c->resume();
  for (auto& p : probes) EXPECT_TRUE(p->settles_to(1));
}

TEST(JobControl, NoWakeUpIsLostUnderRaces) {
  // Resume races the gate's check-then-sleep many times; every gate must finish.
  for (int round = 0; round < 500; ++round) {
    auto c = JobControl::create();
    c->pause();
    GateProbe p;
    p.start(c);
    if (round % 2) std::this_thread::yield();
    c->resume();
    ASSERT_TRUE(p.settles_to(1)) << "round " << round;
  }
}

TEST(JobControl, CancellationWaitIgnoresResume) {
  auto c = JobControl::create();
  std::atomic<bool> done{false};
  runtime().spawn([](std::shared_ptr<JobControl> c, std::atomic<bool>* done) -> Task<void> {
    co_await c->cancelled();
    *done = true;
  }(c, &done));
  std::this_thread::sleep_for(10ms);
  c->resume();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done.load());
  c->cancel();
  for (int i = 0; i < 2000 && !done.load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(done.load());
}
