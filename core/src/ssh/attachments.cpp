/*
 * A locked map from key to attachment that can be shut for good. Adding and taking_all use one
 * lock, so an attachment is either refused or part of what take_all hands over. Removed
 * attachments go to the caller, who closes them outside the lock.
 */
#include "ssh/attachments.hpp"

#include "base/error.hpp"

namespace kavrin {

Task<bool> SessionAttachments::attach(AttachmentKey key, std::shared_ptr<SessionAttachment> attachment) {
  auto g = co_await lock_.lock();
  if (closing_) throw CoreError::session_not_found(session_id_);
  // emplace leaves an existing entry in place, so a taken key answers false.
  co_return map_.emplace(std::move(key), std::move(attachment)).second;
}

Task<std::shared_ptr<SessionAttachment>> SessionAttachments::find_or_attach(AttachmentKey key, Make make) {
  auto g = co_await lock_.lock();
  if (closing_) throw CoreError::session_not_found(session_id_);
  auto it = map_.find(key);
  // `make` runs under the lock and only for a missing key, so concurrent callers share one
  // attachment.
  if (it == map_.end()) it = map_.emplace(std::move(key), make()).first;
  co_return it->second;
}

// Does not test closing_: once take_all has run, the map is empty and the answer is null.
Task<std::shared_ptr<SessionAttachment>> SessionAttachments::find(AttachmentKey key) {
  auto g = co_await lock_.lock();
  auto it = map_.find(key);
  co_return it == map_.end() ? nullptr : it->second;
}

Task<std::shared_ptr<SessionAttachment>> SessionAttachments::take(AttachmentKey key) {
  auto g = co_await lock_.lock();
  auto it = map_.find(key);
  if (it == map_.end()) co_return nullptr;
  auto a = std::move(it->second);
  map_.erase(it);
  co_return a;
}

Task<std::vector<std::string>> SessionAttachments::names(AttachmentKind kind) {
  auto g = co_await lock_.lock();
  std::vector<std::string> out;
  for (const auto& [key, a] : map_)
    if (key.kind == kind) out.push_back(key.name);
  co_return out;
}

Task<std::vector<std::shared_ptr<SessionAttachment>>> SessionAttachments::take_all() {
  auto g = co_await lock_.lock();
  // Set before the lock is released, so no attach can slip in after the map is emptied.
  closing_ = true;
  std::vector<std::shared_ptr<SessionAttachment>> out;
  out.reserve(map_.size());
  // The map is sorted by kind, then name, which already is the close order.
  for (auto& [key, a] : map_) out.push_back(std::move(a));
  map_.clear();
  co_return out;
}

}  // namespace kavrin
