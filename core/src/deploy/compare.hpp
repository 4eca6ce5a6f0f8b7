// The compare engine: which local files of a folder must be uploaded to a remote directory (added or
// changed), which already match, and, on request, which remote files have no local counterpart.
// It walks the local tree itself and asks the server with a few shell scripts over exec channels:
// a probe, sizes, SHA-256 digests of the files whose sizes match, and a `find` for stale files.
// Nothing is changed on either side.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/control.hpp"
#include "deploy/records.hpp"
#include "ssh/session.hpp"

namespace kavrin::deploy {

struct LocalFileEntry {
  std::string path;        // relative, "/"-joined, UTF-8 (lossy)
  std::string local_path;  // absolute, UTF-8 (lossy)
  uint64_t size = 0;
  std::string open_path;   // the bytes the system knows the file by (local_path may have lost some)
};

struct ScanOutcome {
  std::vector<LocalFileEntry> added, changed;
  std::vector<std::string> removed;  // sorted by byte value
  uint32_t unchanged = 0, skipped = 0;
  bool hashed = true;
};

// At most this many paths, and this many bytes of them, go into one remote script; the rest of the
// command text stays well inside the server's one-argument limit.
inline constexpr size_t kBatchPaths = 400;
inline constexpr size_t kBatchBytes = 96 * 1024;

// The gate, then the command with the control, so a cancel stops it.
Task<ExecOutput> run_remote(SshSession& session, std::string command, std::shared_ptr<JobControl> control);

Task<ScanOutcome> scan_and_diff(std::shared_ptr<SshSession> session, DeployRequest request, std::string target,
                                std::shared_ptr<JobControl> control);

// ---- parts, for the tests ---------------------------------------------------------------------------

// The remote scripts of one batch, the here-document included.
std::string size_script(const std::string& target, const std::vector<std::string>& paths);
std::string hash_script(const std::string& target, const std::vector<std::string>& paths);
// cd into the target and the `find` of stale-file discovery for this exclude list.
std::string stale_find_command(const std::string& target, const std::vector<std::string>& excludes);

// Output readers; a later record for a path replaces an earlier one.
void parse_sizes(std::string_view out, std::vector<std::pair<std::string, uint64_t>>& into);
void parse_digests(std::string_view out, std::vector<std::pair<std::string, std::string>>& into);
// Remote stale candidates, minus excluded and locally present paths, sorted.
std::vector<std::string> parse_stale(std::string_view out, const std::vector<std::string>& excludes,
                                     const std::vector<std::string>& present_sorted);

// "The local folder is not a directory" and the walk, on the calling thread.
struct LocalWalk {
  std::vector<LocalFileEntry> files;
  std::vector<std::string> links;  // relative paths of skipped symbolic links
  uint32_t skipped = 0;
};
LocalWalk walk_local(const std::string& root, const std::vector<std::string>& excludes, const JobControl& control);
// 64 lower-case hexadecimal digits; io error when the file cannot be read.
std::string sha256_file(const std::string& path, const JobControl& control);
std::string sha256_text(std::string_view bytes);
// The invalid error of a source that is not a folder.
CoreError not_a_folder(const std::string& local_path);

}  // namespace kavrin::deploy
