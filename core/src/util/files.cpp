#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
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
  fs::path target = path;
  target += ".corrupt-" + timefmt::compact_utc(timefmt::Clock::now());
  std::error_code ec;
  fs::rename(path, target, ec);
  if (ec) return std::nullopt;
  return target;
}

}  // namespace kavrin::files
