// Commands of the service recipes: the catalogue and its stored packages, probes, and install and
// uninstall runs. Folder reads are plain blocking reads on the command's worker thread.
#include "base/error.hpp"
#include "commands/dispatch.hpp"
#include "commands/session_calls.hpp"
#include "commands/state.hpp"
#include "services/packages.hpp"
#include "services/probe.hpp"
#include "services/recipe_loader.hpp"
#include "services/runs.hpp"

namespace kavrin::commands {

namespace {

Task<Json> services_catalogue(CallContext&) { co_return list_json(recipes::catalogue()); }

Task<Json> catalogue_install(CallContext& c) {
  auto p = recipes::install_package(c.args.text("recipeId"), c.args.text("yamlBody"), c.args.text("sha256"),
                                    c.args.opt_text("panelHtml"));
  co_return p.to_json();
}

Task<Json> catalogue_remove(CallContext& c) {
  recipes::remove_package(c.args.text("recipeId"));
  co_return nullptr;
}

Task<Json> catalogue_list_installed(CallContext&) { co_return list_json(recipes::list_installed()); }

// The test is for the presence of a page, not its content: no page answers null, while an empty
// page would still answer an empty string.
Task<Json> catalogue_panel_html(CallContext& c) {
  auto page = recipes::panel_html(c.args.text("recipeId"));
  co_return page ? Json(*page) : Json(nullptr);
}

// The recipe list is loaded anew on each call, after the session lookup, and then given away to
// probe_all.
Task<Json> services_probe(CallContext& c) {
  auto s = co_await lookup_session(*c.state, c.args.text("sessionId"));
  auto list = recipes::load_recipe_list();
  auto probes = co_await recipes::probe_all(*s, std::move(list));
  co_return list_json(probes);
}

// A lookup that throws ends the command before find_recipe runs.
Task<Json> services_probe_one(CallContext& c) {
  auto s = co_await lookup_session(*c.state, c.args.text("sessionId"));
  auto recipe = recipes::find_recipe(c.args.text("recipeId"));
  auto probe = co_await recipes::probe_recipe(*s, std::move(recipe));
  co_return probe.to_json();
}

// Shared body of install and uninstall, which differ only in the action. start_service_run is not
// awaited, so the answer describes the run as it stood when that call returned; services_runs
// lists the runs later. It gets the shared session pointer itself, whereas the probes borrow *s,
// which this frame keeps alive while they are awaited. The optional sudo password is passed along
// too, with no ensure_sudo call here.
Task<Json> start_run(CallContext& c, ServiceAction action) {
  auto s = co_await lookup_session(*c.state, c.args.text("sessionId"));
  auto run = recipes::start_service_run(c.state->services, s, c.args.text("recipeId"), action,
                                        c.args.opt_text("sudoPassword"));
  co_return run.to_json();
}

// A bound body takes only the CallContext, so each action needs its own wrapper around start_run.
Task<Json> services_install(CallContext& c) { co_return co_await start_run(c, ServiceAction::Install); }
Task<Json> services_uninstall(CallContext& c) { co_return co_await start_run(c, ServiceAction::Uninstall); }

// Listing, cancelling and clearing need no session: they work on the same c.state->services that
// start_run hands to each new run.
Task<Json> services_runs(CallContext& c) { co_return list_json(recipes::list_runs(*c.state->services)); }

// The null answer says that cancel_run returned; nothing here waits for the run to end.
Task<Json> services_cancel(CallContext& c) {
  recipes::cancel_run(*c.state->services, c.args.text("runId"));
  co_return nullptr;
}

Task<Json> services_clear_finished(CallContext& c) {
  recipes::clear_finished(*c.state->services);
  co_return nullptr;
}

}  // namespace

// No record decoder is bound, since these commands read their arguments only as text or optional
// text.
void bind_recipes(Binder& b) {
  b.async("services_catalogue", services_catalogue);
  b.async("catalogue_install", catalogue_install);
  b.async("catalogue_remove", catalogue_remove);
  b.async("catalogue_list_installed", catalogue_list_installed);
  b.async("catalogue_panel_html", catalogue_panel_html);
  b.async("services_probe", services_probe);
  b.async("services_probe_one", services_probe_one);
  b.async("services_install", services_install);
  b.async("services_uninstall", services_uninstall);
  b.async("services_runs", services_runs);
  b.async("services_cancel", services_cancel);
  b.async("services_clear_finished", services_clear_finished);
}

}  // namespace kavrin::commands
