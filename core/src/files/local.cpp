#include "files/local.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <type_traits>

#include "base/error.hpp"
#include "base/posix.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/uuid.hpp"
#include "util/utf8.hpp"
#include "util/process.hpp"

extern char** environ;

namespace kavrin::local {

namespace fs = std::filesystem;

namespace {

using posix::Fd;
using posix::throw_errno;

std::string shown(std::string_view path) { return utf8_lossy(path); }

bool is_blank(std::string_view s) { return unicode_trim(s).empty(); }

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::optional<std::string> real_path(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

bool lstat_ok(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

void write_or_throw(int fd, std::string_view data) {
  if (int err = posix::write_all(fd, data)) throw_errno(err);
}

// Kernel pseudo-files claim to be regular but report no real size, and some never stop (or block).
bool on_pseudo_fs(int fd) {
  struct statfs sfs {};
  if (::fstatfs(fd, &sfs) != 0) return false;
  constexpr long kProc = 0x9fa0, kSysfs = 0x62656572, kDebugfs = 0x64626720, kTracefs = 0x74726163;
  long t = static_cast<long>(sfs.f_type);
  return t == kProc || t == kSysfs || t == kDebugfs || t == kTracefs;
}

// Moves the bytes inside the kernel where it can (copy_file_range clones where the file system
// allows); falls back to a plain loop for file systems that cannot.
void copy_bytes(int in, int out) {
  bool kernel = true;
  char buf[65536];
  for (;;) {
    if (kernel) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return;
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM) {
        kernel = false;
        continue;
      }
      throw_errno(errno);
    }
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    write_or_throw(out, std::string_view(buf, static_cast<size_t>(n)));
  }
}

constexpr std::string_view kNotRegularSource = "the source path is neither a regular file nor a symlink to a regular file";

// The file copy: contents and permission bits. A link at the destination is replaced, never
// written through.
void copy_file(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) throw_errno(errno);
  // Checked before opening, so a named pipe never makes the copy wait for a writer.
  if (!S_ISREG(st.st_mode)) throw CoreError::io(std::string(kNotRegularSource));
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) throw_errno(errno);
  if (::fstat(in.get(), &st) != 0) throw_errno(errno);
  if (!S_ISREG(st.st_mode)) throw CoreError::io(std::string(kNotRegularSource));
  mode_t mode = st.st_mode & 07777;
  int out_fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (out_fd < 0 && errno == ELOOP) {
    if (::unlink(to.c_str()) != 0) throw_errno(errno);
    out_fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  }
  if (out_fd < 0) throw_errno(errno);
  Fd out(out_fd);
  if (::fchmod(out.get(), mode) != 0) throw_errno(errno);
  copy_bytes(in.get(), out.get());
  if (::close(out.release()) != 0) throw_errno(errno);
}

// Calls `fn` with each entry of a folder other than "." and "..", and with the folder's descriptor
// when it takes two arguments. The folder is closed also when `fn` throws, and a read error part
// way is raised rather than taken for the end of the folder.
template <class Fn>
void each_entry(const char* path, Fn&& fn) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(path), ::closedir);
  if (!d) throw_errno(errno);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno) throw_errno(errno);
      return;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if constexpr (std::is_invocable_v<Fn&, const dirent&, int>)
      fn(*e, ::dirfd(d.get()));
    else
      fn(*e);
  }
}

void copy_dir_recursive(const std::string& from, const std::string& to) {
  struct stat st {};
  // A link where the folder goes is replaced by the folder, never followed.
  if (lstat_ok(to, st) && S_ISLNK(st.st_mode) && ::unlink(to.c_str()) != 0) throw_errno(errno);
  if (auto ec = files::create_dirs(to, 0777)) throw CoreError::from_io(ec);
  std::vector<std::string> names;
  each_entry(from.c_str(), [&](const dirent& e) { names.emplace_back(e.d_name); });
  for (const auto& name : names) {
    std::string src = join(from, name), dst = join(to, name);
    if (::lstat(src.c_str(), &st) != 0) throw_errno(errno);
    if (S_ISDIR(st.st_mode))
      copy_dir_recursive(src, dst);
    else if (S_ISLNK(st.st_mode))
      continue;
    else
      copy_file(src, dst);
  }
}

