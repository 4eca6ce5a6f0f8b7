// Commands of the SSH sessions: connect, answer keyboard-interactive rounds, disconnect, list, exec,
// and the known-hosts store.
#include "commands/dispatch.hpp"
#include "base/error.hpp"
#include "ssh/interactive.hpp"
#include "base/log.hpp"
#include "ssh/connect.hpp"
#include "commands/state.hpp"
#include "util/format.hpp"

namespace kavrin::commands {

namespace {

constexpr std::string_view kTarget = "kavrin_lib::ssh";

// The decoders fix the type stored in each std::any. The command bodies read it back with as,
// which throws if the types differ.
std::any decode_connect_request(const Json& v) { return ConnectRequest::from_json(v); }
std::any decode_known_host(const Json& v) { return KnownHostRecord::from_json(v); }

// Bridges the connect handshake to the window: each call waits for one round of answers, which
// ssh_interactive_respond delivers through the same PendingPrompts. It holds its own handle and
// shared pointer, so it does not depend on the call context.
struct Prompter {
  AppHandle app;
  std::shared_ptr<PendingPrompts> prompts;
  Task<std::vector<std::string>> operator()(InteractiveRequest r) const {
    co_return co_await request_interactive_answers(app, prompts, std::move(r));
  }
};

// One per session: cleans up and tells the window when the server or the network ended it.
Task<void> watch_disconnect(std::shared_ptr<AppState> state, std::string id, std::optional<std::string> profile,
                            std::shared_ptr<DisconnectSignal> signal) {
  // A false result ends the watcher without cleanup or an event.
  bool fired = co_await signal->wait();
  if (!fired) co_return;
  // Taken before the removal and held in a local until the coroutine ends, so it spans the whole
  // teardown. ssh_disconnect does the same.
  auto closing = state->sessions->closing();
  auto session = co_await state->sessions->remove(id);
  if (!session) co_return;  // ssh_disconnect or the shutdown got there first
  // Forwards and transfers depend on the session, so they are stopped before it is closed.
  co_await close_session_forwards(state->forwards, id);
  state->transfers->interrupt_session_transfers(id);
  co_await session->close();
  Json payload = Json::object();
  // The key is present even for a session without a profile; its value is then null.
  payload["profileId"] = profile ? Json(*profile) : Json(nullptr);
  payload["sessionId"] = id;
  // The cleanup is complete by now and this task runs detached with no caller to take an
  // exception, so a failed announcement is just logged.
  try {
    state->app->emit("session://disconnected", payload);
  } catch (const std::exception& e) {
    log::warn(kTarget, format("could not announce the end of session {}: {}", id, e.what()));
  }
}

Task<Json> ssh_connect(CallContext& c) {
  auto state = c.state;
  // A copy, because the resume id may be cleared below and the decoded arguments are const.
  ConnectRequest req = c.args.as<ConnectRequest>("request");
  // An id that is still registered cannot be resumed. Asking to resume "s1" while "s1" is live
  // therefore drops the wish and connects without it, instead of competing for the same id.
  if (req.resume_session_id && co_await state->sessions->contains(*req.resume_session_id))
    req.resume_session_id.reset();
  InteractivePrompter prompter = Prompter{state->app, state->prompts};
  auto session = co_await connect_chain(req, state->known_hosts, std::move(prompter));
  if (!co_await state->sessions->insert(session)) {
    // Two reconnects of one dropped session raced for its id: the later one gives way.
    co_await session->close();
    throw CoreError::invalid(format("Session {} is already connected.", session->id()));
  }
  auto rx = session->take_disconnect_signal();
  // The watcher starts only after the insert. Started earlier, it could see a drop, find nothing
  // to remove and quit, leaving a dead session registered. It gets its own copies because it
  // outlives this call; without a signal no watcher is started.
  if (rx) Runtime::get().spawn(watch_disconnect(state, session->id(), session->info().profile_id, rx));
  // Placed after the insert so that a reconnect which lost the race for the id adopts no jobs.
  state->transfers->adopt_jobs(session);
  auto snap = co_await session->snapshot();
  co_return snap.to_json();
}

Task<Json> ssh_interactive_respond(CallContext& c) {
  // Missing answers are passed on as nullopt, distinct from an empty list.
  co_await respond_interactive(*c.state->prompts, c.args.text("id"), c.args.opt_texts("answers"));
  co_return nullptr;
}

Task<Json> ssh_disconnect(CallContext& c) {
  auto state = c.state;
  std::string id = c.args.text("sessionId");
  // Local sessions share this command but have no entry in the SSH registry, so they are closed by
  // their own manager and the SSH teardown is skipped.
  if (co_await state->local->contains(id)) {
    co_await state->local->close_session(id);
    co_return nullptr;
  }
  auto closing = state->sessions->closing();
  co_await close_session_forwards(state->forwards, id);
  state->transfers->interrupt_session_transfers(id);
  // The watcher may have removed the session first; the null result is then ignored and the call
  // still succeeds. An id known to neither side ends the same way.
  if (auto s = co_await state->sessions->remove(id)) co_await s->close();
  co_return nullptr;
}

Task<Json> ssh_sessions(CallContext& c) {
  Json out = Json::array();
  // Snapshots are awaited one after another, and SSH sessions precede local ones in the reply. The
  // local snapshots are already JSON, so they are moved in as they are.
  for (auto& s : co_await c.state->sessions->handles()) out.push_back((co_await s->snapshot()).to_json());
  auto locals = co_await c.state->local->snapshots();
  for (auto& local : locals) out.push_back(std::move(local));
  co_return out;
}

Task<Json> ssh_exec(CallContext& c) {
  auto s = co_await lookup_session(*c.state, c.args.text("sessionId"));
  SshSession::ExecOptions o;
  // Sets the limit on the output; the other options keep their defaults.
  o.output_limit = kSshExecOutputLimit;
  Task<ExecOutput> run = s->exec_with(c.args.text("command"), std::move(o));  // gcc12-coro: named first
  auto out = co_await std::move(run);
  co_return out.to_json();
}

Task<Json> known_hosts_list(CallContext& c) {
  Json out = Json::array();
  for (auto& r : c.state->known_hosts->list()) out.push_back(r.to_json());
  co_return out;
}

Task<Json> known_hosts_trust(CallContext& c) {
  auto rec = c.args.as<KnownHostRecord>("record");
  auto store = c.state->known_hosts;
  // The store and record are captured by value, so the job owns what it uses. It goes through
  // run_blocking to keep a slow store write from holding up other coroutines.
  std::function<void()> write = [store, rec] { store->upsert(rec); };
  co_await Runtime::get().run_blocking(std::move(write));
  co_return nullptr;
}

Task<Json> known_hosts_forget(CallContext& c) {
  std::string host = c.args.text("host");
  // An entry is named by host and port together, so both are needed to forget one.
  auto port = static_cast<uint16_t>(c.args.unsigned_("port"));
  auto store = c.state->known_hosts;
  std::function<void()> write = [store, host, port] { store->forget(host, port); };
  co_await Runtime::get().run_blocking(std::move(write));
  co_return nullptr;
}

}  // namespace

// The two record decoders serve ssh_connect and known_hosts_trust, which read their arguments in
// typed form.
void bind_ssh(Binder& b) {
  b.record("ConnectRequest", decode_connect_request);
  b.record("KnownHostRecord", decode_known_host);
  b.async("ssh_connect", ssh_connect);
  b.async("ssh_interactive_respond", ssh_interactive_respond);
  b.async("ssh_disconnect", ssh_disconnect);
  b.async("ssh_sessions", ssh_sessions);
  b.async("ssh_exec", ssh_exec);
  b.async("known_hosts_list", known_hosts_list);
  b.async("known_hosts_trust", known_hosts_trust);
  b.async("known_hosts_forget", known_hosts_forget);
}

}  // namespace kavrin::commands
