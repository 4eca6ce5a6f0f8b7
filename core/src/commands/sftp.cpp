// Commands on a connected server's files over the session's SFTP client: listings, the home
// directory and single-path metadata.
#include "commands/dispatch.hpp"
#include "sftp.hpp"
#include "ssh/session_sftp.hpp"
#include "state.hpp"

namespace kavrin::commands {

namespace {

Task<Json> sftp_list(CallContext& c) {
  auto source = co_await sftp::session_source(*c.state, c.args.text("sessionId"));
  auto client = co_await source->sftp();
  auto listing = co_await list_remote_dir(*client, c.args.text("path"));
  co_return listing.to_json();
}

// The home directory the environment probe recorded; no SFTP request is made.
Task<Json> sftp_home(CallContext& c) {
  auto session = co_await lookup_session(*c.state, c.args.text("sessionId"));
  co_return co_await session->home_dir();
}

Task<Json> sftp_stat(CallContext& c) {
  auto source = co_await sftp::session_source(*c.state, c.args.text("sessionId"));
  auto client = co_await source->sftp();
  auto st = co_await stat_remote(*client, c.args.text("path"));
  co_return st.to_json();
}

}  // namespace

void bind_sftp(Binder& b) {
  b.async("sftp_list", sftp_list);
  b.async("sftp_home", sftp_home);
  b.async("sftp_stat", sftp_stat);
}

}  // namespace kavrin::commands
