#include "base/control.hpp"

namespace kavrin {

Task<void> JobControl::wait_if_paused() {
  for (;;) {
    if (cancelled_.load()) throw CoreError::cancelled();
    if (!paused_.load()) co_return;
    auto ticket = notify_.ticket();
    // Looked at again after registering: a resume or cancel in between bumped the ticket already.
    if (paused_.load() && !cancelled_.load()) co_await notify_.wait(ticket);
  }
}

Task<void> JobControl::cancelled() {
  for (;;) {
    if (cancelled_.load()) co_return;
    auto ticket = notify_.ticket();
    if (cancelled_.load()) co_return;
    co_await notify_.wait(ticket);
  }
}

}  // namespace kavrin
