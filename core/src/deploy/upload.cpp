#include "deploy/upload.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include "base/error.hpp"
#include "base/posix.hpp"
#include "sftp/copy.hpp"
#include "sftp/session_link.hpp"
#include "util/format.hpp"
#include "util/process.hpp"
#include "util/shell_quote.hpp"
#include "util/split.hpp"
#include "util/utf8.hpp"

namespace kavrin::deploy {

namespace {

std::string join_remote(const std::string& dir, std::string_view rel) {
  if (dir.empty()) return "/" + std::string(rel);
  if (dir.back() == '/') return dir + std::string(rel);
  return dir + "/" + std::string(rel);
}

// The progress callback of one upload: bytes to the run, rate through its own window.
struct ProgressSink {
  RunRecorder* rec;
  std::shared_ptr<DeployProgressWindow> window;
  void operator()(uint64_t n) const { rec->progress(n, *window); }
};

Progress new_progress(RunRecorder& rec) {
  return ProgressSink{&rec, std::make_shared<DeployProgressWindow>()};
}

// The relative path as the system knows it (the walk's lossy text may differ for odd names).
std::string raw_relative(const LocalFileEntry& f, const std::string& root) {
  std::string_view p = f.open_path;
  std::string_view r = root;
  while (r.size() > 1 && r.back() == '/') r.remove_suffix(1);
  if (p.substr(0, r.size()) == r) {
    p.remove_prefix(r.size());
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    return std::string(p);
  }
  return f.path;
}

// A private folder of this computer for the list and the archive: 0700, made by mkdtemp.
struct LocalStage {
  std::string dir;
  ~LocalStage() {
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

struct MakeStage {
  std::string run_id;
  std::vector<std::string> names;  // NUL-separated list entries
  std::string operator()() const {
    const char* tmp = ::getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : "/tmp";
    std::string tmpl = base + "/kavrin-deploy-" + run_id + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))
      throw CoreError::io(format("could not write deploy file list: {}", os_error_text({errno, std::generic_category()})));
    std::string dir(buf.data());
    std::string list;
    for (const auto& n : names) {
      list += n;
      list += '\0';
    }
    posix::Fd fd(::open((dir + "/list").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    int err = fd ? posix::write_all(fd.get(), list) : errno;
    if (err != 0) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      throw CoreError::io(format("could not write deploy file list: {}", os_error_text({err, std::generic_category()})));
    }
    return dir;
  }
};

struct LocalTarWorks {
  bool operator()() const {
    auto out = process::run_capture({"tar", "--version"}, {std::chrono::milliseconds(10000), false});
    return out && out->status == 0;
  }
};

// GNU tar reads the list verbatim and NUL-separated, so no name is taken for an option.
std::vector<std::string> tar_argv(const std::string& stage, const std::string& local_root) {
  return {"tar", "--null", "--verbatim-files-from", "--no-recursion", "-cf", stage + "/bundle.tar",
          "-C", local_root, "-T", stage + "/list"};
}

std::string rm_command(const std::string& dir) { return "rm -rf -- " + shell_quote(dir); }

// The local tar of a fast path, started at once and waited for later; a cancel kills it.
struct LocalArchive {
  int pid = -1;
  ~LocalArchive() {
    if (pid > 0) process::kill_and_reap(pid);
  }
  void start(const std::string& stage, const std::string& local_root) {
    pid = process::spawn_quiet(tar_argv(stage, local_root));
    if (pid < 0)
      throw CoreError::io(format("could not run local tar: {}", os_error_text({errno, std::generic_category()})));
  }
};

Task<void> finish_archive(LocalArchive& tar, const std::string& stage, const std::shared_ptr<JobControl>& control) {
  asio::steady_timer timer(Runtime::get().executor());
  std::optional<int> status;
  for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(20))) {
    status = process::try_wait(tar.pid);
    if (status) break;
    if (control->is_cancelled()) throw CoreError::cancelled();  // the destructor kills it
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
  }
  tar.pid = -1;
  std::error_code ec;
  std::filesystem::remove(stage + "/list", ec);
  if (*status != 0) throw CoreError::io("Local tar failed while building the deploy archive.");
}

// Best effort, whatever the run's control says: the server's stage folder goes.
Task<void> remove_remote_stage(std::shared_ptr<SshSession> session, std::string dir) {
  if (dir.empty()) co_return;
  try {
    std::string cmd = rm_command(dir);
    co_await session->exec(std::move(cmd));
  } catch (const CoreError&) {
  }
}

// Whether the server has rsync and tar; when it has, the folder for the archive and its unpacked
// copy, from mktemp -d and private to the login user, on the second line.
std::string fast_probe_command() {
  return "command -v rsync >/dev/null 2>&1 && command -v tar >/dev/null 2>&1 || { echo none; exit 0; }; "
         "d=$(mktemp -d \"${TMPDIR:-/tmp}/kavrin-deploy.XXXXXXXX\") || exit 1; printf 'fast\\n%s' \"$d\"";
}

std::string merge_command(const std::string& stage_dir, const std::string& target, bool all_new, bool fail) {
  std::string d = shell_quote(stage_dir);
  std::string t = shell_quote(target);
  std::string stage = shell_quote(stage_dir + "/stage");
  // rsync replaces every file by a rename (never in place), so hard links into older releases stay
  // as they were; -I sends every staged file, whatever its size and time. Only the staged files and
  // links are named (the archive holds no folders): the folders on their paths are the stage's
  // own, made with the default mode, and --no-implied-dirs leaves the target's folders as they
  // are (a private 0700 folder stays private) and makes missing ones with the default mode, as the
  // SFTP path does. tar -p gives every file its local mode, whatever the login's umask.
  std::string via_stage = "mkdir -p " + stage + " && tar -xpf " + d + "/bundle.tar -C " + stage + " && cd " + stage +
                          " && find . ! -type d -print0 | rsync -a -I --from0 --files-from=- --no-implied-dirs ./ " +
                          shell_quote(target + "/");
  // Files that are all new to the target have nothing to replace, so they are unpacked in place; a
  // name that tar cannot create there (a file where a folder must go) takes the staged way.
  std::string direct = "tar -xpf " + d + "/bundle.tar -C " + t + " 2>/dev/null || { " + via_stage + "; }";
  return "mkdir -p " + t + " && " + (fail ? "false && " : "") + (all_new ? "{ " + direct + "; }" : via_stage) +
         "; rc=$?; rm -rf -- " + d + "; exit $rc";
}

// Answers false, having changed nothing on the server, when it lacks rsync or tar.
Task<bool> fast_path(RunRecorder& rec, std::shared_ptr<SshSession> session, const UploadPlan& plan,
                     std::shared_ptr<JobControl> control, const UploadHooks& hooks) {
  // The server's answer travels while the local tar runs.
  std::vector<std::shared_ptr<PendingExec>> probing{start_exec(session, fast_probe_command(), {}, control)};
  MakeStage make{plan.run_id, {}};
  for (const auto& f : plan.files) make.names.push_back(raw_relative(f, plan.local_root));
  LocalStage local;
  LocalArchive tar;
  std::exception_ptr failure;
  try {
    local.dir = co_await Runtime::get().run_blocking(std::move(make));
    tar.start(local.dir, plan.local_root);
  } catch (...) {
    failure = std::current_exception();
  }
  auto probed = co_await settle(std::move(probing));
  auto lines = split_lines(probed[0].stdout_text);
  bool fast = !lines.empty() && lines[0] == "fast";
  std::string remote_dir = fast && lines.size() > 1 && lines[1].substr(0, 1) == "/" ? std::string(lines[1]) : "";
  if (failure) {
    co_await remove_remote_stage(session, remote_dir);
    std::rethrow_exception(failure);
  }
  if (!fast) {
    if (probed[0].exit_code != 0 || !probed[0].ended_known)
      throw CoreError::invalid("rsync fast path failed: " + std::string(trim(probed[0].stderr_text)));
    co_return false;
  }
  rec.log("Using rsync fast path");
  try {
    if (remote_dir.empty())
      throw CoreError::invalid("rsync fast path failed: " + std::string(trim(probed[0].stderr_text)));
    co_await finish_archive(tar, local.dir, control);
    rec.set_current_path(format("bundle ({} files)", plan.files.size()));
    SessionSftpSource source(session);
    Progress progress = new_progress(rec);
    std::string archive = local.dir + "/bundle.tar";
    std::string remote_archive = remote_dir + "/bundle.tar";
    co_await upload_file(source, archive, remote_archive, *control, progress);
    std::error_code ec;
    std::filesystem::remove(archive, ec);
    std::string merge = merge_command(remote_dir, plan.target, plan.changed_from == plan.files.size(), hooks.fail_merge);
    auto res = co_await run_remote(*session, merge, control);
    remote_dir.clear();  // the merge removed it, whatever its outcome
    if (res.exit_code != 0 || !res.ended_known)
      throw CoreError::invalid("rsync fast path failed: " + std::string(trim(res.stderr_text)));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await remove_remote_stage(session, remote_dir);
    std::rethrow_exception(failure);
  }
  rec.files_done(static_cast<uint32_t>(plan.files.size()));
  co_return true;
}

// Files copied at once on the SFTP path. One at a time, every small file paid its open, write and
// close round trips alone, and OpenSSH's sftp (one at a time too, but in one process) was twice as
// fast; a few in flight keep the channel busy while each waits for its answers.
constexpr size_t kSftpFileWorkers = 8;

struct SftpFileQueue {
  RunRecorder* rec = nullptr;
  std::shared_ptr<SshSession> session;
  const UploadPlan* plan = nullptr;
  std::shared_ptr<JobControl> control;
  std::mutex mu;
  size_t next = 0;
  size_t running = 0;
  std::exception_ptr error;  // the first failure; nothing new starts after it
  Notify notify;

