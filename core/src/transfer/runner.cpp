// The job runner: plans one upload or download (the whole tree before the first byte moves), then
// creates the directories, copies the files four at a time through the single-file copies of
// sftp.hpp, and recreates the symbolic links.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "base/log.hpp"
#include "base/posix.hpp"
#include "files/remote_listing.hpp"
#include "sftp/copy.hpp"
#include "sftp/session_link.hpp"
#include "transfer/manager.hpp"
#include "transfer/run_record.hpp"
#include "util/format.hpp"
#include "util/utf8.hpp"

namespace kavrin {

namespace {

namespace fs = std::filesystem;

constexpr size_t kFilesAtOnce = 4;

struct PlannedFile {
  std::string source, destination;
  uint64_t size = 0;
};
struct PlannedLink {
  std::string destination, target;
};
struct TransferPlan {
  std::vector<std::string> dirs;
  std::vector<PlannedFile> files;
  std::vector<PlannedLink> links;
  uint32_t skipped = 0;
};

using posix::throw_errno;

CoreError already_exists(const std::string& path) { return CoreError::invalid(format("{} already exists.", path)); }
CoreError not_file_or_dir(const std::string& path) {
  return CoreError::invalid(format("{} is neither a file nor a directory.", path));
}

// ---- Local file-system work on the blocking pool (named function objects, pointers only) ---------

enum class LocalType { Missing, File, Dir, Link, Other };

struct LocalNode {
  int err = 0;  // of lstat; ENOENT gives Missing
  LocalType type = LocalType::Missing;
  uint64_t size = 0;
  std::string target;  // links
};

LocalNode probe_local(const std::string& path) {
  LocalNode n;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    n.err = errno;
    return n;
  }
  if (S_ISLNK(st.st_mode)) {
    n.type = LocalType::Link;
    std::vector<char> buf(size_t(st.st_size > 0 ? st.st_size : 255) + 1);
    for (;;) {
      ssize_t k = ::readlink(path.c_str(), buf.data(), buf.size());
      if (k < 0) {
        n.err = errno;
        return n;
      }
      if (size_t(k) < buf.size()) {
        n.target.assign(buf.data(), size_t(k));
        break;
      }
      buf.resize(buf.size() * 2);
    }
  } else if (S_ISDIR(st.st_mode)) {
    n.type = LocalType::Dir;
  } else if (S_ISREG(st.st_mode)) {
    n.type = LocalType::File;
    n.size = uint64_t(st.st_size);
  } else {
    n.type = LocalType::Other;
  }
  return n;
}

struct ProbeOp {
  const std::string* path;
  LocalNode operator()() const { return probe_local(*path); }
};

struct LocalChild {
  std::string name;
  LocalNode node;
};

struct ListLocalOp {
  const std::string* path;
  struct R {
    int err = 0;
    std::vector<LocalChild> children;
  };
  R operator()() const {
    R r;
    DIR* d = ::opendir(path->c_str());
    if (!d) {
      r.err = errno;
      return r;
    }
    while (struct dirent* ent = ::readdir(d)) {
      std::string name = ent->d_name;
      if (name == "." || name == "..") continue;
      LocalChild c{name, probe_local((fs::path(*path) / name).string())};
      if (c.node.err) {
        r.err = c.node.err;
        break;
      }
      r.children.push_back(std::move(c));
    }
    ::closedir(d);
    return r;
  }
};

// Creates a download's directory with its missing parents. An existing symbolic link there is
// refused: writing through it would put the server's files wherever the link points.
struct MakeLocalDirOp {
  const std::string* path;
  int operator()() const {
    struct stat st {};
    if (::lstat(path->c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return -1;
      if (S_ISDIR(st.st_mode)) return 0;
    }
    std::error_code ec;
    fs::create_directories(*path, ec);
    return ec ? ec.value() : 0;
  }
};

struct MakeLocalLinkOp {
  const std::string* path;
  const std::string* target;
  int operator()() const {
    std::error_code ec;
    auto parent = fs::path(*path).parent_path();
    if (!parent.empty()) fs::create_directories(parent, ec);
    if (ec) return ec.value();
    return ::symlink(target->c_str(), path->c_str()) == 0 ? 0 : errno;
  }
};

// What a download finds at its local destination before it copies.
struct LocalCopyState {
  bool is_link = false;
  uint64_t size = 0;  // following links; 0 when missing or unreadable
  std::optional<DoneFile> now;  // a regular file as it is
  uint64_t part_size = 0;  // of the unfinished copy beside it (copy_sibling); 0 when none
};
struct CopyStateOp {
  const std::string* path;
  const RunRecord* begin = nullptr;  // notes the download begun in the same trip
  LocalCopyState operator()() const {
    if (begin) begin->begin(*path);
    LocalCopyState s;
    struct stat st {};
    if (::lstat(path->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) s.is_link = true;
    if (::stat(path->c_str(), &st) == 0) s.size = uint64_t(st.st_size);
    s.now = done_file_now(*path);
    std::string part = copy_sibling(*path);
    if (::lstat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode)) s.part_size = uint64_t(st.st_size);
    return s;
  }
};

struct OpenRecordOp {
  const std::filesystem::path* transfers_file;
  const std::string* job_id;
  std::shared_ptr<const RunRecord> operator()() const {
    return std::make_shared<const RunRecord>(RunRecord::open(*transfers_file, *job_id));
  }
};

struct NoteDoneOp {
  const RunRecord* record;
  const std::string* path;
  void operator()() const {
    if (auto now = done_file_now(*path)) record->add(*path, *now);
  }
};

Task<LocalNode> probe(const std::string& path) {
  LocalNode n = co_await Runtime::get().run_blocking(ProbeOp{&path});
  co_return n;
}

// ---- Remote entries --------------------------------------------------------------------------------

// A name from the server becomes one component of a local path: it must not name the folder
// itself, its parent, or a deeper path.
void check_server_name(const std::string& name, const std::string& dir) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    throw CoreError::invalid(format("The server listed an entry named \"{}\" in {}; it cannot be saved here.",
                                    utf8_lossy(name), utf8_lossy(dir)));
}

// ---- Planning -------------------------------------------------------------------------------------

Task<TransferPlan> plan_upload(const TransferJob& job, JobControl& control) {
  TransferPlan plan;
  if (is_junk_name(job.label)) co_return plan;
  LocalNode top = co_await probe(job.source);
  if (top.err) throw_errno(top.err);
  switch (top.type) {
    case LocalType::Link:
      plan.links.push_back({job.destination, top.target});
      co_return plan;
    case LocalType::File:
      plan.files.push_back({job.source, job.destination, top.size});
      co_return plan;
    case LocalType::Dir:
      break;
    default:
      throw not_file_or_dir(job.source);
  }
  plan.dirs.push_back(job.destination);
  std::vector<std::pair<std::string, std::string>> stack{{job.source, job.destination}};
  while (!stack.empty()) {
    auto [local, remote] = std::move(stack.back());
    stack.pop_back();
    co_await control.wait_if_paused();
    ListLocalOp::R listed = co_await Runtime::get().run_blocking(ListLocalOp{&local});
    if (listed.err) throw_errno(listed.err);
    for (auto& c : listed.children) {
      if (is_junk_name(c.name)) continue;
      std::string remote_child = join_remote_path(remote, utf8_lossy(c.name));
      std::string local_child = (fs::path(local) / c.name).string();
      switch (c.node.type) {
        case LocalType::Dir:
          plan.dirs.push_back(remote_child);
          stack.emplace_back(local_child, remote_child);
          break;
        case LocalType::Link:
          plan.links.push_back({remote_child, c.node.target});
          break;
        case LocalType::File:
          plan.files.push_back({local_child, remote_child, c.node.size});
          break;
        default:
          // Opening a pipe or socket for reading would hold the copy forever.
          throw not_file_or_dir(local_child);
      }
    }
  }
  co_return plan;
}

Task<TransferPlan> plan_download(const TransferJob& job, sftp::SftpSource& src, JobControl& control) {
  TransferPlan plan;
  auto client = co_await src.sftp();
  sftp::FileAttrs top;
  bool have = false;
  try {
    top = co_await client->lstat(job.source);
    have = true;
  } catch (const CoreError&) {
  }
  if (!have) top = co_await client->stat(job.source);
  switch (top.type()) {
    case sftp::FileType::Symlink: {
      std::string target = co_await read_remote_link(src, job.source);
      plan.links.push_back({job.destination, std::move(target)});
      co_return plan;
    }
    case sftp::FileType::Unknown:  // a server that leaves the type out sends files
    case sftp::FileType::Regular:
      plan.files.push_back({job.source, job.destination, top.size.value_or(0)});
      co_return plan;
    case sftp::FileType::Directory:
      break;
    case sftp::FileType::Other:
      // The server's SFTP process would wait forever on a pipe.
      throw not_file_or_dir(job.source);
  }
  plan.dirs.push_back(job.destination);
  std::vector<std::pair<std::string, std::string>> stack{{job.source, job.destination}};
  while (!stack.empty()) {
    auto [remote, local] = std::move(stack.back());
    stack.pop_back();
    co_await control.wait_if_paused();
    std::vector<sftp::NameEntry> names = co_await client->read_dir(remote);
    for (auto& n : names) {
      if (n.filename == "." || n.filename == "..") continue;
      check_server_name(n.filename, remote);
      std::string remote_child = join_remote_path(remote, n.filename);
      std::string local_child = (fs::path(local) / n.filename).string();
      switch (n.attrs.type()) {
        case sftp::FileType::Symlink: {
          std::string target = co_await read_remote_link(src, remote_child);
          plan.links.push_back({local_child, std::move(target)});
          break;
        }
        case sftp::FileType::Directory:
          plan.dirs.push_back(local_child);
          stack.emplace_back(remote_child, local_child);
          break;
        case sftp::FileType::Unknown:
        case sftp::FileType::Regular:
          plan.files.push_back({remote_child, local_child, n.attrs.size.value_or(0)});
          break;
        case sftp::FileType::Other:
          throw not_file_or_dir(remote_child);
      }
    }
  }
  co_return plan;
}

// ---- Copies ---------------------------------------------------------------------------------------

// The state the concurrent copies of one run share.
struct CopyRun {
  std::shared_ptr<TransferManager> manager;
  std::string job_id;
  TransferKind kind = TransferKind::Upload;
  std::shared_ptr<sftp::SftpSource> src;
  std::shared_ptr<JobControl> control;
  ProgressWindow window;
  std::shared_ptr<const RunRecord> record;

