// Commands of the transfer queue: queue uploads and downloads, list the jobs, control one job and
// clear the finished ones.
#include <algorithm>
#include <filesystem>

#include "commands/dispatch.hpp"
#include "base/error.hpp"
#include "files/remote_listing.hpp"
#include "commands/state.hpp"
#include "util/format.hpp"

namespace kavrin::commands {

namespace {

Json jobs_json(const std::vector<TransferJob>& jobs) {
  Json out = Json::array();
  for (const auto& j : jobs) out.push_back(j.to_json());
  return out;
}

// Whether a label can name a copy inside the chosen folder: "", ".", ".." and a path with no
// component of its own ("/", whose label is the whole text) would put it elsewhere.
bool names_an_entry(const std::string& label) {
  return !label.empty() && label != "." && label != ".." && label.find('/') == std::string::npos &&
         label.find('\\') == std::string::npos;
}

// The remote copy of a local path: the chosen folder joined with the path's name; a path without a
// name of its own is refused.
std::string upload_destination(const std::string& remote_dir, const std::string& local) {
  std::string label = transfer_label(local);
  if (!names_an_entry(label))
    throw CoreError::invalid(format("The local path {} has no name to save it under.", local));
  return join_remote_path(remote_dir, label);
}

Task<Json> transfer_upload(CallContext& c) {
  auto session = co_await lookup_session(*c.state, c.args.text("sessionId"));
  std::string dir = c.args.text("remoteDir");
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  const auto& locals = c.args.texts("localPaths");
  // Every path is checked before the first job is queued, so a refusal queues nothing.
  std::vector<std::string> destinations;
  for (const auto& local : locals) destinations.push_back(upload_destination(dir, local));
  std::vector<TransferJob> jobs;
  for (size_t i = 0; i < locals.size(); ++i)
    jobs.push_back(c.state->transfers->enqueue(session, TransferKind::Upload, locals[i], destinations[i]));
  co_return jobs_json(jobs);
}

// The local copy of a remote path: the chosen folder joined with the path's name. A path with no
// name of its own ("/", "..") would put the copy outside that folder, so it is refused.
std::string download_destination(const std::string& local_dir, const std::string& remote) {
  std::string label = transfer_label(remote);
  if (!names_an_entry(label))
    throw CoreError::invalid(format("The remote path {} has no name to save it under.", remote));
  return (std::filesystem::path(local_dir) / label).string();
}

Task<Json> transfer_download(CallContext& c) {
  auto session = co_await lookup_session(*c.state, c.args.text("sessionId"));
  const std::string& dir = c.args.text("localDir");
  const auto& remotes = c.args.texts("remotePaths");
  // Every path is checked before the first job is queued, so a refusal queues nothing.
  std::vector<std::string> destinations;
  for (const auto& remote : remotes) destinations.push_back(download_destination(dir, remote));
  std::vector<TransferJob> jobs;
  for (size_t i = 0; i < remotes.size(); ++i)
    jobs.push_back(c.state->transfers->enqueue(session, TransferKind::Download, remotes[i], destinations[i]));
  co_return jobs_json(jobs);
}

Task<Json> transfer_list(CallContext& c) {
  auto jobs = c.state->transfers->list();
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const TransferJob& a, const TransferJob& b) { return a.queued_at < b.queued_at; });
  co_return jobs_json(jobs);
}

Task<Json> transfer_pause(CallContext& c) {
  c.state->transfers->pause(c.args.text("transferId"));
  co_return nullptr;
}

Task<Json> transfer_resume(CallContext& c) {
  c.state->transfers->resume(c.args.text("transferId"));
  co_return nullptr;
}

Task<Json> transfer_cancel(CallContext& c) {
  c.state->transfers->cancel(c.args.text("transferId"));
  co_return nullptr;
}

Task<Json> transfer_retry(CallContext& c) {
  auto session = co_await lookup_session(*c.state, c.args.text("sessionId"));
  c.state->transfers->retry(c.args.text("transferId"), session);
  co_return nullptr;
}

Task<Json> transfer_clear_finished(CallContext& c) {
  c.state->transfers->clear_finished();
  co_return nullptr;
}

}  // namespace

void bind_transfer(Binder& b) {
  b.async("transfer_upload", transfer_upload);
  b.async("transfer_download", transfer_download);
  b.async("transfer_list", transfer_list);
  b.async("transfer_pause", transfer_pause);
  b.async("transfer_resume", transfer_resume);
  b.async("transfer_cancel", transfer_cancel);
  b.async("transfer_retry", transfer_retry);
  b.async("transfer_clear_finished", transfer_clear_finished);
}

}  // namespace kavrin::commands