  std::optional<size_t> take() {
    std::lock_guard lk(mu);
    if (error || next >= plan->files.size()) return std::nullopt;
    return next++;
  }
};

Task<void> upload_one(SftpFileQueue& q, SessionSftpSource& source, size_t i) {
  const auto& f = q.plan->files[i];
  co_await q.control->wait_if_paused();
  q.rec->set_current_path(f.path);
  std::string remote = join_remote(q.plan->target, f.path);
  try {
    // upload_file writes a new file beside the old one and renames it into place: a hard link to
    // the live release (a new release's copy) is replaced, never written through, and a live file of
    // an in-place deploy is the old one or the new one whole.
    Progress progress = new_progress(*q.rec);
    co_await upload_file(source, f.open_path, remote, *q.control, progress);
  } catch (const CoreError& e) {
    if (e.kind() == ErrorKind::Cancelled) throw;
    throw CoreError::invalid(format("Failed during upload: {}: {}", f.path, e.message()));
  }
  q.rec->file_done();
}

Task<void> upload_worker(std::shared_ptr<SftpFileQueue> q) {
  SessionSftpSource source(q->session);
  std::exception_ptr error;
  try {
    while (auto i = q->take()) co_await upload_one(*q, source, *i);
  } catch (...) {
    error = std::current_exception();
  }
  {
    std::lock_guard lk(q->mu);
    if (error && !q->error) q->error = error;
    --q->running;
  }
  q->notify.notify_waiters();
}

Task<void> sftp_path(RunRecorder& rec, std::shared_ptr<SshSession> session, const UploadPlan& plan,
                     std::shared_ptr<JobControl> control) {
  SessionSftpSource source(session);
  std::vector<std::string> rel;
  for (const auto& f : plan.files) rel.push_back(f.path);
  auto folders = ancestor_folders(rel);
  for (const auto& folder : folders) {
    co_await control->wait_if_paused();
    std::string remote = join_remote(plan.target, folder);
    try {
      co_await ensure_remote_dir(source, remote);
    } catch (const CoreError& e) {
      if (e.kind() == ErrorKind::Cancelled) throw;
      throw CoreError::invalid(format("Failed during upload: {}: {}", remote, e.message()));
    }
  }
  if (plan.files.empty()) co_return;
  auto q = std::make_shared<SftpFileQueue>();
  q->rec = &rec;
  q->session = session;
  q->plan = &plan;
  q->control = control;
  size_t workers = std::min(kSftpFileWorkers, plan.files.size());
  q->running = workers;
  for (size_t k = 0; k < workers; ++k) Runtime::get().spawn(upload_worker(q));
  // The plan and the recorder belong to the caller: every worker has ended before this returns.
  for (;;) {
    auto ticket = q->notify.ticket();
    {
      std::lock_guard lk(q->mu);
      if (q->running == 0) break;
    }
    co_await q->notify.wait(ticket);
  }
  if (q->error) std::rethrow_exception(q->error);
}

Task<void> remove_stale(RunRecorder& rec, std::shared_ptr<SshSession> session, const UploadPlan& plan,
                        std::shared_ptr<JobControl> control) {
  std::shared_ptr<sftp::SftpClient> client;
  try {
    client = co_await session_sftp(session);
  } catch (const CoreError& e) {
    throw CoreError::invalid(format("Failed during upload: {}", e.message()));
  }
  uint32_t files = 0, dirs = 0;
  for (const auto& p : plan.stale) {
    co_await control->wait_if_paused();
    std::string remote = join_remote(plan.target, p);
    try {
      co_await client->remove(remote);
      ++files;
    } catch (const CoreError&) {
    }
  }
  auto folders = stale_folders(plan.stale);
  for (const auto& d : folders) {
    co_await control->wait_if_paused();
    std::string remote = join_remote(plan.target, d);
    try {
      co_await client->rmdir(remote);
      ++dirs;
    } catch (const CoreError&) {
    }
  }
  rec.log(format("Removed {} stale files ({} empty directories)", files, dirs));
}

}  // namespace

