// The compare engine: which local files of a folder must be uploaded to a remote directory (added or
// changed), which already match, and, on request, which remote files have no local counterpart.
// It walks the local tree itself while the server runs a `find` for stale files, then asks the
// server over a few exec channels at once for sizes, with a probe of the folder and of sha256sum
// and the SHA-256 digests of its small files; then for digests of the larger files whose sizes
// match. This computer hashes its own small files meanwhile, and its larger ones while the server
// does.
// Nothing is changed on either side.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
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

// A local entry a deploy leaves out, and why.
struct SkippedEntry {
  std::string path;  // relative, lossy UTF-8
  std::string why;
  bool operator==(const SkippedEntry&) const = default;
};

struct ScanOutcome {
  std::vector<LocalFileEntry> added, changed;
  std::vector<std::string> removed;  // sorted by byte value
  uint32_t unchanged = 0, skipped = 0;
  bool hashed = true;
  std::vector<SkippedEntry> odd;  // left out, with the reason (counted in skipped)
};

// The names of the size round go out in up to kSizeChannels channels, one for each
// kFilesPerSizeChannel files.
inline constexpr size_t kSizeChannels = 4, kFilesPerSizeChannel = 2000;
// The server hashes in up to kHashChannels channels, one for each kFilesPerHashChannel files; this
// computer in up to kLocalHashParts parts of the blocking pool.
inline constexpr size_t kHashChannels = 4, kFilesPerHashChannel = 2000;
inline constexpr size_t kLocalHashParts = 4, kFilesPerLocalHashPart = 500;
// Files of at most this size are hashed on both sides before their sizes are compared.
inline constexpr uint64_t kGuessHashBytes = 1 << 20;

// The gate, then the command with the control, so a cancel stops it.
Task<ExecOutput> run_remote(SshSession& session, std::string command, std::shared_ptr<JobControl> control);

// A remote command (after the gate, `input` on its standard input) started now and awaited later,
// beside others; settle waits for all of them and answers their outputs in order, or rethrows the
// first failure.
struct PendingExec {
  std::mutex mu;
  bool done = false;
  ExecOutput out;
  std::exception_ptr error;
  Notify notify;
};
std::shared_ptr<PendingExec> start_exec(const std::shared_ptr<SshSession>& session, std::string command,
                                        std::string input, const std::shared_ptr<JobControl>& control);
Task<std::vector<ExecOutput>> settle(std::vector<std::shared_ptr<PendingExec>> running);

Task<ScanOutcome> scan_and_diff(std::shared_ptr<SshSession> session, DeployRequest request, std::string target,
                                std::shared_ptr<JobControl> control);

// ---- parts, for the tests ---------------------------------------------------------------------------

// The remote commands; each reads its names from standard input as path_input writes them.
std::string size_command(const std::string& target);
std::string hash_command(const std::string& target);
// Every path that is not empty, after `prefix` and followed by a NUL.
std::string path_input(const std::vector<std::string>& paths, std::string_view prefix = {});
// cd into the target and the `find` of stale-file discovery for this exclude list.
std::string stale_find_command(const std::string& target, const std::vector<std::string>& excludes);

// Output readers; a later record for a path replaces an earlier one. The size command answers for
// regular files only.
struct SizeAnswer {
  std::string word;  // "missing", "hashed" or "size"
  bool empty = false;  // the folder holds nothing
  std::vector<std::pair<std::string, uint64_t>> sizes;
  std::vector<std::pair<std::string, std::string>> digests;
};
SizeAnswer parse_size_answer(std::string_view out);
void parse_digests(std::string_view out, std::vector<std::pair<std::string, std::string>>& into);
// Remote stale candidates, minus excluded and locally present paths, sorted.
std::vector<std::string> parse_stale(std::string_view out, const std::vector<std::string>& excludes,
                                     const std::vector<std::string>& present_sorted);

// "The local folder is not a directory" and the walk, on the calling thread.
struct LocalWalk {
  std::vector<LocalFileEntry> files;
  std::vector<std::string> links;  // relative paths of skipped symbolic links
  std::vector<SkippedEntry> odd;    // pipes, sockets, devices and names that are not UTF-8
  uint32_t skipped = 0;
};
LocalWalk walk_local(const std::string& root, const std::vector<std::string>& excludes, const JobControl& control);
// 64 lower-case hexadecimal digits; io error when the file cannot be read.
std::string sha256_file(const std::string& path, const JobControl& control);
std::string sha256_text(std::string_view bytes);
// The invalid error of a source that is not a folder.
CoreError not_a_folder(const std::string& local_path);

}  // namespace kavrin::deploy
