#include "transfer/run_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "sftp/copy.hpp"
#include "util/files.hpp"
#include "util/hex.hpp"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

fs::path records_dir(const fs::path& transfers_file) { return transfers_file.parent_path() / "transfer-runs"; }

// Job ids are UUIDs; anything else is not made into a path.
bool usable_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
  return true;
}

// One line a file: "<size> <mtime in ns> <path in hex>", "B <path in hex>" for a download begun,
// "U <path in hex>" and "E <path in hex>" for an upload begun and ended. Paths are any bytes, names
// with line breaks included.
struct Lines {
  std::unordered_map<std::string, DoneFile> done;
  std::vector<std::string> begun;
  std::unordered_map<std::string, int> uploads;  // begun minus ended, per remote path
};

Lines read_lines(const std::string& text) {
  Lines out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line cut short by a crash
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("B ")) {
      if (auto path = hex_decode(std::string_view(line).substr(2)); path && !path->empty()) out.begun.push_back(*path);
      continue;
    }
    if (line.starts_with("U ") || line.starts_with("E ")) {
      if (auto path = hex_decode(std::string_view(line).substr(2)); path && !path->empty())
        out.uploads[*path] += line[0] == 'U' ? 1 : -1;
      continue;
    }
    unsigned long long size = 0;
    long long mtime = 0;
    int path_at = 0;
    if (std::sscanf(line.c_str(), "%llu %lld %n", &size, &mtime, &path_at) != 2) continue;
    if (auto path = hex_decode(std::string_view(line).substr(path_at)); path && !path->empty())
      out.done[*path] = DoneFile{uint64_t(size), int64_t(mtime)};
  }
  return out;
}

// Removes the record file and the siblings of the downloads it had begun and not completed;
// answers the server siblings of its uploads begun and not ended.
std::vector<std::string> drop_record(const fs::path& file) {
  std::vector<std::string> left;
  if (auto text = files::read_all(file)) {
    Lines lines = read_lines(*text);
    for (const auto& path : lines.begun) {
      if (lines.done.count(path)) continue;
      std::string part = copy_sibling(path);
      if (is_partial_download(part)) (void)::unlink(part.c_str());
    }
    for (const auto& [path, open] : lines.uploads)
      if (open > 0) left.push_back(copy_sibling(path));
    std::sort(left.begin(), left.end());
  }
  (void)::unlink(file.c_str());
  return left;
}
}  // namespace

RunRecord RunRecord::open(const fs::path& transfers_file, const std::string& job_id) {
  RunRecord r;
  if (transfers_file.empty() || !usable_id(job_id)) return r;
  fs::path dir = records_dir(transfers_file);
  if (files::create_dirs(dir)) return r;
  fs::path file = dir / job_id;
  if (auto text = files::read_all(file)) {
    r.rerun_ = true;
    r.done_ = read_lines(*text).done;
  }
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) r.fd_.reset(fd);
  return r;
}

std::optional<DoneFile> RunRecord::done(const std::string& path) const {
  auto it = done_.find(path);
  if (it == done_.end()) return std::nullopt;
  return it->second;
}

void RunRecord::add(const std::string& path, DoneFile f) const {
  if (!fd_) return;
  std::string line = std::to_string(f.size) + " " + std::to_string(f.mtime_ns) + " " + hex_encode(path) + "\n";
  // One write with O_APPEND: the copies that finish at the same time never mix their lines.
  (void)!::write(fd_.get(), line.data(), line.size());
}

void RunRecord::begin(const std::string& path) const {
  if (!fd_) return;
  std::string line = "B " + hex_encode(path) + "\n";
  (void)!::write(fd_.get(), line.data(), line.size());
}

void RunRecord::begin_upload(const std::string& remote_path) const {
  if (!fd_) return;
  std::string line = "U " + hex_encode(remote_path) + "\n";
  (void)!::write(fd_.get(), line.data(), line.size());
}

void RunRecord::end_upload(const std::string& remote_path) const {
  if (!fd_) return;
  std::string line = "E " + hex_encode(remote_path) + "\n";
  (void)!::write(fd_.get(), line.data(), line.size());
}

std::optional<DoneFile> done_file_now(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return DoneFile{uint64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::vector<std::string> forget_run_record(const fs::path& transfers_file, const std::string& job_id) {
  if (transfers_file.empty() || !usable_id(job_id)) return {};
  return drop_record(records_dir(transfers_file) / job_id);
}

void keep_run_records(const fs::path& transfers_file, const std::vector<std::string>& kept) {
  if (transfers_file.empty()) return;
  std::error_code ec;
  for (auto it = fs::directory_iterator(records_dir(transfers_file), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!usable_id(name) || std::find(kept.begin(), kept.end(), name) != kept.end()) continue;
    (void)drop_record(it->path());
  }
}

}  // namespace kavrin
