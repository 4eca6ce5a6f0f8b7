#include "terminal/remote_terminal.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/error.hpp"
#include "base/log.hpp"
#include "util/format.hpp"
#include "util/uuid.hpp"

namespace kavrin {

static constexpr std::string_view kTarget = "kavrin_lib::terminal";

namespace {

// One remote terminal: what the session's map, the commands and the channel's reader share. The
// reader runs on the connection's reactor thread, which hands it the channel's events as they come.
class RemoteTerminal final : public SessionAttachment, public ssh::ChannelReader {
 public:
  RemoteTerminal(AppHandle app, std::string id, std::shared_ptr<ssh::Channel> channel)
      : app(std::move(app)), id(std::move(id)), channel(std::move(channel)), flow(this->id),
        gate(std::make_shared<OutputGate>()) {}

  ~RemoteTerminal() override { flow.on_resume(nullptr); }

  // Session close: the channel goes and the interface learns that the terminal ended.
  Task<void> close() override { co_await stop(true); }

  // Ends the terminal's output: "terminal://closed" when `announce` and the reader has not sent it
  // yet; then what the channel still holds is let go (and dropped) and a channel close goes out (its
  // failure ignored).
  Task<void> stop(bool announce) {
    {
      std::lock_guard lk(mu);
      if (!ended) {
        ended = true;
        if (announce) emit_terminal_closed(app, id, std::nullopt, std::nullopt);
      }
    }
    gate->open();
    channel->hold_reading(false);
    try {
      co_await channel->close();
    } catch (const CoreError&) {
    }
  }

  // Reactor thread. Output waits until the open has answered, and while the emulator is behind:
  // it then stays queued in the channel, whose read limit and window stop the server.
  bool ready() override { return gate->is_open() && (!flow.paused() || has_ended()); }

  // Reactor thread. The channel ends with its close (or the connection's loss), not with EOF:
  // servers send the exit status or signal after their EOF.
  void on_event(ssh::ChannelEvent ev) override {
    using K = ssh::ChannelEvent::Kind;
    switch (ev.kind) {
      case K::Data:
      case K::Stderr: deliver(ev.bytes, ev.kind == K::Stderr); break;
      case K::ExitStatus: code = static_cast<int32_t>(static_cast<uint32_t>(ev.status)); break;
      case K::ExitSignal: signal = signal_display_name(ev.bytes); break;
      case K::Closed:
      case K::Lost: finish(); break;
      case K::Eof:
      case K::Interrupted: break;
    }
  }

  AppHandle app;
  const std::string id;
  std::shared_ptr<ssh::Channel> channel;
  TerminalFlow flow;
  std::shared_ptr<OutputGate> gate;

 private:
  // Dropped once the terminal has ended. Past the high mark the channel stops taking data from
  // libssh (whose window then stops the server).
  void deliver(const std::string& bytes, bool is_stderr) {
    {
      std::lock_guard lk(mu);
      if (ended) return;
      // Counted before it is emitted: an acknowledgement of this chunk must never arrive before
      // its count, or the clamped difference leaves output counted that nobody will acknowledge.
      flow.sent(bytes.size());
      emit_terminal_data(app, id, bytes, is_stderr);
    }
    if (flow.paused()) {
      channel->hold_reading(true);
      // An acknowledgement may have come between the test and the hold, and its resume before it.
      if (!flow.paused()) channel->hold_reading(false);
    }
  }

  // "terminal://closed" once, unless the terminal was stopped first.
  void finish() {
    std::lock_guard lk(mu);
    if (ended) return;
    ended = true;
    emit_terminal_closed(app, id, code, std::move(signal));
  }

  bool has_ended() {
    std::lock_guard lk(mu);
    return ended;
  }

