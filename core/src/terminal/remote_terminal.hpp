// Remote terminals: a session channel of an SSH session with a pseudo-terminal and the account's login
// shell, attached to the session under its terminal id. The connection's reactor thread turns the
// channel's messages into "terminal://data" and, once the channel has closed, "terminal://closed".
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "base/event_hub.hpp"
#include "base/runtime.hpp"
#include "ssh/session.hpp"
#include "terminal/terminal.hpp"

namespace kavrin {

// What the core queues ahead of a paused emulator from a terminal's channel; the rest waits in libssh,
// whose window then stops the server. Unbounded, the queue grew by a window at every pause, and an
// interrupt's prompt came only after tens of megabytes read long before.
inline constexpr size_t kRemoteTerminalReadAhead = 64 * 1024;
// The receive window of a terminal's channel, against libssh's 1,280,000: what the server may send
// beyond the core's flow control, all of which an interrupt's prompt waits behind. Wide enough for
// about 5 MB/s at 20 ms, more than the pane draws.
inline constexpr uint32_t kRemoteTerminalWindow = 128 * 1024;

// env requests (refusals ignored), pty-req "xterm-256color" at the given size, shell, the start-up
// lines; then the terminal is registered and its reader started. Answers the new terminal id.
Task<std::string> open_remote_terminal(AppHandle app, std::shared_ptr<SshSession> session, TerminalOptions options);
// The bytes as channel data (ssh kind when the channel refuses them); terminal_not_found for an id
// that is not registered on the session.
Task<void> write_remote_terminal(SshSession& session, const std::string& terminal_id, std::string bytes);
// A window-change request with the size as given.
Task<void> resize_remote_terminal(SshSession& session, const std::string& terminal_id, uint32_t cols, uint32_t rows);
// Removes the terminal, sends a channel close and stops its reader: no "terminal://closed" follows.
Task<void> close_remote_terminal(SshSession& session, const std::string& terminal_id);
Task<std::vector<std::string>> remote_terminal_ids(SshSession& session);

// Where a terminal's output waits on its way to the emulator, in bytes: sent to the emulator and not
// acknowledged, queued in the core, held in libssh, and the window the server may still fill.
struct TerminalBacklog {
  size_t unacknowledged = 0;
  size_t queued = 0;
  size_t held = 0;
  size_t window = 0;
  bool narrowed = false;  // the channel's window is kRemoteTerminalWindow, not libssh's own
};
Task<TerminalBacklog> remote_terminal_backlog(SshSession& session, const std::string& terminal_id);

}  // namespace kavrin
