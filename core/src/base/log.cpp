/*
 * Formats records and writes each one to standard output, if enabled, and to a size-limited file
 * that init opens. The path, the descriptor and the output switch are shared by all callers under
 * one mutex, which is held through the write and the file's replacement so that records from
 * different threads do not mix. A descriptor of -1 means there is no file to write to.
 */
#include "base/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/posix.hpp"
#include "util/files.hpp"

namespace kavrin::log {

namespace {
std::mutex g_mu;
std::filesystem::path g_path;
int g_fd = -1;
bool g_stdout = true;

const char* level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

int open_log(const std::filesystem::path& p) {
  // O_APPEND puts each write at the file's end, O_CLOEXEC keeps the descriptor out of programs
  // started with exec, and 0600 limits the file to its owner.
  return ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

}  // namespace

void init(const std::filesystem::path& folder, bool to_stdout) {
  std::lock_guard lk(g_mu);
  g_stdout = to_stdout;
  if (g_fd >= 0) {
    ::close(g_fd);
    g_fd = -1;
  }
  // Cleared ahead of the early returns, so file_path answers an empty path when init stops at one
  // of them.
  g_path.clear();
  if (folder.empty()) return;
  if (files::create_dirs(folder)) return;
  g_path = folder / "kavrin.log";
  g_fd = open_log(g_path);
}

std::filesystem::path file_path() {
  std::lock_guard lk(g_mu);
  return g_path;
}

std::string format_line(Level level, std::string_view target, std::string_view message) {
  auto now = std::chrono::system_clock::now();
  std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &tm);
  std::string line;
  line.reserve(message.size() + target.size() + 40);
  line += stamp;
  line += '[';
  line += target;
  line += "][";
  line += level_name(level);
  line += "] ";
  line += message;
  return line;
}

void write(Level level, std::string_view target, std::string_view message) {
  std::string line = format_line(level, target, message);
  line += '\n';
  std::lock_guard lk(g_mu);
  if (g_stdout) posix::write_all(STDOUT_FILENO, line);
  if (g_fd < 0) return;
  struct stat st{};
  // At 39950 bytes a 50-byte line still fits exactly, while a 60-byte one starts a new file. An
  // empty file takes a line of any length, so an oversized record is not lost.
  if (::fstat(g_fd, &st) == 0 && st.st_size > 0 &&
      static_cast<std::size_t>(st.st_size) + line.size() > kMaxFileBytes) {
    // Only the current file is kept: close and delete it, then begin a new one with this record.
    ::close(g_fd);
    ::unlink(g_path.c_str());
    g_fd = open_log(g_path);
    if (g_fd < 0) return;
  }
  posix::write_all(g_fd, line);
}

}  // namespace kavrin::log
