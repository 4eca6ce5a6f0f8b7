// Local ("this computer") sessions and their terminals: a pseudo-terminal whose slave side runs the
// user's login shell, and one reader thread per terminal that emits its output.
#pragma once
#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/event_hub.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "terminal/terminal.hpp"

namespace kavrin {

// The shell program and its arguments: the login shell of the user's passwd entry, else $SHELL, else
// the first of /bin/zsh and /bin/bash that exists, else /bin/sh; always with the single argument "-l".
struct ShellCommand {
  std::string program;
  std::vector<std::string> args;
};
ShellCommand default_shell();

// The shell process of one terminal, addressed through a pidfd so that a kill never reaches a reused
// pid once the reader thread has reaped it.
class LocalChild {
 public:
  LocalChild(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~LocalChild();
  LocalChild(const LocalChild&) = delete;
  LocalChild& operator=(const LocalChild&) = delete;
  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }
  bool exited() const;
  // false when the process no longer exists.
  bool signal(int signo) const;

 private:
  pid_t pid_;
  int pidfd_;
};

// SIGHUP; then up to five checks whether each child has exited, 50 ms apart (none before the first);
// SIGKILL for those still running. All children are signalled together, so many terminals cost the
// same 200 ms as one. Blocks the calling thread; never fails.
void kill_children(const std::vector<std::shared_ptr<LocalChild>>& children);

struct LocalTerminal;
struct LocalSession;

class LocalPtyManager {
 public:
  LocalPtyManager() = default;
  ~LocalPtyManager();

  // local_session_open: a new local session, answered as its SessionSnapshot.
  Task<Json> open_session();
  // Whether a local session has this id (the manager's lock held for the look-up only).
  Task<bool> contains(const std::string& session_id);
  // Copies of every local session's SessionSnapshot, in map order.
  Task<std::vector<Json>> snapshots();
  // ssh_disconnect of a local session: takes it out of the map, then kills the shells of its
  // terminals (failures ignored). An id that is gone changes nothing. No event is sent by this call
  // (each killed terminal still ends with its own "terminal://closed").
  Task<void> close_session(const std::string& session_id);
  // Shutdown: kills every terminal's shell of every local session and empties the map.
  Task<void> close_all();

  Task<std::string> open_terminal(AppHandle app, const std::string& session_id, const TerminalOptions& options);
  Task<void> write(const std::string& session_id, const std::string& terminal_id, std::string bytes);
  Task<void> resize(const std::string& session_id, const std::string& terminal_id, uint32_t cols, uint32_t rows);
  Task<void> close_terminal(const std::string& session_id, const std::string& terminal_id);
  Task<std::vector<std::string>> terminal_ids(const std::string& session_id);

 private:
  // Tests reach the map to drop a session without the manager's own clean-up.
  friend struct LocalPtyTestAccess;
  Task<std::shared_ptr<LocalTerminal>> find_terminal(const std::string& session_id, const std::string& terminal_id);

  AsyncMutex lock_;
  std::map<std::string, std::shared_ptr<LocalSession>> sessions_;
};

}  // namespace kavrin
