/*
 * Builds a bounded picture of a local folder: two levels of entries are listed, and what lies
 * deeper or beyond the entry caps is just counted. local_preview turns the patterns into excludes
 * and scans the root; that scan runs once more, unexpanded, on the folders it lists, and the inner
 * scan hands its own folders to count_local_tree. Each call returns its own LocalScan for the
 * caller to merge, so no state is shared. Once a count reaches kPreviewCount, truncated travels up
 * to the root.
 */
#include "deploy/preview.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/posix.hpp"
#include "deploy/compare.hpp"
#include "deploy/patterns.hpp"
#include "util/utf8.hpp"

namespace kavrin::deploy {

namespace {

// Tests by subtracting from the maximum, because a + b could itself wrap; a sum that is too large
// stays at the maximum.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint32_t sat_add32(uint32_t a, uint32_t b) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; }

// The root "/" already ends in a slash, so "/" and "etc" give "/etc" and not "//etc".
std::string join(const std::string& dir, std::string_view name) {
  return (!dir.empty() && dir.back() == '/') ? dir + std::string(name) : dir + "/" + std::string(name);
}

enum class EntryType { Dir, Link, File, Unknown };

// d_type spares a stat per entry; filesystems that answer DT_UNKNOWN need the fallback. Sockets,
// pipes and devices count as File on both paths.
EntryType type_of(int dfd, const dirent* e) {
  switch (e->d_type) {
    case DT_DIR: return EntryType::Dir;
    case DT_LNK: return EntryType::Link;
    case DT_UNKNOWN: break;
    default: return EntryType::File;
  }
  struct stat st {};
  if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryType::Unknown;
  return S_ISDIR(st.st_mode) ? EntryType::Dir : S_ISLNK(st.st_mode) ? EntryType::Link : EntryType::File;
}

// An entry that can no longer be read counts as 0 bytes instead of failing the preview.
uint64_t size_of(int dfd, const char* name) {
  struct stat st {};
  return ::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? uint64_t(st.st_size) : 0;
}

using DirPtr = std::unique_ptr<DIR, int (*)(DIR*)>;

// The next entry other than "." and ".."; null at the end. A read error is an io error.
dirent* next_entry(DIR* dp) {
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end, so
    // errno must be zero before each call.
    errno = 0;
    dirent* e = ::readdir(dp);
    if (!e) {
      if (errno != 0) posix::throw_errno(errno);
      return nullptr;
    }
    std::string_view n = e->d_name;
    if (n != "." && n != "..") return e;
  }
}

}  // namespace

// Walks with an explicit stack, so deep trees do not grow the call stack. It fills no entries, and
// bytes covers just the files counted before the limit.
LocalScan count_local_tree(const std::string& dir, const std::string& relative, const std::vector<std::string>& excludes) {
  LocalScan r;
  std::vector<std::pair<std::string, std::string>> stack{{dir, relative}};
  while (!stack.empty()) {
    // The pair is moved out before the pop, since later pushes may reallocate the stack.
    auto [path, rel] = std::move(stack.back());
    stack.pop_back();
    // A folder is still waiting here, so the count is incomplete even if that folder turns out to
    // be empty.
    if (r.files >= kPreviewCount) {
      r.truncated = true;
      break;
    }
    DIR* raw = ::opendir(path.c_str());
    if (!raw) continue;  // counted subtrees pass over what they cannot open
    DirPtr dp(raw, ::closedir);
    int dfd = ::dirfd(raw);
    bool stop = false;
    while (dirent* e = next_entry(raw)) {
      if (r.files >= kPreviewCount) {
        r.truncated = true;
        stop = true;
        break;
      }
      // The repaired name serves matching and display; opening uses the raw d_name, which may not
      // be valid UTF-8.
      std::string name = utf8_lossy(e->d_name);
      std::string child_rel = rel.empty() ? name : rel + "/" + name;
      // An excluded folder adds one to skipped however much it holds, because it is never opened.
      if (path_matches_patterns(child_rel, name, excludes)) {
        ++r.skipped;
        continue;
      }
      switch (type_of(dfd, e)) {
        case EntryType::Dir: stack.emplace_back(join(path, e->d_name), child_rel); break;
        case EntryType::Link: ++r.skipped; break;
        case EntryType::File:
          r.files = sat_add32(r.files, 1);
          r.bytes = sat_add(r.bytes, size_of(dfd, e->d_name));
          break;
        case EntryType::Unknown: break;
      }
    }
    if (stop) break;
  }
  return r;
}

