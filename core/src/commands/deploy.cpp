// Commands of deploys: the comparisons and the local preview, runs (start, list, cancel, clear) and
// the release folders with rollback.
#include "base/error.hpp"
#include "commands/dispatch.hpp"
#include "commands/state.hpp"
#include "deploy/compare.hpp"
#include "deploy/preview.hpp"
#include "deploy/releases.hpp"
#include "deploy/runs.hpp"

namespace kavrin::commands {

namespace {

using deploy::DeployRequest;

// Has to produce the same type that deploy_diff and deploy_start ask for with `as<DeployRequest>`.
std::any decode_request(const Json& v) { return DeployRequest::from_json(v); }

// The folder a comparison looks at: the root without trailing "/" ("/" for the root itself), its
// `current` link with releases.
std::string compare_target(const DeployRequest& r) {
  // deploy_root gives an empty string for the root folder, which the next line turns back into
  // "/". With releases on, a root of "/srv/app" becomes "/srv/app/current".
  std::string t = deploy::deploy_root(r.remote_path);
  if (t.empty()) t = "/";
  // The comparison is evaluated before the append, so "/" gives "/current" and not "//current".
  if (r.releases) t += t == "/" ? "current" : "/current";
  return t;
}

// Cuts the three path lists to 99 entries each, while the counts and the byte total cover
// everything found. With 250 added files the answer lists 99 of them, but added_count is 250 and
// bytes holds all 250 sizes.
deploy::DeployDiff to_deploy_diff(const deploy::ScanOutcome& o, std::string target) {
  constexpr size_t kListed = 99;
  deploy::DeployDiff d;
  d.target_path = std::move(target);
  for (size_t i = 0; i < o.added.size(); ++i) {
    // The size is added before the cap is tested, so files beyond the listed ones still count.
    d.bytes += o.added[i].size;
    if (i < kListed) d.added.push_back({o.added[i].path, o.added[i].size});
  }
  for (size_t i = 0; i < o.changed.size(); ++i) {
    d.bytes += o.changed[i].size;
    if (i < kListed) d.changed.push_back({o.changed[i].path, o.changed[i].size});
  }
  // The minimum keeps the end iterator inside the vector when fewer than 99 paths were removed.
  // Removed files add nothing to bytes.
  d.removed.assign(o.removed.begin(), o.removed.begin() + std::min(o.removed.size(), kListed));
  d.unchanged = o.unchanged;
  d.skipped = o.skipped;
  d.hashed = o.hashed;
  d.added_count = static_cast<uint32_t>(o.added.size());
  d.changed_count = static_cast<uint32_t>(o.changed.size());
  d.removed_count = static_cast<uint32_t>(o.removed.size());
  return d;
}

// Session and request are taken by value, so the coroutine's own frame keeps them alive across the
// scan.
Task<Json> plan_compare(std::shared_ptr<SshSession> session, DeployRequest request) {
  std::string target = compare_target(request);
  auto control = JobControl::create();
  // The target is not moved into the scan, because the result reports it again as target_path.
  auto outcome = co_await deploy::scan_and_diff(session, request, target, control);
  co_return to_deploy_diff(outcome, target).to_json();
}

Task<Json> files_compare(CallContext& c) {
  auto s = co_await lookup_session(*c.state, c.args.text("sessionId"));
  // Compares two plain folders through the deploy path: list_removed is switched on so that files
  // missing locally are reported too, and the fields not set here keep their defaults.
  DeployRequest r;
  r.local_path = c.args.text("localPath");
  r.remote_path = c.args.text("remotePath");
  r.list_removed = true;
  co_return co_await plan_compare(s, std::move(r));
}

Task<Json> deploy_diff(CallContext& c) {
  auto s = co_await lookup_session(*c.state, c.args.text("sessionId"));
  DeployRequest r = c.args.as<DeployRequest>("request");
  co_return co_await plan_compare(s, std::move(r));
}

// Owns its copies of the path and the excludes, so the pool thread never reads the call's context.
// It is a named type because coroutine bodies here hold no lambdas.
struct PreviewCall {
  std::string path;
  std::vector<std::string> excludes;
  Json operator()() const { return deploy::local_preview(path, excludes).to_json(); }
};

Task<Json> deploy_local_preview(CallContext& c) {
  PreviewCall call{c.args.text("localPath"), c.args.texts("excludes")};
  // Reading the folder and building the JSON both happen on the blocking pool, so the worker
  // thread stays free. An exception from either is rethrown here.
  co_return co_await Runtime::get().run_blocking(std::move(call));
}

Task<Json> deploy_start(CallContext& c) {
  auto s = co_await lookup_session(*c.state, c.args.text("sessionId"));
  DeployRequest r = c.args.as<DeployRequest>("request");
  // start_deploy is not awaited: the answer describes the run as it was returned at the start, and
  // later progress is read through deploy_runs.
  auto run = deploy::start_deploy(c.state->deploys, s, std::move(r));
  co_return run.to_json();
}

Task<Json> deploy_runs(CallContext& c) {
  Json out = Json::array();
  for (const auto& r : deploy::list_runs(*c.state->deploys)) out.push_back(r.to_json());
  co_return out;
}

Task<Json> deploy_cancel(CallContext& c) {
  // The null answer tells only that cancel_run has returned; how the run ended is to be read from
  // the list of runs.
  deploy::cancel_run(c.state->deploys, c.args.text("runId"));
  co_return nullptr;
}

Task<Json> deploy_clear_finished(CallContext& c) {
  deploy::clear_finished(*c.state->deploys);
  co_return nullptr;
}

Task<Json> deploy_releases(CallContext& c) {
  auto s = co_await lookup_session(*c.state, c.args.text("sessionId"));
  auto list = co_await deploy::list_releases(*s, c.args.text("remotePath"));
  Json out = Json::array();
  for (const auto& r : list) out.push_back(r.to_json());
  co_return out;
}

Task<Json> deploy_rollback(CallContext& c) {
  auto s = co_await lookup_session(*c.state, c.args.text("sessionId"));
  co_await deploy::rollback(*s, c.args.text("remotePath"), c.args.text("release"));
  co_return nullptr;
}

}  // namespace

void bind_deploy(Binder& b) {
  // Bound without a key list, so this request is accepted as an object only, never as an array of
  // values.
  b.record("DeployRequest", decode_request);
  b.async("files_compare", files_compare);
  b.async("deploy_diff", deploy_diff);
  b.async("deploy_local_preview", deploy_local_preview);
  b.async("deploy_start", deploy_start);
  b.async("deploy_runs", deploy_runs);
  b.async("deploy_cancel", deploy_cancel);
  b.async("deploy_clear_finished", deploy_clear_finished);
  b.async("deploy_releases", deploy_releases);
  b.async("deploy_rollback", deploy_rollback);
}

}  // namespace kavrin::commands