// Components of a path for the lexical same-path test: repeated and trailing slashes and "."
// components other than a leading one do not count.
std::pair<bool, std::vector<std::string_view>> components(std::string_view p) {
  bool absolute = !p.empty() && p.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (!part.empty() && !(part == "." && (absolute || !out.empty() || i != 0))) out.push_back(part);
    i = j + 1;
  }
  return {absolute, out};
}

std::string last_component(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto pos = p.rfind('/');
  std::string_view name = pos == std::string_view::npos ? p : p.substr(pos + 1);
  if (name.empty() || name == "." || name == "..") return "file";
  return std::string(name);
}

}  // namespace

// ---- home and listings ---------------------------------------------------------------------------

std::string home_dir() {
  if (auto home = posix::home_dir()) return *home;
  throw CoreError::io("no home directory: unknown path");
}

std::string resolve_local_path(std::string_view text) {
  if (is_blank(text)) return home_dir();
  return std::string(text);
}

DirectoryListing list_dir(const std::string& path_text) {
  std::string asked = resolve_local_path(path_text);
  auto canonical = real_path(asked);
  if (!canonical) throw_errno(errno);
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0) throw_errno(errno);
  if (!S_ISDIR(st.st_mode)) throw CoreError::invalid(format("{} is not a directory.", shown(*canonical)));
  DirectoryListing out;
  out.path = shown(*canonical);
  each_entry(canonical->c_str(), [&](const dirent& e, int dfd) {
    std::string_view raw = e.d_name;
    struct stat es {};
    if (::fstatat(dfd, e.d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) return;  // vanished or unreadable
    FsEntry entry;
    entry.name = shown(raw);
    entry.path = shown(join(*canonical, raw));
    entry.kind = S_ISDIR(es.st_mode)   ? EntryKind::Directory
                 : S_ISLNK(es.st_mode) ? EntryKind::Symlink
                                       : EntryKind::File;  // pipes, sockets and devices too
    entry.permissions = es.st_mode & 07777;
    entry.size_bytes = static_cast<uint64_t>(es.st_size);
    entry.uid = es.st_uid;
    entry.gid = es.st_gid;
    if (es.st_mtim.tv_sec >= 0 && es.st_mtim.tv_nsec >= 0 && es.st_mtim.tv_nsec < 1000000000)
      entry.modified_at = static_cast<int64_t>(es.st_mtim.tv_sec);
    finish_entry(entry);
    out.entries.push_back(std::move(entry));
  });
  sort_entries(out.entries);
  return out;
}

// ---- text files ----------------------------------------------------------------------------------

text::TextContents read_text(const std::string& path) {
  // Non-blocking, so opening a named pipe does not wait for a writer; it is refused below.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) throw_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_errno(errno);
  if (!S_ISREG(st.st_mode) || on_pseudo_fs(fd.get())) throw CoreError::invalid(text::not_regular(shown(path)));
  if (static_cast<uint64_t>(st.st_size) > text::kLocalReadLimit)
    throw CoreError::invalid(text::local_too_large(shown(path)));
  // The file may grow after the size check: read at most one byte past the limit and refuse then.
  std::string bytes;
  bytes.resize(text::kLocalReadLimit + 1);
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    got += static_cast<size_t>(n);
  }
  if (got > text::kLocalReadLimit) throw CoreError::invalid(text::local_too_large(shown(path)));
  bytes.resize(got);
  return text::decode(bytes);
}

namespace {

void write_in_place(const std::string& path, std::string_view contents) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!fd) throw_errno(errno);
  write_or_throw(fd.get(), contents);
  if (::close(fd.release()) != 0) throw_errno(errno);
}

