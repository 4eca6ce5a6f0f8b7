// Commands of the host services: systemd units and journals, Docker containers and Compose, the
// process list. Each looks the session up, primes sudo with the given password (not process_list),
// then runs its services/ operation.
#include "base/error.hpp"
#include "commands/dispatch.hpp"
#include "commands/session_calls.hpp"
#include "commands/state.hpp"
#include "services/docker.hpp"
#include "services/process.hpp"
#include "remote/sudo.hpp"
#include "services/systemd.hpp"

namespace kavrin::commands {

namespace {

// Supplies the typed form that systemd_create_unit reads back with as, so both must name the same
// type.
std::any decode_unit_template(const Json& v) { return systemd::UnitTemplate::from_json(v); }

// An absent scope reaches parse_scope as nullopt, and the result may be nullopt as well. The
// callers evaluate this after primed_session, so a scope that fails to parse does so once sudo is
// already primed.
std::optional<systemd::Scope> scope_of(CallContext& c) { return systemd::parse_scope(c.args.opt_text("scope")); }

// ---- systemd ---------------------------------------------------------------------------------------

Task<Json> systemd_action(CallContext& c) {
  // Priming has to finish before the operation starts, since the operation receives just the
  // session and not the password. The other primed commands keep the same order.
  auto s = co_await primed_session(c);
  co_await systemd::systemctl_action(*s, c.args.text("action"), c.args.text("unit"), scope_of(c));
  co_return nullptr;
}

Task<Json> systemd_journal(CallContext& c) {
  auto s = co_await primed_session(c);
  // The default replaces a missing value only: no lines argument means 100, while an explicit 0
  // stays 0.
  auto lines = static_cast<uint32_t>(c.args.opt_unsigned("lines").value_or(100));
  auto text = co_await systemd::journal_tail_command(*s, c.args.text("unit"), lines, scope_of(c));
  co_return text;
}

Task<Json> systemd_list(CallContext& c) {
  auto s = co_await primed_session(c);
  // A missing filter is handed on as nullopt, which list_units can tell apart from an empty
  // string.
  auto units = co_await systemd::list_units(*s, c.args.opt_text("filter"), scope_of(c));
  co_return list_json(units);
}

Task<Json> systemd_search_files(CallContext& c) {
  auto s = co_await primed_session(c);
  auto names = co_await systemd::search_unit_files(*s, c.args.text("query"), scope_of(c));
  // The names are sent as plain JSON strings, so the array is built here: list_json calls to_json
  // on its items, which a string does not have.
  Json out = Json::array();
  for (auto& n : names) out.push_back(n);
  co_return out;
}

Task<Json> systemd_unit_file(CallContext& c) {
  auto s = co_await primed_session(c);
  auto file = co_await systemd::unit_file(*s, c.args.text("unit"), scope_of(c));
  co_return file.to_json();
}

Task<Json> systemd_write_unit(CallContext& c) {
  auto s = co_await primed_session(c);
  // Leaving reload out means true, because systemd keeps using the unit definition it has loaded
  // until a daemon-reload. A caller writing several units can send false and call
  // systemd_daemon_reload once at the end.
  bool reload = c.args.opt_flag("reload").value_or(true);
  co_await systemd::write_unit(*s, c.args.text("path"), c.args.text("contents"), scope_of(c), reload);
  co_return nullptr;
}

Task<Json> systemd_daemon_reload(CallContext& c) {
  auto s = co_await primed_session(c);
  co_await systemd::daemon_reload(*s, scope_of(c));
  co_return nullptr;
}

Task<Json> systemd_create_unit(CallContext& c) {
  auto s = co_await primed_session(c);
  // The getter returns a const reference into the call's arguments, so the template is copied
  // first and the copy is then moved into create_unit. No separate scope argument is read for this
  // command.
  systemd::UnitTemplate t = c.args.as<systemd::UnitTemplate>("template");
  auto name = co_await systemd::create_unit(*s, std::move(t));
  co_return name;
}

// ---- docker ------------------------------------------------------------------------------------------

Task<Json> docker_ps(CallContext& c) {
  auto s = co_await primed_session(c);
  auto rows = co_await docker::ps(*s);
  co_return list_json(rows);
}

Task<Json> docker_logs(CallContext& c) {
  auto s = co_await primed_session(c);
  // A missing tail means 200 lines; a value that is present, including 0, is passed on after
  // narrowing to 32 bits.
  auto tail = static_cast<uint32_t>(c.args.opt_unsigned("tail").value_or(200));
  auto text = co_await docker::logs(*s, c.args.text("containerId"), tail);
  co_return text;
}

Task<Json> docker_action(CallContext& c) {
  auto s = co_await primed_session(c);
  // The action text is parsed while the arguments are evaluated, so docker::act receives a parsed
  // action and does not start if parsing throws.
  co_await docker::act(*s, c.args.text("containerId"), docker::parse_action(c.args.text("action")));
  co_return nullptr;
}

Task<Json> docker_compose_up(CallContext& c) {
  auto s = co_await primed_session(c);
  // The last argument picks the direction: true brings the project up, and docker_compose_down
  // passes false to the same function.
  auto text = co_await docker::compose(*s, c.args.text("directory"), true);
  co_return text;
}

Task<Json> docker_compose_down(CallContext& c) {
  auto s = co_await primed_session(c);
  auto text = co_await docker::compose(*s, c.args.text("directory"), false);
  co_return text;
}

Task<Json> docker_prune(CallContext& c) {
  auto s = co_await primed_session(c);
  // Takes nothing from the call beyond what primed_session reads, so the caller cannot narrow what
  // is pruned. The resulting text is the reply.
  auto text = co_await docker::prune(*s);
  co_return text;
}

// ---- processes ---------------------------------------------------------------------------------------

Task<Json> process_list(CallContext& c) {
  // Uses the plain lookup, so this command reads no sudoPassword argument and leaves the session's
  // sudo state alone.
  auto s = co_await lookup_session(*c.state, c.args.text("sessionId"));
  // Both limit and sort go on as optionals, which leaves the defaults to process::list.
  auto rows = co_await process::list(*s, c.args.opt_unsigned("limit"), c.args.opt_text("sort"));
  co_return list_json(rows);
}

Task<Json> process_signal(CallContext& c) {
  auto s = co_await primed_session(c);
  co_await process::signal(*s, c.args.unsigned_("pid"), c.args.text("signal"));
  co_return nullptr;
}

Task<Json> process_renice(CallContext& c) {
  auto s = co_await primed_session(c);
  // Read as a signed number because niceness on Linux runs from -20 to 19, and negative values
  // raise the priority.
  co_await process::renice(*s, c.args.unsigned_("pid"), c.args.signed_("nice"));
  co_return nullptr;
}

}  // namespace

// Every body here is a coroutine, so all are bound with async. The UnitTemplate decoder must be
// registered as well, or the as call in systemd_create_unit would find no typed value.
void bind_services(Binder& b) {
  b.async("systemd_action", systemd_action);
  b.async("systemd_journal", systemd_journal);
  b.async("systemd_list", systemd_list);
  b.async("systemd_search_files", systemd_search_files);
  b.async("systemd_unit_file", systemd_unit_file);
  b.async("systemd_write_unit", systemd_write_unit);
  b.async("systemd_daemon_reload", systemd_daemon_reload);
  b.async("systemd_create_unit", systemd_create_unit);
  b.record("UnitTemplate", decode_unit_template);
  b.async("docker_ps", docker_ps);
  b.async("docker_logs", docker_logs);
  b.async("docker_action", docker_action);
  b.async("docker_compose_up", docker_compose_up);
  b.async("docker_compose_down", docker_compose_down);
  b.async("docker_prune", docker_prune);
  b.async("process_list", process_list);
  b.async("process_signal", process_signal);
  b.async("process_renice", process_renice);
}

}  // namespace kavrin::commands