  std::mutex mu;  // orders output against the end
  bool ended = false;
  // What the server reported before the close (reactor thread).
  std::optional<int32_t> code;
  std::optional<std::string> signal;
};

// Once the open has answered, the reader takes what queued meanwhile.
Task<void> start_output(std::shared_ptr<RemoteTerminal> t) {
  co_await t->gate->wait();
  t->channel->wake_reader();
}

// The channel requests, as functions the reactor retries while libssh answers SSH_AGAIN.
struct EnvRequest {
  std::string name, value;
  // Whether the server takes the variable is never learned: a refusal (or any failure) is ignored.
  int operator()(ssh_channel c) const {
    int rc = ssh_channel_request_env(c, name.c_str(), value.c_str());
    return rc == SSH_AGAIN ? SSH_AGAIN : SSH_OK;
  }
};

bool refused(ssh_channel c) { return ssh_get_error_code(ssh_channel_get_session(c)) == SSH_REQUEST_DENIED; }

struct PtyRequest {
  uint32_t cols, rows;
  // A server that refuses a terminal still runs the shell without one.
  int operator()(ssh_channel c) const {
    int rc = ssh_channel_request_pty_size(c, "xterm-256color", static_cast<int>(cols), static_cast<int>(rows));
    return rc == SSH_ERROR && refused(c) ? SSH_OK : rc;
  }
};

struct ShellRequest {
  std::shared_ptr<bool> denied;
  int operator()(ssh_channel c) const {
    int rc = ssh_channel_request_shell(c);
    if (rc == SSH_ERROR && refused(c)) {
      *denied = true;
      return SSH_OK;
    }
    return rc;
  }
};

struct WindowChange {
  uint32_t cols, rows;
  int operator()(ssh_channel c) const {
    return ssh_channel_change_pty_size(c, static_cast<int>(cols), static_cast<int>(rows));
  }
};

// The flow's resume: the reader takes what is queued and the channel reads on. It runs under the
// flow registry's lock, so it must not own the terminal (whose end unregisters its flow).
struct ResumeReading {
  std::weak_ptr<ssh::Channel> channel;
  void operator()() const {
    if (auto ch = channel.lock()) ch->hold_reading(false);
  }
};

// KAVRIN_TERMINAL_BATCH=0 hands output over as it is read (for comparisons in the benchmarks).
bool output_batching() {
  static const bool on = [] {
    const char* v = std::getenv("KAVRIN_TERMINAL_BATCH");
    return !(v && std::string_view(v) == "0");
  }();
  return on;
}

AttachmentKey key_of(const std::string& terminal_id) { return AttachmentKey{AttachmentKind::Terminal, terminal_id}; }

Task<std::shared_ptr<RemoteTerminal>> find(SshSession& session, const std::string& terminal_id) {
  auto key = key_of(terminal_id);  // gcc12-coro: a named argument
  auto found = co_await session.attachments().find(std::move(key));
  auto t = std::dynamic_pointer_cast<RemoteTerminal>(found);
  if (!t) throw CoreError::terminal_not_found(terminal_id);
  co_return t;
}

// Registers the opened terminal on its session; a session that began to close meanwhile refuses it,
// and the terminal's channel goes before the refusal is passed on.
Task<void> attach(SshSession& session, std::shared_ptr<RemoteTerminal> t) {
  std::optional<CoreError> refused;
  try {
    auto key = key_of(t->id);  // gcc12-coro: a named argument
    co_await session.attachments().attach(std::move(key), t);
  } catch (const CoreError& e) {
    refused = e;
  }
  if (!refused) co_return;
  co_await t->stop(false);
  throw *refused;
}

Task<void> send_lines(std::shared_ptr<ssh::Channel> ch, std::vector<std::string> lines) {
  for (auto& line : lines) {
    std::string typed = line + "\n";
    try {
      co_await ch->write(std::move(typed));
    } catch (const CoreError&) {
      // A line that cannot be sent is skipped.
    }
  }
}

}  // namespace

Task<std::string> open_remote_terminal(AppHandle app, std::shared_ptr<SshSession> session, TerminalOptions options) {
  auto ch = co_await session->open_channel();
  ch->narrow_window(kRemoteTerminalWindow);
  for (auto& [name, value] : options.environment) {
    std::function<int(ssh_channel)> env = EnvRequest{name, value};
    co_await ch->request(std::move(env));
  }
  std::function<int(ssh_channel)> pty = PtyRequest{options.cols, options.rows};
  co_await ch->request(std::move(pty));
  auto denied = std::make_shared<bool>(false);
  std::function<int(ssh_channel)> shell = ShellRequest{denied};
  co_await ch->request(std::move(shell));
  if (*denied) {
    // A channel without a shell would sit silent: the open fails instead of reporting success.
    try {
      co_await ch->close();
    } catch (const CoreError&) {
    }
    throw CoreError::ssh("The server refused to start a shell.");
  }
  co_await send_lines(ch, std::move(options.startup_commands));

  ch->set_read_limit(kRemoteTerminalReadAhead);
  if (output_batching()) ch->batch_output(kTerminalEventBytes, kTerminalBatchDelay, kTerminalBurstFree);
  auto t = std::make_shared<RemoteTerminal>(app, new_uuid(), ch);
  t->flow.on_resume(ResumeReading{ch});
  co_await attach(*session, t);
  ch->read_on_reactor(t, kTerminalEventBytes);
  Runtime::get().spawn(start_output(t));
  open_gate_after_answer(t->gate);
  log::debug(kTarget, format("terminal {} opened on session {}", t->id, session->id()));
  co_return t->id;
}

Task<void> write_remote_terminal(SshSession& session, const std::string& terminal_id, std::string bytes) {
  auto t = co_await find(session, terminal_id);
  co_await t->channel->write(std::move(bytes));
}

Task<void> resize_remote_terminal(SshSession& session, const std::string& terminal_id, uint32_t cols, uint32_t rows) {
  auto t = co_await find(session, terminal_id);
  std::function<int(ssh_channel)> change = WindowChange{cols, rows};
  co_await t->channel->request(std::move(change));
}

Task<void> close_remote_terminal(SshSession& session, const std::string& terminal_id) {
  auto key = key_of(terminal_id);  // gcc12-coro: a named argument
  auto taken = co_await session.attachments().take(std::move(key));
  auto t = std::dynamic_pointer_cast<RemoteTerminal>(taken);
  if (!t) throw CoreError::terminal_not_found(terminal_id);
  co_await t->stop(false);
}

Task<std::vector<std::string>> remote_terminal_ids(SshSession& session) {
  return session.attachments().names(AttachmentKind::Terminal);
}

Task<TerminalBacklog> remote_terminal_backlog(SshSession& session, const std::string& terminal_id) {
  auto t = co_await find(session, terminal_id);
  auto b = co_await t->channel->backlog();
  co_return TerminalBacklog{t->flow.unacknowledged(), b.queued, b.held, b.window, b.narrowed};
}

}  // namespace kavrin