// Unlike the plain count, this throws when its folder cannot be opened or an entry's type cannot
// be found. With expand, child folders are scanned with expand off, which ends the recursion after
// one more level.
LocalScan scan_local_tree(const std::string& dir, const std::string& relative, const std::vector<std::string>& excludes,
                          bool expand) {
  const size_t cap = relative.empty() ? kPreviewTopCap : kPreviewInnerCap;
  struct Child {
    std::string relative, full;
    bool directory;
    uint64_t size;
  };
  std::vector<Child> kids;
  LocalScan r;
  uint32_t overflow_files = 0;
  uint64_t overflow_bytes = 0;
  {
    DIR* raw = ::opendir(dir.c_str());
    if (!raw) posix::throw_errno(errno);
    DirPtr dp(raw, ::closedir);
    int dfd = ::dirfd(raw);
    while (dirent* e = next_entry(raw)) {
      std::string name = utf8_lossy(e->d_name);
      std::string rel = relative.empty() ? name : relative + "/" + name;
      if (path_matches_patterns(rel, name, excludes)) {
        ++r.skipped;
        continue;
      }
      EntryType t = type_of(dfd, e);
      // errno still holds the failure of the fstatat inside type_of, so no other call may come
      // between.
      if (t == EntryType::Unknown) posix::throw_errno(errno ? errno : EIO);
      if (t == EntryType::Link) {
        ++r.skipped;
        continue;
      }
      bool is_dir = t == EntryType::Dir;
      uint64_t size = is_dir ? 0 : size_of(dfd, e->d_name);
      // The cap keeps the first entries in directory order, which is arbitrary; sorting happens
      // afterwards. With 90 files at the top level, 80 are listed and 10 go to the overflow
      // counters.
      if (kids.size() < cap) {
        kids.push_back({rel, join(dir, e->d_name), is_dir, size});
        continue;
      }
      r.truncated = true;
      if (is_dir) {
        auto sub = count_local_tree(join(dir, e->d_name), rel, excludes);
        overflow_files = std::min<uint32_t>(kPreviewCount, sat_add32(overflow_files, sub.files));
      } else {
        overflow_files = std::min<uint32_t>(kPreviewCount, overflow_files + 1);
        overflow_bytes = sat_add(overflow_bytes, size);
      }
      if (overflow_files >= kPreviewCount) break;
    }
  }
  // Folders come first, then byte order of the relative path, so the result does not depend on
  // directory order.
  std::sort(kids.begin(), kids.end(), [](const Child& a, const Child& b) {
    if (a.directory != b.directory) return a.directory;
    return a.relative < b.relative;
  });
  uint32_t files = overflow_files;
  uint64_t bytes = overflow_bytes;
  for (auto& c : kids) {
    auto slash = c.relative.rfind('/');
    std::string name = slash == std::string::npos ? c.relative : c.relative.substr(slash + 1);
    if (!c.directory) {
      files = sat_add32(files, 1);
      bytes = sat_add(bytes, c.size);
      r.entries.push_back({name, c.relative, false, c.size, 1, false, {}});
      continue;
    }
    LocalScan sub = expand ? scan_local_tree(c.full, c.relative, excludes, false)
                           : count_local_tree(c.full, c.relative, excludes);
    // Reaching the limit counts as truncated, even for exactly 100 files, where count_local_tree
    // itself may leave the flag unset. A folder of 250 files gives a count of 100 with truncated
    // set.
    bool sub_truncated = sub.files > kPreviewCount - 1 || sub.truncated;
    r.truncated = r.truncated || sub_truncated;
    r.skipped = sat_add32(r.skipped, sub.skipped);
    uint32_t counted = std::min(sub.files, kPreviewCount);
    files = sat_add32(files, counted);
    bytes = sat_add(bytes, sub.bytes);
    r.entries.push_back({name, c.relative, true, sub.bytes, counted, sub_truncated, std::move(sub.entries)});
  }
  r.bytes = bytes;
  r.files = std::min(files, kPreviewCount);
  r.truncated = files > kPreviewCount - 1 || r.truncated;
  return r;
}

// stat follows links, so the chosen root may itself be a link to a folder, while links found
// inside it are skipped.
DeployLocalPreview local_preview(const std::string& local_path, const std::vector<std::string>& patterns) {
  auto excludes = excluded_names(patterns);
  struct stat st {};
  if (::stat(local_path.c_str(), &st) != 0) posix::throw_errno(errno);
  if (!S_ISDIR(st.st_mode)) throw not_a_folder(local_path);
  LocalScan scan = scan_local_tree(local_path, "", excludes, true);
  DeployLocalPreview p;
  p.root = local_path;
  uint64_t sum = 0;
  for (const auto& e : scan.entries) {
    // The sum is 64 bits wide and is capped after the loop, so 80 folders of 100 files reach 8000
    // here and are reported as 100.
    sum += e.directory ? e.file_count : 1;
    p.included_bytes = sat_add(p.included_bytes, e.size);
  }
  p.entries = std::move(scan.entries);
  p.included_files = uint32_t(std::min<uint64_t>(sum, kPreviewCount));
  p.skipped = scan.skipped;
  p.truncated = sum >= kPreviewCount || scan.truncated;
  return p;
}

}  // namespace kavrin::deploy
