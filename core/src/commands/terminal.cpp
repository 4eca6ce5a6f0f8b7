// Terminal commands: every one asks the local-session manager first, then the SSH session registry.
#include <array>

#include "commands/dispatch.hpp"
#include "base/error.hpp"
#include "terminal/local_pty.hpp"
#include "terminal/remote_terminal.hpp"
#include "terminal/shell_history.hpp"
#include "commands/state.hpp"
#include "terminal/terminal.hpp"
#include "util/format.hpp"

namespace kavrin::commands {

namespace {

// Opens a session in the local manager, whose id the commands below then recognise through
// contains.
Task<Json> local_session_open(CallContext& c) {
  Json snap = co_await c.state->local->open_session();
  co_return snap;
}

Task<Json> terminal_open(CallContext& c) {
  // These are references into the call's arguments, held across suspensions, so the call context
  // must outlive the coroutine. The same holds for the id references in the other bodies.
  const auto& id = c.args.text("sessionId");
  const auto& options = c.args.as<TerminalOptions>("options");
  if (co_await c.state->local->contains(id)) {
    std::string tid = co_await c.state->local->open_terminal(c.state->app, id, options);
    co_return Json(tid);
  }
  // Reached only when the local manager does not know the id, so an id unknown to both fails here
  // with the registry's error.
  auto session = co_await lookup_session(*c.state, id);
  std::string tid = co_await open_remote_terminal(c.state->app, session, options);
  co_return Json(tid);
}

Task<Json> terminal_write(CallContext& c) {
  // Decoded before the session's owner is known, so a payload that fails to decode writes nothing
  // to either kind of terminal. Both branches take the decoded bytes, and the buffer is moved
  // because just one of them runs.
  std::string bytes = decode_terminal_payload(c.args.text("data"));
  const auto& id = c.args.text("sessionId");
  const auto& tid = c.args.text("terminalId");
  if (co_await c.state->local->contains(id)) {
    co_await c.state->local->write(id, tid, std::move(bytes));
    co_return Json(nullptr);
  }
  auto session = co_await lookup_session(*c.state, id);
  co_await write_remote_terminal(*session, tid, std::move(bytes));
  co_return Json(nullptr);
}

Task<Json> terminal_resize(CallContext& c) {
  const auto& id = c.args.text("sessionId");
  const auto& tid = c.args.text("terminalId");
  // The getters return 64 bits while both resize functions are given 32, so the sizes are narrowed
  // once, ahead of the branch.
  auto cols = static_cast<uint32_t>(c.args.unsigned_("cols"));
  auto rows = static_cast<uint32_t>(c.args.unsigned_("rows"));
  if (co_await c.state->local->contains(id)) {
    co_await c.state->local->resize(id, tid, cols, rows);
    co_return Json(nullptr);
  }
  auto session = co_await lookup_session(*c.state, id);
  co_await resize_remote_terminal(*session, tid, cols, rows);
  co_return Json(nullptr);
}

Task<Json> terminal_close(CallContext& c) {
  const auto& id = c.args.text("sessionId");
  const auto& tid = c.args.text("terminalId");
  if (co_await c.state->local->contains(id)) {
    // Closes one terminal and leaves its session open; ending the session is the job of
    // ssh_disconnect, for local sessions too.
    co_await c.state->local->close_terminal(id, tid);
    co_return Json(nullptr);
  }
  auto session = co_await lookup_session(*c.state, id);
  co_await close_remote_terminal(*session, tid);
  co_return Json(nullptr);
}

Task<Json> terminal_list(CallContext& c) {
  const auto& id = c.args.text("sessionId");
  if (co_await c.state->local->contains(id)) {
    // Both branches reply with a list of terminal ids, so the caller need not know which kind of
    // session it asked about.
    auto ids = co_await c.state->local->terminal_ids(id);
    co_return Json(ids);
  }
  auto session = co_await lookup_session(*c.state, id);
  auto ids = co_await remote_terminal_ids(*session);
  co_return Json(ids);
}

Task<Json> shell_history(CallContext& c) {
  const auto& id = c.args.text("sessionId");
  if (co_await c.state->local->contains(id)) {
    // Reading the local history is an ordinary blocking function, so it is handed to run_blocking.
    // The remote read is a coroutine and is awaited directly.
    ShellHistory h = co_await Runtime::get().run_blocking(&read_local_history);
    co_return h.to_json();
  }
  auto session = co_await lookup_session(*c.state, id);
  ShellHistory h = co_await read_remote_history(session);
  co_return h.to_json();
}

}  // namespace

// terminal_open depends on the TerminalOptions decoder, which comes from the terminal code and not
// from this file. Without it the options would have no typed form to read.
void bind_terminal(Binder& b) {
  b.record("TerminalOptions", decode_terminal_options);
  b.async("local_session_open", local_session_open);
  b.async("terminal_open", terminal_open);
  b.async("terminal_write", terminal_write);
  b.async("terminal_resize", terminal_resize);
  b.async("terminal_close", terminal_close);
  b.async("terminal_list", terminal_list);
  b.async("shell_history", shell_history);
}

}  // namespace kavrin::commands
