// Commands of the Git service: the URL parser (at once, on the calling thread), deploy keys, the git
// check and install, clones, working copies and the restart of their units. Each session command
// looks its session up first; only the install and the restart of system units prime sudo.
#include "base/error.hpp"
#include "commands/dispatch.hpp"
#include "commands/state.hpp"
#include "services/git.hpp"
#include "remote/sudo.hpp"

namespace kavrin::commands {

namespace {

std::any decode_clone_request(const Json& v) { return git::CloneRequest::from_json(v); }
std::any decode_unit_binding(const Json& v) { return git::UnitBinding::from_json(v); }

Task<std::shared_ptr<SshSession>> session_of(CallContext& c) {
  co_return co_await lookup_session(*c.state, c.args.text("sessionId"));
}

Json git_parse_url(CallContext& c) { return git::parse_repo_url(c.args.text("url")).to_json(); }

Task<Json> git_probe(CallContext& c) {
  auto s = co_await session_of(c);
  auto p = co_await git::probe_git(*s);
  co_return p.to_json();
}

Task<Json> git_install(CallContext& c) {
  auto s = co_await session_of(c);
  co_await ensure_sudo(*s, c.args.opt_text("sudoPassword"));
  co_await git::install(*s);
  co_return nullptr;
}

Task<Json> git_prepare_key(CallContext& c) {
  auto s = co_await session_of(c);
  auto key = co_await git::prepare_deploy_key(*s, c.args.text("repoUrl"), c.args.opt_text("alias"));
  co_return key.to_json();
}

Task<Json> git_public_key(CallContext& c) {
  auto s = co_await session_of(c);
  auto line = co_await git::public_key(*s, c.args.text("alias"));
  co_return line;
}

Task<Json> git_clone(CallContext& c) {
  auto s = co_await session_of(c);
  git::CloneRequest request = c.args.as<git::CloneRequest>("request");
  auto done = co_await git::clone(*s, std::move(request));
  co_return done.to_json();
}

Task<Json> git_inspect(CallContext& c) {
  auto s = co_await session_of(c);
  auto state = co_await git::inspect(*s, c.args.text("path"));
  co_return state.to_json();
}

Task<Json> git_pull(CallContext& c) {
  auto s = co_await session_of(c);
  auto result = co_await git::pull(*s, c.args.text("path"));
  co_return result.to_json();
}

std::vector<git::UnitBinding> bindings_of(CallContext& c) {
  std::vector<git::UnitBinding> out;
  for (auto& r : c.args.records("units")) out.push_back(std::any_cast<const git::UnitBinding&>(r.typed));
  return out;
}

Task<Json> git_restart_units(CallContext& c) {
  auto s = co_await session_of(c);
  std::vector<git::UnitBinding> units = bindings_of(c);
  // Primed once before any restart when a unit of the system manager is among them, even one that
  // is then skipped for an empty name.
  if (git::needs_sudo(units)) co_await ensure_sudo(*s, c.args.opt_text("sudoPassword"));
  auto names = co_await git::restart_units(*s, std::move(units));
  Json out = Json::array();
  for (auto& n : names) out.push_back(n);
  co_return out;
}

}  // namespace

void bind_git(Binder& b) {
  b.sync("git_parse_url", git_parse_url);
  b.async("git_probe", git_probe);
  b.async("git_install", git_install);
  b.async("git_prepare_key", git_prepare_key);
  b.async("git_public_key", git_public_key);
  b.async("git_clone", git_clone);
  b.async("git_inspect", git_inspect);
  b.async("git_pull", git_pull);
  b.async("git_restart_units", git_restart_units);
  b.record("GitCloneRequest", decode_clone_request);
  b.record("GitUnitBinding", decode_unit_binding);
}

}  // namespace kavrin::commands
