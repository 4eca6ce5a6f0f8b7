// The upload step of a deploy: the added and changed files into the target folder, as one archive
// unpacked on the server and merged by rsync (the fast path) or file by file over SFTP, and the
// removal of stale files.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "base/control.hpp"
#include "deploy/compare.hpp"
#include "deploy/runs.hpp"
#include "ssh/session.hpp"

namespace kavrin::deploy {

struct UploadPlan {
  std::string run_id;
  std::string local_root;
  std::string target;
  bool release = false;  // the target is a new release folder seeded with hard links
  std::vector<LocalFileEntry> files;  // added, then changed
  size_t changed_from = 0;            // index of the first changed file
  std::vector<std::string> stale;     // sorted
  bool delete_removed = false;
};

Task<void> run_upload(RunRecorder& rec, std::shared_ptr<SshSession> session, UploadPlan plan,
                      std::shared_ptr<JobControl> control, UploadHooks hooks = {});

// Every ancestor folder of the files' relative paths, once each, parents first (byte order).
std::vector<std::string> ancestor_folders(const std::vector<std::string>& relative_paths);
// Ancestors of the stale paths, deepest first; equal depths in byte order.
std::vector<std::string> stale_folders(const std::vector<std::string>& stale);

}  // namespace kavrin::deploy
