#include "sftp/copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/log.hpp"
#include "base/posix.hpp"


namespace kavrin {

using sftp::FileAttrs;
using sftp::SftpClient;
using sftp::SftpSource;

namespace {
constexpr const char* kLog = "kavrin_lib::sftp";
}

std::vector<ByteRange> split_ranges(uint64_t size) {
  std::vector<ByteRange> out;
  out.reserve(size / kRangeSize + 1);
  for (uint64_t start = 0; start < size; start += kRangeSize) out.push_back({start, std::min(start + kRangeSize, size)});
  return out;
}

// ---- Local file work on the blocking pool -------------------------------------------------------
// Named function objects, not lambdas: they report errno and the coroutine throws. They hold only
// pointers into the awaiting coroutine's frame (gcc12-coro: what a co_await expression carries owns
// nothing).

namespace {

using posix::Fd;
using posix::throw_errno;

struct Sys {
  int64_t value = 0;
  int err = 0;
};

struct StatOp {
  const char* path;
  struct R {
    int err = 0;
    struct stat st {};
  };
  R operator()() const {
    R r;
    if (::stat(path, &r.st) != 0) r.err = errno;
    return r;
  }
};

struct OpenOp {
  const char* path;
  int flags;
  mode_t mode;
  Sys operator()() const {
    int fd;
    do {
      fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? Sys{-1, errno} : Sys{fd, 0};
  }
};

struct OpenStatOp {
  const char* path;
  struct R {
    int fd = -1;
    int err = 0;
    struct stat st {};
  };
  R operator()() const {
    R r;
    do {
      r.fd = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (r.fd < 0 && errno == EINTR);
    if (r.fd < 0) {
      r.err = errno;
    } else if (::fstat(r.fd, &r.st) != 0) {
      r.err = errno;
      ::close(r.fd);
      r.fd = -1;
    }
    return r;
  }
};

struct PreadOp {
  int fd;
  std::byte* p;
  size_t n;
  uint64_t off;
  Sys operator()() const {
    for (;;) {
      ssize_t k = ::pread(fd, p, n, off_t(off));
      if (k >= 0) return {k, 0};
      if (errno != EINTR) return {-1, errno};
    }
  }
};

struct PwriteAllOp {
  int fd;
  const std::byte* p;
  size_t n;
  uint64_t off;
  int operator()() const {
    size_t done = 0;
    while (done < n) {
      ssize_t k = ::pwrite(fd, p + done, n - done, off_t(off + done));
      if (k < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += size_t(k);
    }
    return 0;
  }
};

struct TruncateOp {
  int fd;
  uint64_t len;
  int operator()() const { return ::ftruncate(fd, off_t(len)) == 0 ? 0 : errno; }
};

struct TruncatePathOp {
  const char* path;
  uint64_t len;
  int operator()() const { return ::truncate(path, off_t(len)) == 0 ? 0 : errno; }
};

struct CreateParentsOp {
  const char* path;
  int operator()() const {
    std::error_code ec;
    auto parent = std::filesystem::path(path).parent_path();
    if (parent.empty()) return 0;
    std::filesystem::create_directories(parent, ec);
    return ec ? ec.value() : 0;
  }
};

// The mark of an unfinished download: an extended attribute on the file, or a small file beside it
// where the file system has no user attributes. It names the remote file's path, size and time, so
// a resume continues only a partial copy of that same remote file.
constexpr const char* kPartialAttr = "user.kavrin.partial";
std::string sidecar_of(const std::string& path) { return path + ".kavrin-partial"; }

struct MarkOp {
  enum Kind { Set, Read, Clear } kind;
  const std::string* path_;
  const std::string* value_;
  std::optional<std::string> operator()() const {
    const std::string& path = *path_;
    static const std::string none;
    const std::string& value = value_ ? *value_ : none;
    switch (kind) {
      case Set: {
        if (::setxattr(path.c_str(), kPartialAttr, value.data(), value.size(), 0) == 0) return std::nullopt;
        if (errno == ENOTSUP) {
          int fd = ::open(sidecar_of(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          if (fd >= 0) {
            (void)!::write(fd, value.data(), value.size());
            ::close(fd);
          }
        }
        return std::nullopt;
      }
      case Read: {
        char buf[8192];
        ssize_t n = ::getxattr(path.c_str(), kPartialAttr, buf, sizeof buf);
        if (n >= 0) return std::string(buf, size_t(n));
        int fd = ::open(sidecar_of(path).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        n = ::read(fd, buf, sizeof buf);
        ::close(fd);
        if (n < 0) return std::nullopt;
        return std::string(buf, size_t(n));
      }
      case Clear: {
        (void)::removexattr(path.c_str(), kPartialAttr);
        (void)::unlink(sidecar_of(path).c_str());
        return std::nullopt;
      }
    }
    return std::nullopt;
  }
};

// A download goes into its hidden sibling in the destination's folder (copy_sibling), which takes
// the destination's place only once whole: the user's file stays as it was until then, and no cut
// or zero-filled copy is ever left under the final name. The sibling carries the mark of an
// unfinished download, so a later attempt continues it. The folder is made in the same trip (one
// per file counts where the files are small), and the file it replaces is looked at there too.
struct PrepareSiblingOp {
  const std::string* path;
  const std::string* sibling;
  const std::string* mark;
  bool fresh;  // start the sibling over; else continue it as it is
  struct R {
    int err = 0;
    int fd = -1;
    bool replaces = false;
    struct stat old {};  // of the file replaced
  };
  R operator()() const {
    R r;
    r.err = CreateParentsOp{path->c_str()}();
    if (r.err) return r;
    struct stat st {};
    if (::lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode)) r.replaces = true, r.old = st;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (fresh ? O_TRUNC : 0);
    do {
      r.fd = ::open(sibling->c_str(), flags, 0666);
    } while (r.fd < 0 && errno == EINTR);
    if (r.fd < 0) {
      r.err = errno;
      return r;
    }
    if (fresh) MarkOp{MarkOp::Set, sibling, mark}();
    return r;
  }
};

// The whole copy keeps the permission bits and owner of the file it replaces, as a rewrite in place
// did; the remote file's bits still follow when the server sends them.
struct TakeOverOp {
  const char* path;
  const struct stat* old;
  void operator()() const {
    (void)::chmod(path, old->st_mode & 0777);
    if (old->st_uid != ::geteuid() || old->st_gid != ::getegid()) (void)!::chown(path, old->st_uid, old->st_gid);
  }
};

// Mode and modification time of a downloaded copy; failures are dropped by the caller's rules.
struct ApplyRemoteAttrsOp {
  const char* path;
  std::optional<uint32_t> mode;
  std::optional<uint32_t> mtime;
  void operator()() const {
    if (mode) (void)::chmod(path, mode_t(*mode));
    if (mtime) {
      int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      struct timespec ts[2];
      ts[0].tv_sec = 0;
      ts[0].tv_nsec = UTIME_OMIT;
      ts[1].tv_sec = time_t(*mtime);
      ts[1].tv_nsec = 0;
      (void)::futimens(fd, ts);
      ::close(fd);
    }
  }
};

std::string mark_value(const std::string& remote, const FileAttrs& a) {
  return std::to_string(a.size.value_or(0)) + ":" + std::to_string(a.mtime.value_or(0)) + ":" + remote;
}

Task<Fd> open_local(const std::string& path, int flags, mode_t mode) {
  Sys r = co_await Runtime::get().run_blocking(OpenOp{path.c_str(), flags, mode});
  if (r.err) throw_errno(r.err);
  co_return Fd(int(r.value));
}

Task<size_t> pread_local(int fd, std::span<std::byte> buf, uint64_t off) {
  Sys r = co_await Runtime::get().run_blocking(PreadOp{fd, buf.data(), buf.size(), off});
  if (r.err) throw_errno(r.err);
  co_return size_t(r.value);
}

Task<void> pwrite_local(int fd, std::span<const std::byte> buf, uint64_t off) {
  int e = co_await Runtime::get().run_blocking(PwriteAllOp{fd, buf.data(), buf.size(), off});
  if (e) throw_errno(e);
}

// Local file work goes in 1 MiB blocks, one blocking-pool call each, while the streams still move
// 64 KiB pieces: every pool call is two thread hops, which on a busy machine cost more than the
// copy of a piece, and one call per piece held a stream to a few MB/s.
constexpr size_t kLocalBlock = 1024 * 1024;

class BlockReader {
 public:
  void attach(int fd) {
    fd_ = fd;
    block_.resize(kLocalBlock);
  }
  // The file from `off` up to the end of the block read there, not past `limit`; empty at the end
  // of the file. The streams send it as 64 KiB requests in one batch.
  Task<std::span<const std::byte>> block(uint64_t off, uint64_t limit) {
    // A short read found the end of the file: nothing past it is asked for again.
    if (off >= end_) co_return std::span<const std::byte>();
    if (off < start_ || off >= start_ + len_) {
      uint64_t want = std::min<uint64_t>(kLocalBlock, limit - off);
      std::span<std::byte> into(block_.data(), size_t(want));
      len_ = co_await pread_local(fd_, into, off);
      start_ = off;
      if (len_ < want) end_ = off + len_;
    }
    if (off >= start_ + len_) co_return std::span<const std::byte>();
    size_t n = size_t(std::min<uint64_t>(start_ + len_ - off, limit - off));
    co_return std::span<const std::byte>(block_.data() + (off - start_), n);
  }

 private:
  int fd_ = -1;
  std::vector<std::byte> block_;
  uint64_t start_ = 0;
  size_t len_ = 0;
  uint64_t end_ = UINT64_MAX;
};

class BlockWriter {
 public:
  void attach(int fd) {
    fd_ = fd;
    block_.reserve(kLocalBlock);
  }
  // Keeps `data` for `off`; the block goes to the file when full or when the next piece is elsewhere.
  Task<void> put(uint64_t off, std::span<const std::byte> data) {
    if (!block_.empty() && (off != start_ + block_.size() || block_.size() + data.size() > kLocalBlock)) {
      co_await flush();
    }
    if (block_.empty()) start_ = off;
    block_.insert(block_.end(), data.begin(), data.end());
  }
  // Forgets the bytes kept: they were written elsewhere.
  void discard() { block_.clear(); }
  // The bytes kept and not yet written, from `pending_start()`.
  std::span<const std::byte> pending() const { return {block_.data(), block_.size()}; }
  uint64_t pending_start() const { return start_; }
  Task<void> flush() {
    if (block_.empty() || fd_ < 0) co_return;
    std::span<const std::byte> all(block_.data(), block_.size());
    co_await pwrite_local(fd_, all, start_);
    block_.clear();
  }

 private:
  int fd_ = -1;
  std::vector<std::byte> block_;
  uint64_t start_ = 0;
};

// After a failure: what arrived still reaches the file, so its length tells a resume where to go on.
Task<void> flush_quietly(BlockWriter& w) {
  try {
    co_await w.flush();
  } catch (const CoreError&) {
  }
}

Task<struct stat> stat_local(const std::string& path) {
  StatOp::R r = co_await Runtime::get().run_blocking(StatOp{path.c_str()});
  if (r.err) throw_errno(r.err);
  co_return r.st;
}

// Closes a remote handle after a failure without hiding that failure.
Task<void> close_quietly(SftpClient& client, const std::string& handle) {
  try {
    co_await client.close_handle(handle);
  } catch (const CoreError&) {
  }
}

// Closing a handle of a file we wrote or read is part of the copy: a failure is an I/O error.
Task<void> close_remote_file(SftpClient& client, const std::string& handle) {
  std::optional<std::string> failure;
  try {
    co_await client.close_handle(handle);
  } catch (const CoreError& e) {
    failure = e.text();
  }
  if (failure) throw CoreError::io(*failure);
}

// ---- Chunked copies ------------------------------------------------------------------------------

// The shared state of one chunked copy. Its workers run on one strand, so the caller's progress
// callback is never entered twice at once.
struct ChunkRun {
  bool upload = true;
  SftpSource* session = nullptr;
  JobControl* control = nullptr;
  const Progress* progress = nullptr;
  std::string local, remote;
  std::vector<ByteRange> ranges;
  std::vector<uint64_t> written;  // per range: bytes present from its start (downloads)

  std::mutex mu;  // next, first_error, clients
  size_t next = 0;
  std::exception_ptr first_error;
  std::atomic<bool> failed{false};
  std::vector<std::shared_ptr<SftpClient>> clients;
  std::atomic<size_t> running{0};
  Notify finished;

  std::mutex progress_mu;  // "progress": the running total only
  uint64_t total = 0;

  std::optional<size_t> take() {
    std::lock_guard lk(mu);
    if (failed.load() || next >= ranges.size()) return std::nullopt;
    return next++;
  }

  bool ranges_left() {
    std::lock_guard lk(mu);
    return next < ranges.size();
  }

  void count(uint64_t n) {
    (*progress)(n);
    std::lock_guard lk(progress_mu);
    total += n;
  }

  void fail(std::exception_ptr e);

  // The upload's in-flight budget, in pieces per worker (see kRangeWriteDepthMax).
  struct Pace {
    std::mutex mu;
    std::chrono::steady_clock::duration min_rtt = std::chrono::steady_clock::duration::max();
    std::chrono::steady_clock::time_point since{};
    uint64_t bytes_since = 0;
    // The rates of the last round trips: the budget follows their largest, so a moment's stall
    // (a busy machine, a delayed reply) does not shrink it.
    std::array<double, 8> rates{};
    size_t next_rate = 0;
    size_t depth = kRangeWriteDepth;
  } pace;

  // Takes a worker's latest round trip and returns the depth its writer should keep.
  size_t write_depth(std::chrono::steady_clock::duration rtt) {
    uint64_t acked;
    {
      std::lock_guard lk(progress_mu);
      acked = total;
    }
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(pace.mu);
    pace.min_rtt = std::min(pace.min_rtt, rtt);
    if (pace.min_rtt == std::chrono::steady_clock::duration::max()) return pace.depth;
    if (pace.since == std::chrono::steady_clock::time_point{}) {
      pace.since = now, pace.bytes_since = acked;
      return pace.depth;
    }
    // The rate over at least a round trip (and 20 ms, so that loopback's tiny round trips do not
    // measure noise).
    auto span = now - pace.since;
    if (span < std::max<std::chrono::steady_clock::duration>(pace.min_rtt, std::chrono::milliseconds(20)))
      return pace.depth;
    double rate = double(acked - pace.bytes_since) / std::chrono::duration<double>(span).count();
    pace.rates[pace.next_rate++ % pace.rates.size()] = rate;
    double best = *std::max_element(pace.rates.begin(), pace.rates.end());
    double budget = 2 * best * std::chrono::duration<double>(pace.min_rtt).count();
    double pieces = budget / double(kChunkWorkers * kCopyBuffer);
    pace.depth = std::clamp<size_t>(size_t(pieces), kRangeWriteDepth, kRangeWriteDepthMax);
    pace.since = now, pace.bytes_since = acked;
    return pace.depth;
  }

  // The gate before each read. A paused copy holds here; a copy whose other worker failed stops.
  Task<void> gate() {
    if (control->gate_open() && !failed.load()) co_return;
    for (;;) {
      if (control->is_cancelled()) throw CoreError::cancelled();
      if (failed.load()) throw CoreError::cancelled();
      if (!control->is_paused()) co_return;
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
    }
  }

  // The end of the contiguous part of the file that arrived, counted from the start.
  uint64_t contiguous_prefix() const {
    uint64_t prefix = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      prefix = ranges[i].start + written[i];
      if (ranges[i].start + written[i] < ranges[i].end) break;
    }
    return prefix;
  }
};

Task<void> close_client(std::shared_ptr<SftpClient> c) { co_await c->close(); }

void ChunkRun::fail(std::exception_ptr e) {
  std::vector<std::shared_ptr<SftpClient>> to_close;
  {
    std::lock_guard lk(mu);
    if (!first_error) first_error = e;
    failed.store(true);
    to_close = clients;
  }
  // The other workers' requests fail at once instead of running on.
  for (auto& c : to_close) asio::co_spawn(Runtime::get().executor(), close_client(c), asio::detached);
}

struct AckToRun {
  ChunkRun* run;
  void operator()(uint64_t n) const { run->count(n); }
};

Task<void> upload_ranges(ChunkRun& run, std::shared_ptr<SftpClient> client) {
  Fd fd = co_await open_local(run.local, O_RDONLY, 0);
  std::string handle = co_await client->open(run.remote, sftp::fx::WRITE_ | sftp::fx::CREAT);
  std::exception_ptr failure;
  try {
    sftp::FileWriter writer(client, handle, kRangeWriteDepth, AckToRun{&run});
    BlockReader in;
    in.attach(fd.get());
    while (auto idx = run.take()) {
      ByteRange r = run.ranges[*idx];
      uint64_t off = r.start;
      while (off < r.end) {
        co_await run.gate();
        std::span<const std::byte> block = co_await in.block(off, r.end);
        if (block.empty()) break;
        for (size_t at = 0; at < block.size();) {
          co_await run.gate();
          size_t n = std::min<size_t>(block.size() - at, kRangeWriteBatch * kCopyBuffer);
          co_await writer.write_pieces(off + at, block.subspan(at, n), kCopyBuffer);
          writer.set_depth(run.write_depth(writer.min_latency()));
          at += n;
        }
        off += block.size();
      }
    }
    co_await writer.finish();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await close_quietly(*client, handle);
    std::rethrow_exception(failure);
  }
  co_await close_remote_file(*client, handle);
}

std::unique_ptr<sftp::FileReader> range_reader(const std::shared_ptr<SftpClient>& client, const std::string& handle,
                                               ByteRange r) {
  return std::make_unique<sftp::FileReader>(client, handle, r.start, r.end, kStreamDepth);
}

Task<void> download_ranges(ChunkRun& run, std::shared_ptr<SftpClient> client) {
  std::string handle = co_await client->open(run.remote, sftp::fx::READ_);
  std::exception_ptr failure;
  try {
    Fd fd = co_await open_local(run.local, O_WRONLY, 0);
    BlockWriter out;
    out.attach(fd.get());
    std::vector<std::byte> buf(kCopyBuffer);
    // The next range's reads go out once the current range's have all been sent, so the stream
    // never drains to nothing between two ranges.
    std::optional<size_t> idx = run.take(), ahead;
    std::unique_ptr<sftp::FileReader> reader, ahead_reader;
    if (idx) reader = range_reader(client, handle, run.ranges[*idx]);
    while (idx) {
      ByteRange r = run.ranges[*idx];
      uint64_t off = r.start;
      while (off < r.end) {
        co_await run.gate();
        if (!ahead_reader && reader->all_sent()) {
          ahead = run.take();
          if (ahead) {
            ahead_reader = range_reader(client, handle, run.ranges[*ahead]);
            ahead_reader->start();
          }
        }
        size_t n = co_await reader->read(buf);
        if (n == 0) break;
        co_await out.put(off, std::span<const std::byte>(buf.data(), n));
        off += n;
        run.count(n);
      }
      // A range counts as present once it is in the file.
      co_await out.flush();
      run.written[*idx] = off - r.start;
      if (!ahead_reader) {
        ahead = run.take();
        if (ahead) ahead_reader = range_reader(client, handle, run.ranges[*ahead]);
      }
      idx = ahead;
      reader = std::move(ahead_reader);
      ahead.reset();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_await close_quietly(*client, handle);
  if (failure) std::rethrow_exception(failure);
}

// One range worker: a channel and SFTP session of its own, taking ranges until none is left. When
// the server refuses it a channel (sessions share the server's MaxSessions with terminals and
// samplers), it leaves the ranges to the workers that have one.
Task<void> chunk_worker(std::shared_ptr<ChunkRun> run) {
  co_await run->gate();
  std::shared_ptr<SftpClient> client;
  std::optional<std::string> refused;
  try {
    client = co_await run->session->open_sftp();
  } catch (const CoreError& e) {
    refused = e.message();
  }
  if (refused) {
    log::info(kLog, "a range worker got no SFTP channel of its own; the copy goes on without it: " + *refused);
    co_return;
  }
  {
    std::lock_guard lk(run->mu);
    run->clients.push_back(client);
  }
  if (run->upload)
    co_await upload_ranges(*run, client);
  else
    co_await download_ranges(*run, client);
  co_await client->close();
}

struct WorkerDone {
  std::shared_ptr<ChunkRun> run;
  void operator()(std::exception_ptr e) const {
    if (e) run->fail(e);
    run->running.fetch_sub(1);
    run->finished.notify_waiters();
  }
};

// Runs the ranges on up to four workers; when none of them got a channel, on the session's own
// client as one stream. Rethrows the first failure.
Task<uint64_t> run_chunked(std::shared_ptr<ChunkRun> run) {
  auto strand = asio::make_strand(Runtime::get().executor());
  size_t workers = std::min(kChunkWorkers, run->ranges.size());
  run->running.store(workers);
  for (size_t i = 0; i < workers; ++i) asio::co_spawn(strand, chunk_worker(run), WorkerDone{run});
  while (run->running.load() > 0) {
    auto ticket = run->finished.ticket();
    if (run->running.load() == 0) break;
    co_await run->finished.wait(ticket);
  }
  if (!run->first_error && run->ranges_left()) {
    log::info(kLog, "no range worker got a channel; copying the rest over the session's SFTP client");
    auto shared = co_await run->session->sftp();
    if (run->upload)
      co_await upload_ranges(*run, shared);
    else
      co_await download_ranges(*run, shared);
  }
  if (run->first_error) std::rethrow_exception(run->first_error);
  std::lock_guard lk(run->progress_mu);
  co_return run->total;
}

std::shared_ptr<ChunkRun> make_run(bool upload, SftpSource& session, JobControl& control, const Progress& progress,
                                   const std::string& local, const std::string& remote, uint64_t size) {
  auto run = std::make_shared<ChunkRun>();
  run->upload = upload;
  run->session = &session;
  run->control = &control;
  run->progress = &progress;
  run->local = local;
  run->remote = remote;
  run->ranges = split_ranges(size);
  run->written.assign(run->ranges.size(), 0);
  return run;
}

}  // namespace

// ---- Helpers over the session's client ----------------------------------------------------------

Task<std::string> read_remote_link(SftpSource& session, const std::string& path) {
  auto client = co_await session.sftp();
  co_return co_await client->readlink(path);
}

Task<void> ensure_remote_dir(SftpSource& session, const std::string& path) {
  auto client = co_await session.sftp();
  bool exists = false;
  try {
    co_await client->stat(path);
    exists = true;
  } catch (const CoreError&) {
  }
  if (exists) co_return;
  co_await client->mkdir(path);
}

namespace {
// Only the permission bits: a server must not plant set-user-id, set-group-id or sticky files here.
Task<void> apply_remote_attrs(const std::string& local_path, const FileAttrs& a) {
  std::optional<uint32_t> mode;
  if (a.permissions) mode = *a.permissions & 0777;
  co_await Runtime::get().run_blocking(ApplyRemoteAttrsOp{local_path.c_str(), mode, a.mtime});
}
}  // namespace

Task<void> copy_remote_permissions(const std::string& local_path, SftpClient& client, const std::string& remote_path) {
  FileAttrs a = co_await client.stat(remote_path);
  co_await apply_remote_attrs(local_path, a);
}

namespace {
// What an upload gives the remote copy: the local file's size, permission bits and times (none
// before 1970 or past 2106, which the protocol cannot carry).
FileAttrs local_attrs(const struct stat& st) {
  FileAttrs a;
  a.size = uint64_t(st.st_size);
  a.permissions = uint32_t(st.st_mode & 07777);
  if (st.st_mtim.tv_sec >= 0 && st.st_mtim.tv_sec <= int64_t(UINT32_MAX)) {
    a.atime = uint32_t(st.st_mtim.tv_sec);
    a.mtime = uint32_t(st.st_mtim.tv_sec);
  }
  return a;
}
}  // namespace

Task<void> copy_local_attributes(SftpSource& session, const std::string& local_path, const std::string& remote_path) {
  struct stat st = co_await stat_local(local_path);
  auto client = co_await session.sftp();
  FileAttrs a = local_attrs(st);
  bool first_refused = false;
  try {
    co_await client->setstat(remote_path, a);
  } catch (const CoreError&) {
    first_refused = true;
  }
  if (!first_refused) co_return;
  a.size.reset();
  co_await client->setstat(remote_path, a);
}

bool is_partial_download(const std::string& local_path) {
  return MarkOp{MarkOp::Read, &local_path, nullptr}().has_value();
}

std::string copy_sibling(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The name stays within a file name's limit (255 bytes); long names that share their first bytes
  // keep siblings of their own by a digest of the whole name (FNV-1a: the same on every run).
  if (name.size() > 200) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    name = name.substr(0, 180) + "~" + hex;
  }
  return dir + "." + name + ".kavrin-part";
}

// ---- Upload -------------------------------------------------------------------------------------

namespace {
Task<void> copy_local_attributes_quietly(SftpSource& session, const std::string& local, const std::string& remote) {
  try {
    co_await copy_local_attributes(session, local, remote);
  } catch (const CoreError& e) {
    log::debug(kLog, "attributes of an upload not set: " + e.message());
  }
}

// The finished sibling takes the final name. Without posix-rename the server's RENAME refuses an
// existing target: the old file is removed first, the one moment the name holds nothing, and the
// caller is told (`notes`) so that the user can be.
Task<void> replace_remote(SftpClient& client, const std::string& part, const std::string& remote, UploadNotes* notes) {
  if (client.extensions().posix_rename) {
    co_await client.posix_rename(part, remote);
    co_return;
  }
  bool removed = false;
  try {
    co_await client.remove(remote);
    removed = true;
  } catch (const CoreError&) {
  }
  if (removed) {
    log::warn(kLog, "the server has no posix-rename: " + remote + " was removed before its new copy took its place");
    if (notes) notes->removed_before_rename = true;
  }
  co_await client.rename(part, remote);
}

// The new copy keeps the owner and group of the regular file it replaces, where the server lets us
// (a login may give a file only to itself and to its own groups); `wanted` is sent with them.
Task<void> keep_owner(sftp::PendingReply& old_stat, FileAttrs& wanted) {
  try {
    sftp::Reply r = co_await old_stat.get();
    FileAttrs old = SftpClient::attrs_reply(r);
    if (old.type() == sftp::FileType::Regular) wanted.uid = old.uid, wanted.gid = old.gid;
  } catch (const CoreError&) {
  }
}

// The sibling's attributes before it takes the final name; a server that refuses some of them (the
// owner, the size) gets the local file's mode and times alone.
Task<void> set_attributes(SftpSource& session, SftpClient& client, const std::string& local, const std::string& part,
                          const FileAttrs& wanted) {
  bool refused = false;
  try {
    co_await client.setstat(part, wanted);
  } catch (const CoreError&) {
    refused = true;
  }
  if (refused) co_await copy_local_attributes_quietly(session, local, part);
}

// What the sibling leaves behind after a failure of the copy itself (the link still up).
Task<void> remove_quietly(SftpClient& client, const std::string& path) {
  try {
    co_await client.remove(path);
  } catch (const CoreError&) {
  }
}


struct AckToProgress {
  const Progress* progress;
  uint64_t* total;
  void operator()(uint64_t n) const {
    *total += n;
    (*progress)(n);
  }
};
}  // namespace

Task<uint64_t> upload_file(SftpSource& session, const std::string& local_path, const std::string& remote_path,
                           JobControl& control, const Progress& progress, UploadNotes* notes) {
  // One trip to the blocking pool opens the file and reads its size: for a small file each trip
  // costs more than its copy.
  OpenStatOp::R opened = co_await Runtime::get().run_blocking(OpenStatOp{local_path.c_str()});
  if (opened.err) throw_errno(opened.err);
  Fd fd(opened.fd);
  const struct stat st = opened.st;
  uint64_t size = uint64_t(st.st_size);

  const std::string part = copy_sibling(remote_path);
  FileAttrs wanted = local_attrs(st);
  if (size >= kChunkedThreshold) {
    auto client = co_await session.sftp();
    sftp::PendingReply old_stat = client->send_stat(remote_path);
    std::string h = co_await client->open(part, sftp::fx::WRITE_ | sftp::fx::CREAT | sftp::fx::TRUNC);
    co_await keep_owner(old_stat, wanted);
    co_await close_remote_file(*client, h);
    auto run = make_run(true, session, control, progress, local_path, part, size);
    uint64_t total = 0;
    std::exception_ptr failure;
    try {
      total = co_await run_chunked(run);
      co_await set_attributes(session, *client, local_path, part, wanted);
      if (notes && notes->renaming) notes->renaming();
      co_await replace_remote(*client, part, remote_path, notes);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (client->alive()) co_await remove_quietly(*client, part);
      std::rethrow_exception(failure);
    }
    co_return total;
  }

  auto client = co_await session.sftp();
  sftp::PendingReply old_stat = client->send_stat(remote_path);
  std::string handle = co_await client->open(part, sftp::fx::WRITE_ | sftp::fx::CREAT | sftp::fx::TRUNC);
  co_await keep_owner(old_stat, wanted);
  uint64_t total = 0;
  std::exception_ptr failure;
  sftp::PendingReply attrs, closing;
  try {
    sftp::FileWriter writer(client, handle, kWriteDepth, AckToProgress{&progress, &total});
    BlockReader in;
    in.attach(fd.get());
    uint64_t off = 0;
    for (;;) {
      co_await control.wait_if_paused();
      std::span<const std::byte> piece = co_await in.block(off, UINT64_MAX);
      if (piece.empty()) break;
      co_await writer.write_pieces(off, piece, kCopyBuffer);
      off += piece.size();
    }
    // The attributes and the close go out right behind the last writes: the server takes a
    // channel's requests in order, so they apply to the whole copy, and a small file costs one
    // round trip for its data, attributes and close together.
    attrs = client->send_setstat(part, wanted);
    closing = client->send_close(handle);
    co_await writer.finish();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (closing.valid()) {
      try {
        (void)co_await closing.get();
      } catch (const CoreError&) {
      }
    } else {
      co_await close_quietly(*client, handle);
    }
    if (client->alive()) co_await remove_quietly(*client, part);
    std::rethrow_exception(failure);
  }
  bool attrs_set = true;
  try {
    sftp::Reply a = co_await attrs.get();
    SftpClient::ok_reply(a);
  } catch (const CoreError&) {
    attrs_set = false;
  }
  std::optional<std::string> close_failed;
  try {
    sftp::Reply c = co_await closing.get();
    SftpClient::ok_reply(c);
  } catch (const CoreError& e) {
    close_failed = e.text();
  }
  if (close_failed) {
    co_await remove_quietly(*client, part);
    throw CoreError::io(*close_failed);
  }
  // A server that refuses to set the size gets the rest without it.
  if (!attrs_set) co_await copy_local_attributes_quietly(session, local_path, part);
  // The rename waits for every write's answer: one sent behind them would put a copy cut short by a
  // refused write (a full disk) in place.
  if (notes && notes->renaming) notes->renaming();
  co_await replace_remote(*client, part, remote_path, notes);
  co_return total;
}

// ---- Download -----------------------------------------------------------------------------------

namespace {
// A read handle opened ahead of the stat that decides whether it is used: one left untaken is
// closed when the download is over, without waiting for the answer.
struct OpenedAhead {
  std::shared_ptr<SftpClient> client;
  sftp::PendingReply* opening;
  bool taken = false;
  ~OpenedAhead() {
    if (taken || !opening->valid()) return;
    asio::co_spawn(Runtime::get().executor(), close_later(client, std::move(*opening)), asio::detached);
  }
  static Task<void> close_later(std::shared_ptr<SftpClient> client, sftp::PendingReply opening) {
    try {
      sftp::Reply r = co_await opening.get();
      if (r.type == sftp::fx::HANDLE) (void)client->send_close(SftpClient::handle_reply(r));
    } catch (const CoreError&) {
    }
  }
};

// A whole copy: the sibling takes over the replaced file's owner and mode, then gets the remote
// file's bits and time (as the copy began), loses its mark and takes the destination's place (one
// rename, whatever the file's size). One trip to the blocking pool: for a small file each trip
// costs more than its copy.
struct FinishSiblingOp {
  const std::string* part;
  const std::string* local_path;
  const struct stat* old;
  std::optional<uint32_t> mode;
  std::optional<uint32_t> mtime;
  int operator()() const {
    if (old) TakeOverOp{part->c_str(), old}();
    ApplyRemoteAttrsOp{part->c_str(), mode, mtime}();
    MarkOp{MarkOp::Clear, part, nullptr}();
    if (::rename(part->c_str(), local_path->c_str()) == 0) return 0;
    int e = errno;
    (void)::unlink(part->c_str());
    return e;
  }
};

FinishSiblingOp finish_op(const FileAttrs& attrs, const std::string& part, const std::string& local_path,
                          const struct stat* old) {
  std::optional<uint32_t> mode;
  if (attrs.permissions) mode = *attrs.permissions & 0777;  // never set-id or sticky bits
  return FinishSiblingOp{&part, &local_path, old, mode, attrs.mtime};
}

Task<void> finish_download(const FileAttrs& attrs, const std::string& part, const std::string& local_path,
                           const struct stat* old) {
  int e = co_await Runtime::get().run_blocking(finish_op(attrs, part, local_path, old));
  if (e) throw_errno(e);
}

// The end of a one-stream download in one trip to the blocking pool: the last block written, the
// sibling cut to the copy's length (nothing of an older, longer one stays) and put in place.
struct CompleteDownloadOp {
  int fd;
  std::span<const std::byte> last;
  uint64_t last_at;
  uint64_t length;
  FinishSiblingOp finish;
  struct R {
    int err = 0;
    bool written = false;  // the last block reached the file
  };
  R operator()() const {
    R r;
    if (!last.empty()) r.err = PwriteAllOp{fd, last.data(), last.size(), last_at}();
    if (r.err) return r;
    r.written = true;
    if (::ftruncate(fd, off_t(length)) != 0) {
      r.err = errno;
      return r;
    }
    r.err = finish();
    return r;
  }
};
}  // namespace

Task<uint64_t> download_file(SftpSource& session, const std::string& remote_path, const std::string& local_path, uint64_t offset,
                             JobControl& control, const Progress& progress, bool parallel_allowed) {
  auto client = co_await session.sftp();
  // The open goes out with the stat: a small file's data is asked for after one round trip.
  sftp::PendingReply stating = client->send_stat(remote_path);
  sftp::PendingReply opening = client->send_open(remote_path, sftp::fx::READ_);
  OpenedAhead ahead{client, &opening};
  sftp::Reply stated = co_await stating.get();
  FileAttrs attrs = SftpClient::attrs_reply(stated);
  uint64_t size = attrs.size.value_or(0);
  const std::string mark = mark_value(remote_path, attrs);
  const std::string part = copy_sibling(local_path);

  if (offset > 0) {
    // Continue only the sibling an earlier download of this same remote file left unfinished; a
    // destination of the remote file's length without one is taken as already fetched.
    auto found = co_await Runtime::get().run_blocking(MarkOp{MarkOp::Read, &part, nullptr});
    if (!found && size > 0 && offset >= size) {
      progress(size);
      co_await apply_remote_attrs(local_path, attrs);
      co_return 0;
    }
    if (!found || *found != mark || offset >= size) {
      log::info(kLog, "no unfinished copy of this remote file beside the destination; downloading it whole");
      offset = 0;
    }
  }
  if (offset > 0) progress(offset);

  PrepareSiblingOp::R prep = co_await Runtime::get().run_blocking(PrepareSiblingOp{&local_path, &part, &mark, offset == 0});
  if (prep.err) throw_errno(prep.err);
  Fd fd(prep.fd);
  const struct stat old = prep.old;
  const struct stat* replaced = prep.replaces ? &old : nullptr;

  if (parallel_allowed && size >= kChunkedThreshold && offset == 0) {
    std::exception_ptr failure;
    std::shared_ptr<ChunkRun> run;
    uint64_t total = 0;
    try {
      // The sibling gets its full length before any worker starts; the final name never does.
      int e = co_await Runtime::get().run_blocking(TruncateOp{fd.get(), size});
      if (e) throw_errno(e);
      fd.reset();
      run = make_run(false, session, control, progress, part, remote_path, size);
      total = co_await run_chunked(run);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // The ranges were written into the full length: the sibling is cut back to what arrived in
      // one piece from the start, so its length tells a later attempt where to go on.
      uint64_t prefix = run ? run->contiguous_prefix() : 0;
      int e = co_await Runtime::get().run_blocking(TruncatePathOp{part.c_str(), prefix});
      if (e) log::warn(kLog, "could not cut an interrupted download back to its complete part");
      std::rethrow_exception(failure);
    }
    co_await finish_download(attrs, part, local_path, replaced);
    co_return total;
  }

  std::string handle;
  uint64_t total = 0;
  std::exception_ptr failure;
  BlockWriter out;
  bool opened = false;
  try {
    ahead.taken = true;
    sftp::Reply r = co_await opening.get();
    handle = SftpClient::handle_reply(r);
    opened = true;
    out.attach(fd.get());
    sftp::FileReader reader(client, handle, offset, std::nullopt, kStreamDepth);
    std::vector<std::byte> buf(kCopyBuffer);
    uint64_t pos = offset;
    for (;;) {
      co_await control.wait_if_paused();
      size_t n = co_await reader.read(buf);
      if (n == 0) break;
      co_await out.put(pos, std::span<const std::byte>(buf.data(), n));
      pos += n;
      total += n;
      progress(n);
    }
    // Nothing waits for the close of a handle we only read: the server takes it before anything
    // sent later on this channel, and its answer changes nothing.
    (void)client->send_close(handle);
    opened = false;
    CompleteDownloadOp::R done = co_await Runtime::get().run_blocking(
        CompleteDownloadOp{fd.get(), out.pending(), out.pending_start(), pos, finish_op(attrs, part, local_path, replaced)});
    if (done.written) out.discard();
    if (done.err) throw_errno(done.err);
  } catch (...) {
    failure = std::current_exception();
  }
  // What arrived still reaches the sibling, so a later attempt continues from its length.
  if (failure) co_await flush_quietly(out);
  fd.reset();
  if (opened) (void)client->send_close(handle);
  if (failure) std::rethrow_exception(failure);
  co_return total;
}

}  // namespace kavrin