  std::mutex mu;
  std::exception_ptr first_error;  // under mu
  size_t in_flight = 0;            // copies holding a slot, under mu
  size_t running = 0;              // copies not ended (an upload's rename may still be out), under mu
  Notify changed;

  std::atomic<bool> held_back{false};  // a change not yet sent

  // Records a change of the current path or the file count. It goes out (and to transfers.json)
  // at the pace of the progress window; what is held back goes with the next event or flush().
  void touch(const std::function<void(TransferJob&)>& change) {
    auto copy = manager->update_run(job_id, control.get(), change);
    if (!copy) return;
    if (!window.take_turn()) {
      held_back = true;
      return;
    }
    held_back = false;
    manager->emit(*copy);
    manager->persist();
  }
  void flush() {
    if (!held_back.exchange(false)) return;
    if (auto copy = manager->find(job_id)) {
      manager->emit(*copy);
      manager->persist();
    }
  }
};

struct ProgressToJob {
  CopyRun* run;
  void operator()(uint64_t n) const { run->manager->add_progress(run->job_id, run->control.get(), n, run->window); }
};

struct SetCurrent {
  std::string path;
  void operator()(TransferJob& j) const { j.current_path = path; }
};
struct CountDone {
  void operator()(TransferJob& j) const { ++j.files_done; }
};
// A job that completes keeps this text as its error: the user learns how its files were replaced.
struct NoteNoPosixRename {
  void operator()(TransferJob& j) const { j.error = std::string(kNoPosixRenameText); }
};

// A stale "._name" beside an uploaded file would show the old file's metadata on a Mac. Its lstat
// goes out with the upload's first request, so looking for it costs no round trip of its own.
struct Companion {
  std::shared_ptr<sftp::SftpClient> client;
  std::string path;
  sftp::PendingReply lstat;
};

Task<Companion> look_for_companion(sftp::SftpSource& src, const std::string& destination) {
  size_t slash = destination.rfind('/');
  std::string name = slash == std::string::npos ? destination : destination.substr(slash + 1);
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : destination.substr(0, slash);
  Companion c;
  if (name.empty()) co_return c;
  c.path = join_remote_path(parent, "._" + name);
  try {
    c.client = co_await src.sftp();
  } catch (const CoreError&) {
    co_return c;
  }
  c.lstat = c.client->send_stat(c.path, false);
  co_return c;
}

// After the upload: a companion that exists and is not a directory goes.
Task<void> remove_stale(Companion& c) {
  if (!c.lstat.valid()) co_return;
  try {
    sftp::Reply r = co_await c.lstat.get();
    if (r.type != sftp::fx::ATTRS) co_return;
    sftp::FileAttrs a = sftp::SftpClient::attrs_reply(r);
    if (!a.is_dir()) co_await c.client->remove(c.path);
  } catch (const CoreError&) {
  }
}

// A first run fetches every file whole: a local file of the right size may hold anything. A run of
// the job again counts as done what this job itself completed and nobody changed since, and
// continues the rest from the length of their unfinished copies (download_file continues only its
// own marked siblings).
Task<void> copy_download(CopyRun& run, const PlannedFile& f, const Progress& progress) {
  LocalCopyState local = co_await Runtime::get().run_blocking(CopyStateOp{&f.destination, run.record.get()});
  if (local.is_link) throw already_exists(f.destination);
  uint64_t offset = 0;
  if (run.record->rerun()) {
    std::optional<DoneFile> done = run.record->done(f.destination);
    if (done && local.now == done && done->size == f.size) {
      progress(f.size);
      co_return;
    }
    if (local.part_size < f.size) offset = local.part_size;
  }
  co_await download_file(*run.src, f.source, f.destination, offset, *run.control, progress, true);
  co_await Runtime::get().run_blocking(NoteDoneOp{run.record.get(), &f.destination});
}

// A copy's slot, given back once: when its upload's rename goes out (the rename's round trip then
// overlaps the next file's), else when the copy ends.
struct Slot {
  std::shared_ptr<CopyRun> run;
  std::shared_ptr<std::atomic<bool>> freed = std::make_shared<std::atomic<bool>>(false);
  void operator()() const {
    if (freed->exchange(true)) return;
    {
      std::lock_guard lk(run->mu);
      --run->in_flight;
    }
    run->changed.notify_waiters();
  }
};

// KAVRIN_EARLY_SLOT=1 gives an upload's slot back as its rename goes out. Off by default: on
// loopback it measured no faster, rather slower (a fifth file's requests on the one channel).
bool early_slot() {
  static const bool on = [] {
    const char* v = std::getenv("KAVRIN_EARLY_SLOT");
    return v && std::string_view(v) == "1";
  }();
  return on;
}

Task<void> copy_one(std::shared_ptr<CopyRun> run, PlannedFile f, Slot slot) {
  co_await run->control->wait_if_paused();
  run->touch(SetCurrent{utf8_lossy(f.source)});
  Progress progress = ProgressToJob{run.get()};
  if (run->kind == TransferKind::Upload) {
    Companion companion = co_await look_for_companion(*run->src, f.destination);
    UploadNotes notes;
    if (early_slot()) notes.renaming = slot;
    // One small append each, no sync: a sibling a crash leaves unnoted stays to the next attempt.
    run->record->begin_upload(f.destination);
    co_await upload_file(*run->src, f.source, f.destination, *run->control, progress, &notes);
    run->record->end_upload(f.destination);
    if (notes.removed_before_rename) run->touch(NoteNoPosixRename{});
    co_await remove_stale(companion);
  } else {
    co_await copy_download(*run, f, progress);
  }
  run->touch(CountDone{});
}

struct CopyEnded {
  std::shared_ptr<CopyRun> run;
  Slot slot;
  void operator()(std::exception_ptr e) const {
    bool first = false;
    {
      std::lock_guard lk(run->mu);
      if (e && !run->first_error) {
        run->first_error = e;
        first = true;
      }
      --run->running;
      if (!slot.freed->exchange(true)) --run->in_flight;
    }
    // The copies still in flight stop at their next piece, so nothing of this run goes on writing
    // once it has returned. The control is the run's own: a new run gets a fresh one.
    if (first) run->control->cancel();
    run->changed.notify_waiters();
  }
};

// Waits until fewer than `limit` copies hold a slot, or (`all`) until every copy has ended.
Task<void> wait_for_copies(CopyRun& run, size_t limit, bool all = false) {
  for (;;) {
    auto ticket = run.changed.ticket();
    {
      std::lock_guard lk(run.mu);
      if (all ? run.running == 0 : run.in_flight < limit) co_return;
    }
    co_await run.changed.wait(ticket);
  }
}

Task<void> copy_files(std::shared_ptr<CopyRun> run, const std::vector<PlannedFile>& files) {
  auto ex = Runtime::get().executor();
  for (const auto& f : files) {
    co_await wait_for_copies(*run, kFilesAtOnce);
    {
      std::lock_guard lk(run->mu);
      if (run->first_error) break;
      ++run->in_flight;
      ++run->running;
    }
    Slot slot{run};
    asio::co_spawn(ex, copy_one(run, f, slot), CopyEnded{run, slot});
  }
  co_await wait_for_copies(*run, 0, true);
  if (run->first_error) std::rethrow_exception(run->first_error);
}

// A run of the job again finds the links its earlier run made: the same target counts as made.
Task<void> make_link(CopyRun& run, const PlannedLink& l) {
  if (run.kind == TransferKind::Download) {
    LocalNode there = co_await probe(l.destination);
    if (!there.err && run.record->rerun() && there.type == LocalType::Link && there.target == l.target) co_return;
    if (!there.err) throw already_exists(l.destination);
    int e = co_await Runtime::get().run_blocking(MakeLocalLinkOp{&l.destination, &l.target});
    if (e) throw_errno(e);
    co_return;
  }
  auto client = co_await run.src->sftp();
  bool exists = false, is_link = false;
  try {
    sftp::FileAttrs a = co_await client->lstat(l.destination);
    exists = true;
    is_link = a.type() == sftp::FileType::Symlink;
  } catch (const CoreError&) {
  }
  if (exists && is_link && run.record->rerun()) {
    std::optional<std::string> target;
    try {
      target = co_await client->readlink(l.destination);
    } catch (const CoreError&) {
    }
    if (target == l.target) co_return;
  }
  if (exists) throw already_exists(l.destination);
  co_await client->symlink(l.target, l.destination);
}

struct StoreTotals {
  const TransferPlan* plan;
  void operator()(TransferJob& j) const {
    uint64_t bytes = 0;
    for (const auto& f : plan->files) bytes += f.size;
    size_t entries = plan->files.size() + plan->links.size();
    j.files_total = entries > UINT32_MAX ? UINT32_MAX : uint32_t(entries);
    j.bytes_total = bytes;
    j.skipped = plan->skipped;
    j.bytes_done = 0;
    j.files_done = 0;
    j.error.reset();
  }
};

}  // namespace

