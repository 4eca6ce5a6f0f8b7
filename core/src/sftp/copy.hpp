// The single-file upload and download over SFTP that transfers, deploys and the file manager build on:
// streams of pipelined requests, and range workers on channels of their own for large files.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/control.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "sftp/client.hpp"

namespace kavrin {

struct ByteRange {
  uint64_t start;
  uint64_t end;  // exclusive
  bool operator==(const ByteRange&) const = default;
};

inline constexpr uint64_t kCopyBuffer = 64 * 1024;
inline constexpr uint64_t kRangeSize = 1024 * 1024;
inline constexpr uint64_t kChunkedThreshold = 4 * 1024 * 1024;
inline constexpr size_t kChunkWorkers = 4;
// Requests of 64 KiB kept in flight by one stream (1 MiB). Deeper windows measured no faster here,
// and a pause would let more data through before it holds.
inline constexpr size_t kStreamDepth = 16;
// Uploads hand the stream a 1 MiB block (16 requests) at a time and keep up to one and a half blocks
// in flight: the next block is read from disk while the last one is still on its way. Two whole
// blocks measured no faster and cost each range worker another half MiB of requests and buffers.
inline constexpr size_t kWriteDepth = 3 * kStreamDepth / 2;
// A range worker of an upload passes the gate before each piece, so a pause stops what leaves the
// client at once; what lands after it is what was already on its way. The workers keep 16 pieces
// each unacknowledged (4 MiB in all) while the link's bandwidth times its round trip is smaller, as
// on loopback, so there a pause holds within 4 MiB. Over a long fast link 4 MiB caps the rate
// (52 MB/s at 80 ms), so the budget follows twice the measured rate times the shortest round trip,
// up to 2 MiB a worker: the window OpenSSH's server gives a channel, beyond which pieces would only
// wait unsent in libssh. A pause then lets through about two round trips of the link's rate.
inline constexpr size_t kRangeWriteBatch = 1;
inline constexpr size_t kRangeWriteDepth = kStreamDepth - kRangeWriteBatch;
inline constexpr size_t kRangeWriteDepthMax = 2 * kStreamDepth - kRangeWriteBatch;

// [0, 1 MiB), [1 MiB, 2 MiB), ... up to `size`; nothing for 0.
std::vector<ByteRange> split_ranges(uint64_t size);


// gcc12-coro: callers inside a coroutine bind the progress callback (and any other argument with a
// destructor) to a named local before the co_await; paths are taken by reference for the same reason.
using Progress = std::function<void(uint64_t)>;

Task<std::string> read_remote_link(sftp::SftpSource& session, const std::string& path);
// Afterwards something exists at `path` (one level; parents first).
Task<void> ensure_remote_dir(sftp::SftpSource& session, const std::string& path);

// The hidden file beside `path` that a copy writes before it takes `path`'s place: the same on
// every attempt, so a later attempt continues or replaces what an earlier one left.
std::string copy_sibling(const std::string& path);

// What an upload tells its caller beyond its bytes.
struct UploadNotes {
  // The server has no posix-rename: the file replaced was removed just before the new copy took
  // its name (RENAME refuses an existing target), so for a moment the name held nothing.
  bool removed_before_rename = false;
  // Called once every byte is on the server, as the rename goes out: a caller that runs copies side
  // by side may start its next one meanwhile (the rename costs a round trip of its own).
  std::function<void()> renaming;
};
inline constexpr std::string_view kNoPosixRenameText =
    "The server cannot replace a file in one step (no posix-rename): each replaced file was removed just before "
    "its new copy took its name.";

// Bytes written. Files of 4 MiB or more go in 1 MiB ranges over up to four channels of their own.
// The copy goes to the remote file's sibling, which is renamed onto `remote_path` only once whole
// and given its mode and times: `remote_path` holds the old file or the new one, never a part.
Task<uint64_t> upload_file(sftp::SftpSource& session, const std::string& local_path, const std::string& remote_path,
                           JobControl& control, const Progress& progress, UploadNotes* notes = nullptr);
// Bytes copied by this call (not counting `offset`). The copy goes to the local file's sibling and
// is renamed onto `local_path` only once whole. A resume from `offset` (the sibling's length)
// continues only a sibling that an earlier download of the same remote file left; anything else
// is fetched whole.
Task<uint64_t> download_file(sftp::SftpSource& session, const std::string& remote_path, const std::string& local_path,
                             uint64_t offset, JobControl& control, const Progress& progress, bool parallel_allowed);

// Gives the local copy the remote file's permission bits (never set-id or sticky) and
// modification time.
Task<void> copy_remote_permissions(const std::string& local_path, sftp::SftpClient& client, const std::string& remote_path);
// Gives the remote copy the local file's size, permission bits and times.
Task<void> copy_local_attributes(sftp::SftpSource& session, const std::string& local_path, const std::string& remote_path);

// Whether `local_path` carries the mark of an unfinished download (a download's sibling does).
bool is_partial_download(const std::string& local_path);

}  // namespace kavrin