// A temporary sibling of `target`, with the existing file's mode, owner and group when there is one.
// nullopt (nothing left behind) when such a sibling cannot be made.
std::optional<std::pair<std::string, int>> make_sibling(const std::string& target, const struct stat* existing) {
  std::string dir = fs::path(target).parent_path().string();
  if (dir.empty()) dir = ".";
  std::string tmp = join(dir, ".kavrin-" + new_uuid().substr(0, 13) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, existing ? 0600 : 0666);
  if (fd < 0) return std::nullopt;
  if (existing) {
    struct stat mine {};
    bool ok = ::fstat(fd, &mine) == 0;
    if (ok && (mine.st_uid != existing->st_uid || mine.st_gid != existing->st_gid))
      ok = ::fchown(fd, existing->st_uid, existing->st_gid) == 0;
    if (ok) ok = ::fchmod(fd, existing->st_mode & 07777) == 0;
    if (!ok) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::nullopt;
    }
  }
  return std::make_pair(tmp, fd);
}

}  // namespace

void write_text(const std::string& path, const std::string& contents) {
  std::string parent = fs::path(path).parent_path().string();
  if (!parent.empty()) {
    if (auto ec = files::create_dirs(parent, 0777)) throw CoreError::from_io(ec);
  }
  // Replace the file the path names: through a final link, its target.
  std::string target = path;
  struct stat st {};
  bool exists = lstat_ok(path, st);
  if (exists && S_ISLNK(st.st_mode)) {
    auto resolved = real_path(path);
    if (!resolved) return write_in_place(path, contents);  // a dangling link: creating goes through it
    target = *resolved;
    exists = ::stat(target.c_str(), &st) == 0;
  }
  // A rename would split hard links, and special files are written, not replaced.
  if (exists && (!S_ISREG(st.st_mode) || st.st_nlink > 1)) return write_in_place(path, contents);
  auto sibling = make_sibling(target, exists ? &st : nullptr);
  if (!sibling) return write_in_place(path, contents);  // e.g. a folder we may not create in
  auto [tmp, raw_fd] = *sibling;
  Fd fd(raw_fd);
  try {
    write_or_throw(fd.get(), contents);
    if (::fsync(fd.get()) != 0) throw_errno(errno);
    if (::close(fd.release()) != 0) throw_errno(errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) throw_errno(errno);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

bool sniff(const std::string& path) {
  // Non-blocking, so a named pipe never keeps the sniff waiting for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) throw_errno(errno);
  std::string buf(text::kSniffSample, '\0');
  ssize_t n;
  do {
    n = ::read(fd.get(), buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw_errno(errno);
  buf.resize(static_cast<size_t>(n));
  return text::looks_like_text(buf);
}

// ---- file operations -----------------------------------------------------------------------------

void create_directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0) throw_errno(errno);
}

void rename_path(const std::string& from, const std::string& to) {
  struct stat st {};
  if (lstat_ok(to, st)) throw CoreError::invalid(format("{} already exists.", shown(to)));
  if (::rename(from.c_str(), to.c_str()) != 0) throw_errno(errno);
}

void remove_path(const std::string& path, bool recursive) {
  struct stat st {};
  if (!lstat_ok(path, st)) throw_errno(errno);
  if (S_ISDIR(st.st_mode)) {
    if (recursive) {
      std::error_code ec;
      fs::remove_all(path, ec);  // removes links inside as links, never follows them
      if (ec) throw CoreError::from_io(ec);
    } else if (::rmdir(path.c_str()) != 0) {
      throw_errno(errno);
    }
    return;
  }
  if (::unlink(path.c_str()) != 0) throw_errno(errno);
}

bool same_path(const std::string& a, const std::string& b) {
  if (components(a) == components(b)) return true;
  auto ra = real_path(a), rb = real_path(b);
  return ra && rb && *ra == *rb;
}

void copy_path(const std::string& from, const std::string& to) {
  struct stat st {};
  if (!lstat_ok(from, st)) throw_errno(errno);
  if (S_ISLNK(st.st_mode)) throw CoreError::invalid(format("{} is a symlink and cannot be copied.", shown(from)));
  if (same_path(from, to)) return;
  if (S_ISDIR(st.st_mode)) {
    // A copy into its own subtree would descend into its own output without end.
    std::error_code e1, e2;
    auto src = fs::canonical(from, e1);
    auto dst = fs::weakly_canonical(fs::absolute(to, e2), e2);
    if (!e1 && !e2) {
      auto [s_end, d_it] = std::mismatch(src.begin(), src.end(), dst.begin(), dst.end());
      if (s_end == src.end() && d_it != dst.end())
        throw CoreError::invalid(
            format("A folder cannot be copied into itself: {} is inside {}.", shown(to), shown(from)));
    }
    copy_dir_recursive(from, to);
    return;
  }
  std::string parent = fs::path(to).parent_path().string();
  if (!parent.empty()) {
    if (auto ec = files::create_dirs(parent, 0777)) throw CoreError::from_io(ec);
  }
  struct stat dst {};
  if (lstat_ok(to, dst)) {
    if (S_ISDIR(dst.st_mode)) throw CoreError::invalid(format("{} is a directory.", shown(to)));
    if (::unlink(to.c_str()) != 0) throw_errno(errno);
  }
  copy_file(from, to);
}

// ---- opening and the Desktop ---------------------------------------------------------------------

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* abbrev = ::sigabbrev_np(sig);
    std::string out = abbrev ? format("signal: {} (SIG{})", sig, abbrev) : format("signal: {}", sig);
    if (WCOREDUMP(status)) out += " (core dumped)";
    return out;
  }
  return format("wait status: {}", status);
}

