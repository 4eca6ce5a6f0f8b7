// Commands on a server's files (listings, text, operations, search, archives, opening and staging) and
// the native drag out of the window. The bodies live in files/; here the session is found and the
// arguments handed over.
#include "files/archives.hpp"
#include "commands/dispatch.hpp"
#include "files/drag_out.hpp"
#include "files/open_with.hpp"
#include "files/remote_files.hpp"
#include "files/remote_search.hpp"
#include "commands/sftp_source.hpp"
#include "files/remote_listing.hpp"
#include "sftp/session_link.hpp"
#include "commands/state.hpp"
#include "util/utf8.hpp"

namespace kavrin::commands {

// The lookup comes first, so an unknown id ends the call before a source exists. The new source
// takes over this coroutine's reference to the session.
Task<std::shared_ptr<sftp::SftpSource>> session_source(AppState& state, const std::string& session_id) {
  auto session = co_await lookup_session(state, session_id);
  co_return std::make_shared<SessionSftpSource>(std::move(session));
}

namespace {

// Used by the commands that work through SFTP. It reads sessionId from the call, so a command
// using it needs that parameter in its table row; Args aborts on a key the row lacks.
Task<std::shared_ptr<sftp::SftpSource>> source_of(CallContext& c) {
  co_return co_await session_source(*c.state, c.args.text("sessionId"));
}

// Used where the session itself is needed, for its recorded home directory or to run a shell on
// it.
Task<std::shared_ptr<SshSession>> session_of(CallContext& c) {
  co_return co_await lookup_session(*c.state, c.args.text("sessionId"));
}

// Goes from source to client to listing, and a failure at any step ends the call. The source stays
// in a local so that it outlives the client's use.
Task<Json> sftp_list(CallContext& c) {
  auto source = co_await source_of(c);
  auto client = co_await source->sftp();
  auto listing = co_await list_remote_dir(*client, c.args.text("path"));
  co_return listing.to_json();
}

// The home directory the environment probe recorded; no SFTP request is made.
Task<Json> sftp_home(CallContext& c) {
  auto session = co_await session_of(c);
  co_return co_await session->home_dir();
}

Task<Json> sftp_stat(CallContext& c) {
  auto source = co_await source_of(c);
  auto client = co_await source->sftp();
  auto st = co_await stat_remote(*client, c.args.text("path"));
  co_return st.to_json();
}

// The std::any must hold exactly remote::SearchOptions, because sftp_search casts it back to that
// type and std::any_cast throws on any other.
std::any decode_search_options(const Json& v) { return remote::SearchOptions::from_json(v); }

// Remote paths are byte strings that need not be UTF-8, while JSON text must be, so each one
// passes through utf8_lossy. An empty input gives an empty array, not null.
Json text_list(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& p : items) out.push_back(utf8_lossy(p));
  return out;
}

Task<Json> sftp_read_file(CallContext& c) {
  auto source = co_await source_of(c);
  auto contents = co_await remote::read_text(*source, c.args.text("path"));
  co_return contents.to_json();
}

Task<Json> sftp_write_file(CallContext& c) {
  auto source = co_await source_of(c);
  // Both arguments are references into the call's decoded arguments, so the call context has to
  // live until the write has finished.
  co_await remote::write_text(*source, c.args.text("path"), c.args.text("contents"));
  co_return nullptr;
}

Task<Json> sftp_sniff(CallContext& c) {
  auto source = co_await source_of(c);
  bool is_text = co_await remote::sniff(*source, c.args.text("path"));
  // The yes-or-no result is turned into the reply's JSON form by file_kind_json, not sent as a
  // bare boolean.
  co_return text::file_kind_json(is_text);
}

Task<Json> sftp_create_directory(CallContext& c) {
  auto source = co_await source_of(c);
  co_await remote::create_directory(*source, c.args.text("path"));
  co_return nullptr;
}

Task<Json> sftp_rename(CallContext& c) {
  auto source = co_await source_of(c);
  co_await remote::rename_path(*source, c.args.text("from"), c.args.text("to"));
  co_return nullptr;
}

Task<Json> sftp_remove(CallContext& c) {
  auto source = co_await source_of(c);
  // The recursive flag is a required argument here: it is read with flag, not opt_flag, so no
  // default is chosen on the caller's behalf.
  co_await remote::remove_path(*source, c.args.text("path"), c.args.flag("recursive"));
  co_return nullptr;
}

Task<Json> sftp_set_permissions(CallContext& c) {
  auto source = co_await source_of(c);
  // The mode arrives as a plain number, so octal 0644 is sent as 420. The getter returns 64 bits
  // and the cast keeps the lower 32.
  co_await remote::set_permissions(*source, c.args.text("path"), uint32_t(c.args.unsigned_("mode")));
  co_return nullptr;
}

// Copies through a shell on the session instead of the SFTP source. The shell is a local passed to
// copy_path, and awaiting the copy here keeps it alive until the work is done.
Task<Json> sftp_copy(CallContext& c) {
  auto session = co_await session_of(c);
  remote::SessionShell shell(session);
  co_await remote::copy_path(shell, c.args.text("from"), c.args.text("to"));
  co_return nullptr;
}

Task<Json> sftp_search(CallContext& c) {
  auto session = co_await session_of(c);
  remote::SearchOptions options;
  // When options is absent, opt_record gives null and the default-built SearchOptions stays in
  // use. When present, the typed form made by decode_search_options is copied out.
  if (const auto* rec = c.args.opt_record("options")) options = std::any_cast<const remote::SearchOptions&>(rec->typed);
  // The query is checked before the SFTP client is taken.
  remote::checked_query(c.args.text("query"));
  // This looks the same id up a second time, so a session removed since the first lookup makes the
  // search fail here.
  auto source = co_await source_of(c);
  remote::SessionShell shell(session);
  auto hits = co_await remote::search(*source, shell, c.args.text("root"), c.args.text("query"), options);
  Json out = Json::array();
  for (const auto& h : hits) out.push_back(h.to_json());
  co_return out;
}

Task<Json> sftp_archive_create(CallContext& c) {
  auto session = co_await session_of(c);
  auto source = co_await source_of(c);
  remote::SessionShell shell(session);
  // Archive creation gets both the SFTP source and a shell, whereas extraction below works with
  // the shell alone.
  co_await remote::create_archive(*source, shell, c.args.texts("sources"), c.args.text("archive"));
  co_return nullptr;
}

Task<Json> sftp_archive_extract(CallContext& c) {
  auto session = co_await session_of(c);
  remote::SessionShell shell(session);
  co_await remote::extract_archive(shell, c.args.text("archive"), c.args.text("destination"));
  co_return nullptr;
}

Task<Json> sftp_open_with(CallContext& c) {
  auto source = co_await source_of(c);
  const std::optional<std::string> application = c.args.opt_text("application");
  // The path is copied into the coroutine's own frame, so it stays valid while the open is
  // suspended. An absent application is passed on as nullopt.
  const std::filesystem::path cache = c.state->app->paths().cache_dir;
  co_await remote::open_remote_with(*source, cache, c.args.text("path"), application);
  co_return nullptr;
}

Task<Json> sftp_stage_drag(CallContext& c) {
  // Checked before the session lookup, so an empty list is reported as invalid even when the
  // session id is unknown.
  if (c.args.texts("paths").empty()) throw CoreError::invalid("Nothing to drag.");
  auto source = co_await source_of(c);
  const std::filesystem::path cache = c.state->app->paths().cache_dir;
  auto staged = co_await remote::stage_drag(*source, cache, c.args.texts("paths"));
  co_return text_list(staged);
}

// Works on the paths it is given and the call's window, with no session lookup. It is a plain
// function returning Json, not a coroutine, which is why it is bound with sync.
Json files_start_os_drag(CallContext& c) {
  drag_out::hand_over(c.window, c.args.texts("paths"));
  return nullptr;
}

}  // namespace

// Ties command names to their bodies. The SearchOptions decoder belongs here too: without it the
// record would have no typed form, and the cast in sftp_search would throw whenever options were
// sent.
void bind_files(Binder& b) {
  b.async("sftp_list", sftp_list);
  b.async("sftp_home", sftp_home);
  b.async("sftp_stat", sftp_stat);
  b.record("SearchOptions", decode_search_options);
  b.async("sftp_read_file", sftp_read_file);
  b.async("sftp_write_file", sftp_write_file);
  b.async("sftp_sniff", sftp_sniff);
  b.async("sftp_create_directory", sftp_create_directory);
  b.async("sftp_rename", sftp_rename);
  b.async("sftp_copy", sftp_copy);
  b.async("sftp_remove", sftp_remove);
  b.async("sftp_set_permissions", sftp_set_permissions);
  b.async("sftp_search", sftp_search);
  b.async("sftp_archive_create", sftp_archive_create);
  b.async("sftp_archive_extract", sftp_archive_extract);
  b.async("sftp_open_with", sftp_open_with);
  b.async("sftp_stage_drag", sftp_stage_drag);
  b.sync("files_start_os_drag", files_start_os_drag);
}

}  // namespace kavrin::commands
