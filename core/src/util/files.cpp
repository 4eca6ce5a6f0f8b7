/*
 * Reads, replaces and tidies small files on disk. write_atomic creates the folder through
 * create_dirs, fills a temporary file and renames it over the target. sweep_leftovers recognises
 * those temporary files by name, so the suffix built in write_atomic and the pattern in
 * is_atomic_leftover must change together.
 */
#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "util/uuid.hpp"
#include "util/time.hpp"

namespace kavrin::files {

std::optional<std::string> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file sets only the fail bit of ss, so it comes back as an empty string, not as
  // nullopt.
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

std::error_code create_dirs(const fs::path& path, unsigned mode) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return {};
  fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto e = create_dirs(parent, mode)) return e;
  }
  // EEXIST is let through because another process may have made the folder since the check above;
  // the check below then turns away a plain file of that name.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return {errno, std::system_category()};
  if (!fs::is_directory(path, ec)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::error_code write_atomic(const fs::path& path, std::string_view data, unsigned mode) {
  if (path.has_parent_path()) {
    if (auto e = create_dirs(path.parent_path())) return e;
  }
  fs::path tmp = path;
  tmp += ".tmp-" + new_uuid().substr(0, 8);
  // O_EXCL makes a clash of random suffixes an error instead of a write into another writer's
  // file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return {errno, std::system_category()};
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::error_code(err, std::system_category());
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    // unlink may change errno, so it is kept first; the descriptor is not closed a second time.
    int err = errno;
    ::unlink(tmp.c_str());
    return {err, std::system_category()};
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return {err, std::system_category()};
  }
  return {};
}

std::optional<fs::path> move_aside(const fs::path& path) {
  std::string base = path.string() + ".corrupt-" + timefmt::compact_utc(timefmt::Clock::now());
  // Two damaged copies within one second would share the stamp: the later one takes the next free
  // number, and the rename never replaces a copy kept earlier.
  for (int n = 1; n < 1000; ++n) {
    std::string target = n == 1 ? base : base + "-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return fs::path(target);
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

namespace {
// "<name>.tmp-" and the eight hex digits write_atomic gives its temporary files.
bool is_atomic_leftover(std::string_view name) {
  size_t at = name.rfind(".tmp-");
  // For "a.tmp-0a1b2c3d" at is 1 and 14 - 1 = 13 passes; at == 0 would mean no name before the
  // suffix.
  if (at == std::string_view::npos || at == 0 || name.size() - at != 5 + 8) return false;
  for (char c : name.substr(at + 5))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}
}  // namespace

size_t sweep_leftovers(const fs::path& dir, std::chrono::seconds min_age) {
  size_t removed = 0;
  std::error_code ec;
  auto now = fs::file_time_type::clock::now();
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Separate from ec, so trouble with one entry skips that entry without ending the walk.
    std::error_code e;
    if (!it->is_regular_file(e) || !is_atomic_leftover(it->path().filename().string())) continue;
    // A write still in progress (another start of the application) is younger than that.
    auto when = it->last_write_time(e);
    if (e || now - when < min_age) continue;
    if (fs::remove(it->path(), e)) ++removed;
  }
  return removed;
}

}  // namespace kavrin::files
