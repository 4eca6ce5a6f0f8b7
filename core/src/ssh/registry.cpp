/*
 * Keeps sessions in a map behind an asynchronous read-write lock: lookups and copies take the read
 * side, changes the write side, and each guard lives until its coroutine returns. Callers get
 * shared pointers, so a session outlives its removal from the map. The count of closes under way
 * is a separate shared atomic, so waiting on it never holds up the map.
 */
#include "ssh/registry.hpp"

#include "base/error.hpp"

namespace kavrin {

Task<std::vector<std::shared_ptr<SshSession>>> SessionRegistry::take_all() {
  std::vector<std::shared_ptr<SshSession>> out;
  auto guard = co_await lock_.write();
  out.reserve(map_.size());
  for (auto& [id, s] : map_) out.push_back(std::move(s));
  map_.clear();
  co_return out;
}

Task<std::shared_ptr<SshSession>> SessionRegistry::find(const std::string& id) {
  auto guard = co_await lock_.read();
  auto it = map_.find(id);
  co_return it == map_.end() ? nullptr : it->second;
}

Task<std::shared_ptr<SshSession>> SessionRegistry::lookup(const std::string& id) {
  auto s = co_await find(id);
  if (!s) throw CoreError::session_not_found(id);
  co_return s;
}

Task<bool> SessionRegistry::contains(const std::string& id) {
  auto guard = co_await lock_.read();
  co_return map_.count(id) != 0;
}

Task<bool> SessionRegistry::insert(std::shared_ptr<SshSession> session) {
  auto guard = co_await lock_.write();
  std::string id = session->id();
  // The id is copied out beforehand because the session pointer is moved away in this same call.
  co_return map_.emplace(std::move(id), std::move(session)).second;
}

Task<std::shared_ptr<SshSession>> SessionRegistry::remove(const std::string& id) {
  auto guard = co_await lock_.write();
  auto it = map_.find(id);
  if (it == map_.end()) co_return nullptr;
  auto s = std::move(it->second);
  map_.erase(it);
  co_return s;
}

Task<std::vector<std::shared_ptr<SshSession>>> SessionRegistry::handles() {
  auto guard = co_await lock_.read();
  std::vector<std::shared_ptr<SshSession>> out;
  out.reserve(map_.size());
  for (auto& [id, s] : map_) out.push_back(s);
  co_return out;
}

std::shared_ptr<void> SessionRegistry::closing() {
  auto count = closing_;
  ++*count;
  // The deleter runs although the pointer is null, and its own copy of the counter lets a token
  // outlive the registry.
  return std::shared_ptr<void>(nullptr, [count](void*) { --*count; });
}

Task<void> SessionRegistry::closes_done(std::chrono::milliseconds limit) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  auto end = std::chrono::steady_clock::now() + limit;
  while (closing_->load() > 0 && std::chrono::steady_clock::now() < end) {
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(asio::use_awaitable);
  }
}

}  // namespace kavrin