void open_with_app(const std::string& path, const std::optional<std::string>& application) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw CoreError::invalid(format("{} does not exist.", shown(path)));
  // An absolute path can never be read as one of the helper's options.
  std::string target = path;
  if (target.empty() || target.front() != '/') {
    std::error_code ec;
    target = (fs::current_path(ec) / path).string();
  }
  std::vector<std::string> argv;
  if (application && !application->empty()) {
    if (application->find('/') != std::string::npos)
      argv = {"gio", "launch", *application, target};
    else
      argv = {"gtk-launch", *application, target};
  } else {
    argv = {"gio", "open", target};
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The helper's chatter goes to standard error: standard output may carry a protocol (kavrin-ipc).
  posix_spawn_file_actions_adddup2(&fa, 2, 1);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0)
    throw CoreError::io(format("Could not open {}: {}", shown(path), os_error_text({rc, std::system_category()})));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno == EINTR) continue;
    throw CoreError::io(format("Could not open {}: {}", shown(path), os_error_text({errno, std::system_category()})));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  throw CoreError::invalid(
      format("Could not open {}: the helper exited {}.", shown(path), describe_wait_status(status)));
}

std::string desktop_dir() {
  std::string home;
  try {
    home = home_dir();
  } catch (const CoreError&) {
    throw CoreError::io("no Desktop directory: unknown path");
  }
  if (auto out = process::run_capture({"xdg-user-dir", "DESKTOP"}); out && out->status == 0) {
    std::string dir(trim(out->out));
    if (!dir.empty() && dir.front() == '/') return dir;
  }
  return join(home, "Desktop");
}

std::vector<std::string> place_on_desktop(const std::vector<std::string>& paths) {
  if (paths.empty()) throw CoreError::invalid("Nothing to save.");
  std::string desktop = desktop_dir();
  if (auto ec = files::create_dirs(desktop, 0777)) throw CoreError::from_io(ec);
  std::vector<std::string> out;
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) throw CoreError::invalid(format("{} does not exist.", shown(p)));
    std::string dest = join(desktop, last_component(p));
    copy_path(p, dest);
    out.push_back(dest);
  }
  return out;
}

}  // namespace kavrin::local