Task<void> run_transfer_job(std::shared_ptr<TransferManager> manager, std::string job_id,
                            std::shared_ptr<SshSession> session, std::shared_ptr<JobControl> control) {
  std::shared_ptr<sftp::SftpSource> src = std::make_shared<SessionSftpSource>(std::move(session));
  co_await run_transfer_job(std::move(manager), std::move(job_id), std::move(src), std::move(control));
}

Task<void> run_transfer_job(std::shared_ptr<TransferManager> manager, std::string job_id,
                            std::shared_ptr<sftp::SftpSource> src, std::shared_ptr<JobControl> control) {
  std::optional<TransferJob> job = manager->find(job_id);
  if (!job) throw CoreError::invalid("Transfer disappeared.");
  if (!control->is_paused()) manager->set_status(job_id, control.get(), TransferStatus::Planning);

  auto run = std::make_shared<CopyRun>();
  run->manager = manager;
  run->job_id = job_id;
  run->kind = job->kind;
  run->src = std::move(src);
  run->control = control;
  {
    std::filesystem::path transfers_file = manager->path();
    std::shared_ptr<const RunRecord> record = co_await Runtime::get().run_blocking(OpenRecordOp{&transfers_file, &job_id});
    run->record = std::move(record);
  }

  TransferPlan plan;
  if (job->kind == TransferKind::Upload)
    plan = co_await plan_upload(*job, *control);
  else
    plan = co_await plan_download(*job, *run->src, *control);
  if (auto totals = manager->update_run(job_id, control.get(), StoreTotals{&plan})) {
    manager->emit(*totals);
    manager->persist();
  }
  if (!control->is_paused()) manager->set_status(job_id, control.get(), TransferStatus::Running);

  for (const auto& dir : plan.dirs) {
    co_await control->wait_if_paused();
    if (job->kind == TransferKind::Download) {
      int e = co_await Runtime::get().run_blocking(MakeLocalDirOp{&dir});
      if (e < 0) throw already_exists(dir);
      if (e) throw_errno(e);
    } else {
      co_await ensure_remote_dir(*run->src, dir);
    }
  }

  run->window.opened = std::chrono::steady_clock::now();
  co_await copy_files(run, plan.files);
  run->flush();

  for (const auto& link : plan.links) {
    co_await control->wait_if_paused();
    run->touch(SetCurrent{utf8_lossy(link.destination)});
    co_await make_link(*run, link);
    run->touch(CountDone{});
  }
  run->flush();
}

}  // namespace kavrin