std::vector<std::string> ancestor_folders(const std::vector<std::string>& relative_paths) {
  std::set<std::string> set;
  for (const auto& p : relative_paths) {
    for (size_t at = p.find('/'); at != std::string::npos; at = p.find('/', at + 1)) set.insert(p.substr(0, at));
  }
  return {set.begin(), set.end()};
}

std::vector<std::string> stale_folders(const std::vector<std::string>& stale) {
  auto out = ancestor_folders(stale);
  auto depth = [](const std::string& s) { return std::count(s.begin(), s.end(), '/'); };
  std::stable_sort(out.begin(), out.end(), [&](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
  return out;
}

Task<void> run_upload(RunRecorder& rec, std::shared_ptr<SshSession> session, UploadPlan plan,
                      std::shared_ptr<JobControl> control, UploadHooks hooks) {
  if (!plan.files.empty()) {
    bool done = false;
    LocalTarWorks tar_check;
    bool local_tar = !hooks.no_fast_path && co_await Runtime::get().run_blocking(std::move(tar_check));
    if (local_tar) {
      std::optional<CoreError> failure;
      try {
        done = co_await fast_path(rec, session, plan, control, hooks);
      } catch (const CoreError& e) {
        if (e.kind() == ErrorKind::Cancelled) throw;
        failure = e;
      }
      if (failure) {
        rec.log(format("rsync path failed ({}); falling back to SFTP", failure->message()));
        rec.reset_progress();
      }
    }
    if (!done) co_await sftp_path(rec, session, plan, control);
  }
  if (plan.delete_removed && !plan.stale.empty()) co_await remove_stale(rec, session, plan, control);
}

}  // namespace kavrin::deploy
