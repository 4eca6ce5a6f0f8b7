/*
 * Keeps a process-wide table, behind one mutex, that ties the strand of each running call to its
 * bound. A CallScope adds its row when built and removes it when destroyed, and current_call looks
 * for the row whose strand the coroutine runs on. At shutdown the bounds are cancelled first, then
 * the table is polled until it empties or the wait runs out.
 */
#include "base/call_bound.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "util/format.hpp"

namespace kavrin {

namespace {
using Strand = asio::strand<asio::io_context::executor_type>;
struct Entry {
  Strand strand;
  std::shared_ptr<CallBound> bound;
};
std::mutex g_mu;
std::vector<Entry>& entries() {
  static std::vector<Entry> e;
  return e;
}
}  // namespace

CallScope::CallScope(std::shared_ptr<CallBound> bound)
    : bound_(std::move(bound)), strand_(asio::make_strand(Runtime::get().workers())) {
  std::lock_guard lk(g_mu);
  entries().push_back({strand_, bound_});
}

CallScope::~CallScope() {
  std::lock_guard lk(g_mu);
  auto& e = entries();
  e.erase(std::remove_if(e.begin(), e.end(), [&](const Entry& x) { return x.bound == bound_; }), e.end());
}

Task<std::shared_ptr<CallBound>> current_call() {
  auto ex = co_await asio::this_coro::executor;
  // Null when the executor is not a strand of this type, as for tasks spawned straight onto the
  // runtime.
  const Strand* s = ex.target<Strand>();
  if (!s) co_return nullptr;
  std::lock_guard lk(g_mu);
  for (const auto& e : entries())
    if (e.strand == *s) co_return e.bound;
  co_return nullptr;
}

size_t cancel_all_calls() {
  std::vector<std::shared_ptr<CallBound>> all;
  {
    std::lock_guard lk(g_mu);
    for (const auto& e : entries()) all.push_back(e.bound);
  }
  // Cancelled from the copy once the lock is released, so whatever a cancel wakes can take g_mu.
  for (auto& b : all) b->control->cancel();
  return all.size();
}

bool calls_in_flight() {
  std::lock_guard lk(g_mu);
  return !entries().empty();
}

std::string limit_text(const std::string& what, std::chrono::seconds limit) {
  return format("{} did not finish within {} s.", what, limit.count());
}

}  // namespace kavrin
