// Commands on a server's files (text, operations, search, archives, opening and staging) and the
// native drag out of the window. The bodies live in remote_files, remote_search, archives, open_with
// and drag_out; here the session is found and the arguments handed over.
#include "archives.hpp"
#include "commands/dispatch.hpp"
#include "drag_out.hpp"
#include "remote_files.hpp"
#include "state.hpp"

namespace kavrin::commands {

namespace {

Task<std::shared_ptr<SshSession>> session_of(CallContext& c) {
  co_return co_await lookup_session(*c.state, c.args.text("sessionId"));
}

Task<Json> sftp_copy(CallContext& c) {
  auto session = co_await session_of(c);
  remote::SessionShell shell(session);
  co_await remote::copy_path(shell, c.args.text("from"), c.args.text("to"));
  co_return nullptr;
}

Task<Json> sftp_archive_extract(CallContext& c) {
  auto session = co_await session_of(c);
  remote::SessionShell shell(session);
  co_await remote::extract_archive(shell, c.args.text("archive"), c.args.text("destination"));
  co_return nullptr;
}

Json files_start_os_drag(CallContext& c) {
  drag_out::hand_over(c.window, c.args.texts("paths"));
  return nullptr;
}

}  // namespace

void bind_files(Binder& b) {
  b.async("sftp_copy", sftp_copy);
  b.async("sftp_archive_extract", sftp_archive_extract);
  b.sync("files_start_os_drag", files_start_os_drag);
}

}  // namespace kavrin::commands
