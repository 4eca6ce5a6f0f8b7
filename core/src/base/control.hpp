// JobControl: the shared handle through which pause, resume and cancel reach a long job.
#pragma once
#include <atomic>
#include <memory>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace kavrin {

class JobControl {
 public:
  static std::shared_ptr<JobControl> create() { return std::make_shared<JobControl>(); }

  // Sets the paused flag; wakes nobody (a paused job holds at its next gate).
  void pause() { paused_.store(true); }
  // Flag first, then the wake-up, so every woken task sees the new value.
  void resume() {
    paused_.store(false);
    notify_.notify_waiters();
  }
  void cancel() {
    cancelled_.store(true);
    notify_.notify_waiters();
  }

  bool is_paused() const { return paused_.load(); }
  bool is_cancelled() const { return cancelled_.load(); }
  // The gate's fast path: two atomic loads, no allocation, no lock.
  bool gate_open() const { return !cancelled_.load() && !paused_.load(); }

  // The gate between files, chunks and steps: fails with Cancelled once cancelled, waits while
  // paused, returns at once otherwise.
  Task<void> wait_if_paused();
  // Completes once the job is cancelled (at once if it already is), never otherwise.
  Task<void> cancelled();

 private:
  Notify notify_;
  std::atomic<bool> paused_{false};
  std::atomic<bool> cancelled_{false};
};

}  // namespace kavrin
