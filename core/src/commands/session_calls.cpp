/*
 * Looks the session up before touching sudo, so an unknown id fails without any password being
 * used.
 */
#include "commands/session_calls.hpp"

#include "remote/sudo.hpp"

namespace kavrin::commands {

Task<std::shared_ptr<SshSession>> primed_session(CallContext& c) {
  auto s = co_await lookup_session(*c.state, c.args.text("sessionId"));
  co_await ensure_sudo(*s, c.args.opt_text("sudoPassword"));
  co_return s;
}

}  // namespace kavrin::commands
