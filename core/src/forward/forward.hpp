// Port-forward tunnels: the request and record, the registry of tunnels, and the runner that works one
// tunnel (a local listener, a remote listener on the server, or a SOCKS5 proxy) with the tasks that
// carry its connections.
//
//   open_forward(registry, session, request)   registers a tunnel (status starting), starts its runner
//                                              and announces it; the runner reports every change as
//                                              "forward://update".
//   close_forward(registry, id)                raises the tunnel's stop signal and marks it closed.
//   close_session_forwards(registry, session)  close_forward for every tunnel of the session.
//   list_forwards(registry, session or null)   the records; ended tunnels stay listed.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/event_hub.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"

namespace kavrin {

class SshSession;

enum class ForwardKind { Local, Remote, Dynamic };
enum class ForwardStatus { Starting, Listening, Failed, Closed };

std::string_view forward_kind_text(ForwardKind kind);
std::string_view forward_status_text(ForwardStatus status);

struct ForwardRequest {
  ForwardKind kind = ForwardKind::Local;
  std::string bind_host = "127.0.0.1";
  uint16_t bind_port = 0;
  std::optional<std::string> target_host;
  std::optional<uint16_t> target_port;
  // Throws DecodeError with the reader's reason.
  static ForwardRequest from_json(const Json& v);
};

struct ForwardTunnel {
  std::string id;
  std::string session_id;
  ForwardKind kind = ForwardKind::Local;
  std::string bind_host;
  uint16_t bind_port = 0;
  std::optional<std::string> target_host;
  std::optional<uint16_t> target_port;
  ForwardStatus status = ForwardStatus::Starting;
  std::optional<std::string> error;
  uint32_t connections = 0;
  Json to_json() const;
};

// A latch: once raised it stays raised. Callbacks run once, at the raise or at once when it was
// raised before; they must not block.
class StopSignal {
 public:
  void raise();
  bool raised() const;
  void on_raise(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  bool raised_ = false;
  std::vector<std::function<void()>> fns_;
};

// The tunnels by id with their stop signals; every operation locks inside.
class ForwardRegistry {
 public:
  explicit ForwardRegistry(AppHandle app) : app_(std::move(app)) {}
  AppHandle app() const { return app_; }

  Task<void> insert(ForwardTunnel record, std::shared_ptr<StopSignal> stop);
  // Runs `change` on the tunnel's record under the write lock and answers a copy of the result;
  // nullopt (nothing run) when the id is not registered.
  Task<std::optional<ForwardTunnel>> update(const std::string& id, const std::function<void(ForwardTunnel&)>& change);
  // Copies of the records, of one session's tunnels or all.
  Task<std::vector<ForwardTunnel>> records(std::optional<std::string> session_id);
  // The tunnel's stop signal, or null for an unknown id.
  Task<std::shared_ptr<StopSignal>> stop_of(const std::string& id);
  Task<std::vector<std::string>> session_tunnels(const std::string& session_id);

  // How long a SOCKS5 client may take to send its greeting and request before it is dropped.
  std::chrono::milliseconds socks_handshake_limit() const { return std::chrono::milliseconds(socks_limit_ms_.load()); }
  void set_socks_handshake_limit(std::chrono::milliseconds limit) { socks_limit_ms_ = limit.count(); }

 private:
  struct Entry {
    ForwardTunnel record;
    std::shared_ptr<StopSignal> stop;
  };
  AppHandle app_;
  AsyncRwLock lock_;
  std::map<std::string, Entry> tunnels_;  // under lock_
  std::atomic<int64_t> socks_limit_ms_{10000};
};

// Fails with CoreError invalid when a local or remote request has no target.
Task<ForwardTunnel> open_forward(std::shared_ptr<ForwardRegistry> registry, std::shared_ptr<SshSession> session,
                                 ForwardRequest request);
Task<std::vector<ForwardTunnel>> list_forwards(std::shared_ptr<ForwardRegistry> registry,
                                               std::optional<std::string> session_id);
// CoreError invalid "forward {} not found" for an unknown id.
Task<void> close_forward(std::shared_ptr<ForwardRegistry> registry, std::string tunnel_id);
// Stops every tunnel of the session; each sends its last "forward://update" with status closed.
Task<void> close_session_forwards(std::shared_ptr<ForwardRegistry> registry, std::string session_id);
// "forward://update" with the record; a failure to emit is ignored.
void emit_forward_update(const AppHandle& app, const ForwardTunnel& tunnel);

}  // namespace kavrin
