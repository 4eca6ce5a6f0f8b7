// What other subsystems keep on a session (its terminals, the SFTP client, the sudo cache, the metrics
// sampler), registered by the subsystem that owns it under a key. The session knows them only as
// SessionAttachment: it takes them all on close and closes each, in the order of their kinds.
#pragma once
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime.hpp"

namespace kavrin {

// Something that lives on a session and must stop when it closes. close() must not throw.
struct SessionAttachment {
  virtual ~SessionAttachment() = default;
  virtual Task<void> close() = 0;
};

// The kinds in the order the session closes them: the sampler first, so nothing samples a session
// that is going, and the sudo password is forgotten before any channel closes.
enum class AttachmentKind : uint8_t { Sampler, SudoCache, Terminal, Sftp };

// A kind with one attachment a session uses the empty name; terminals are named by their id.
struct AttachmentKey {
  AttachmentKind kind;
  std::string name;
  auto operator<=>(const AttachmentKey&) const = default;
};

// Every operation locks inside and holds the lock for one lookup, insertion or removal only, so an
// attachment's own close never runs under it.
class SessionAttachments {
 public:
  explicit SessionAttachments(std::string session_id) : session_id_(std::move(session_id)) {}

  // Answers false when the key is taken. Once the session has begun to close, CoreError
  // session_not_found: what the caller would hear a moment later from the session registry.
  Task<bool> attach(AttachmentKey key, std::shared_ptr<SessionAttachment> attachment);
  // The attachment under the key, put there by `make` when there is none (the same error once
  // closing).
  using Make = std::shared_ptr<SessionAttachment> (*)();
  Task<std::shared_ptr<SessionAttachment>> find_or_attach(AttachmentKey key, Make make);
  Task<std::shared_ptr<SessionAttachment>> find(AttachmentKey key);
  // Removes and answers the attachment under the key, or null; the caller closes it.
  Task<std::shared_ptr<SessionAttachment>> take(AttachmentKey key);
  // The names of every attachment of one kind, in order.
  Task<std::vector<std::string>> names(AttachmentKind kind);
  // Refuses every later attach and moves all attachments out in close order (kind, then name).
  Task<std::vector<std::shared_ptr<SessionAttachment>>> take_all();

 private:
  const std::string session_id_;
  AsyncMutex lock_;
  std::map<AttachmentKey, std::shared_ptr<SessionAttachment>> map_;
  bool closing_ = false;
};

}  // namespace kavrin
