/*
 * Turns remote paths into local copies: either one file that is then opened with an application,
 * or a whole selection laid out in a folder of its own. open_remote_with checks the reported size,
 * makes the folder, downloads with one retry and then launches. stage_drag runs stage_download on
 * its paths in turn, and that recurses through directories. One running total passes by reference
 * through the recursion, so the size limit covers the selection as a whole. Creating folders and
 * launching block, so both go to the blocking pool.
 */
#include "files/open_with.hpp"

#include "base/control.hpp"
#include "base/error.hpp"
#include "files/local.hpp"
#include "base/log.hpp"
#include "files/remote_listing.hpp"
#include "sftp/copy.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/uuid.hpp"
#include "util/utf8.hpp"

namespace kavrin::remote {

namespace fs = std::filesystem;
using sftp::FileAttrs;

namespace {

constexpr const char* kLog = "kavrin_lib::files";

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The length of the character at s[i]: a whole UTF-8 sequence, or one byte that is not part of one.
size_t char_len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation
  // byte such as 0xA9 matches no pattern and counts as one.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  // The size test catches a sequence cut off by the end of the text. A lossy decode that changes
  // the bytes means they are not valid UTF-8, so the caller steps over one byte and tries again.
  if (i + len > s.size() || utf8_lossy(s.substr(i, len)) != s.substr(i, len)) return 1;
  return len;
}

void create_folder(const fs::path& dir) {
  if (auto ec = files::create_dirs(dir, 0777)) throw CoreError::from_io(ec);
}

// Holds a pointer, not a copy: the caller must keep the path alive until the blocking call has
// been awaited. OpenWithOp has the same rule.
struct CreateFolderOp {
  const fs::path* dir;
  void operator()() const { create_folder(*dir); }
};

struct OpenWithOp {
  const std::string* path;
  const std::optional<std::string>* application;
  void operator()() const { local::open_with_app(*path, *application); }
};

// A second attempt's own SFTP channel: the session's shared client may be the one that failed.
class FreshSource final : public sftp::SftpSource {
 public:
  explicit FreshSource(sftp::SftpSource& base) : base_(base) {}
  Task<std::shared_ptr<sftp::SftpClient>> sftp() override {
    // Opened on first use and then kept, so repeated calls during one download share a channel
    // that close() can end.
    if (!client_) client_ = co_await base_.open_sftp();
    co_return client_;
  }
  Task<std::shared_ptr<sftp::SftpClient>> open_sftp() override { return base_.open_sftp(); }
  Task<void> close() {
    if (client_) co_await client_->close();
  }

 private:
  sftp::SftpSource& base_;
  std::shared_ptr<sftp::SftpClient> client_;
};

Task<uint64_t> download_plain(sftp::SftpSource& source, const std::string& remote, const std::string& local) {
  auto control = JobControl::create();
  const Progress progress = [](uint64_t) {};
  co_return co_await download_file(source, remote, local, 0, *control, progress, false);
}

Task<void> download_twice(sftp::SftpSource& source, const std::string& remote, const std::string& local) {
  // A catch block cannot contain co_await, so the handler records the failure and the retry runs
  // after it. Exceptions other than CoreError leave at once, without a second attempt.
  bool first_failed = false;
  try {
    co_await download_plain(source, remote, local);
  } catch (const CoreError& e) {
    log::info(kLog, "an open-with download failed; trying once more on a new channel: " + e.message());
    first_failed = true;
  }
  if (!first_failed) co_return;
  FreshSource fresh(source);
  // Kept so that the extra channel can be closed, which needs co_await, before the second failure
  // reaches the caller.
  std::exception_ptr failure;
  try {
    co_await download_plain(fresh, remote, local);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await fresh.close();
  if (failure) std::rethrow_exception(failure);
}

bool plain_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::string cache_file_name(std::string_view remote_path) {
  std::vector<std::string> chars;
  for (size_t i = 0; i < remote_path.size();) {
    size_t n = char_len(remote_path, i);
    // One entry per character, not per byte: a two-byte "é" becomes a single "_", which keeps the
    // count below in characters.
    chars.push_back(n == 1 && is_ascii_alnum(remote_path[i]) ? std::string(1, remote_path[i]) : std::string("_"));
    i += n;
  }
  if (chars.size() >= 25) chars.erase(chars.begin(), chars.end() - 24);
  std::string tag;
  for (auto& c : chars) tag += c;

  // Trailing slashes are dropped first, so "/srv/www/" yields "www". For "/" nothing is left and
  // the result is "_-file".
  std::string_view p = remote_path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  std::string name = plain_entry_name(last) && utf8_lossy(last) == last ? std::string(last) : std::string("file");
  return format("{}-{}", tag, name);
}

std::string staged_item_name(std::string_view remote_path) {
  size_t cut = remote_path.find_last_of("/\\");
  std::string name(cut == std::string_view::npos ? remote_path : remote_path.substr(cut + 1));
  // "." and ".." would name the staging folder or its parent.
  if (name.empty() || name == "." || name == "..") return "item";
  for (char& c : name)
    if (c == '/' || c == '\\' || c == ':' || c == '\0') c = '_';
  return name;
}

uint64_t add_saturating(std::atomic<uint64_t>& total, uint64_t bytes) {
  uint64_t old = total.load();
  uint64_t next;
  // A failed exchange reloads `old` with the current value, so the sum is worked out again and no
  // concurrent addition is lost. Comparing against UINT64_MAX - bytes avoids the overflow that
  // testing the sum itself would meet.
  do {
    next = old > UINT64_MAX - bytes ? UINT64_MAX : old + bytes;
  } while (!total.compare_exchange_weak(old, next));
  return next;
}

Task<std::string> open_remote_with(sftp::SftpSource& source, const fs::path& cache_dir, const std::string& remote_path,
                                   const std::optional<std::string>& application) {
  auto client = co_await source.sftp();
  FileAttrs attrs = co_await client->stat(remote_path);
  // Exactly 512 MiB passes, and so does a file whose size the server does not report.
  if (attrs.size && *attrs.size > kHandOffLimit)
    throw CoreError::invalid(format("{} is larger than {} MiB — download it first.", utf8_lossy(remote_path), 512));
  if (cache_dir.empty()) throw CoreError::io("no cache directory: unknown path");
  const fs::path dir = cache_dir / "open-with";
  co_await Runtime::get().run_blocking(CreateFolderOp{&dir});
  const std::string local = (dir / cache_file_name(remote_path)).string();
  co_await download_twice(source, remote_path, local);
  co_await Runtime::get().run_blocking(OpenWithOp{&local, &application});
  co_return local;
}

Task<uint64_t> stage_download(sftp::SftpSource& source, const std::string& remote_path, const std::string& local_path,
                              std::atomic<uint64_t>& total, bool follow_link) {
  auto client = co_await source.sftp();
  FileAttrs attrs;
  if (follow_link)
    attrs = co_await client->stat(remote_path);
  else
    attrs = co_await client->lstat(remote_path);
  // The recursive call below leaves follow_link false, so links inside a tree end here with 0
  // bytes. This also keeps a link to a parent folder from making the walk endless.
  if (attrs.is_symlink()) co_return 0;
  if (attrs.is_dir()) {
    const fs::path dir = local_path;
    // The folder has to exist before its children are downloaded into it; an empty directory is
    // staged this way too.
    co_await Runtime::get().run_blocking(CreateFolderOp{&dir});
    auto names = co_await client->read_dir(remote_path);
    uint64_t staged = 0;
    for (const auto& n : names) {
      if (n.filename == "." || n.filename == "..") continue;
      // A name with a "/" would put the copy outside this folder (or write through "..").
      if (!plain_entry_name(n.filename))
        throw CoreError::invalid(format("The server listed an entry named \"{}\" in {}; it cannot be saved here.",
                                        utf8_lossy(n.filename), utf8_lossy(remote_path)));
      std::string child_remote = join_remote_path(remote_path, n.filename);
      std::string child_local = (fs::path(local_path) / n.filename).string();
      staged += co_await stage_download(source, child_remote, child_local, total);
    }
    co_return staged;
  }
  // The reported size is added before the transfer, so the file that crosses the limit is never
  // fetched: after 300 MiB, another 300 MiB makes 600 and throws. An unreported size adds 0.
  if (add_saturating(total, attrs.size.value_or(0)) > kHandOffLimit)
    throw CoreError::invalid(format("Selection is larger than {} MiB — download it first.", 512));
  co_return co_await download_plain(source, remote_path, local_path);
}

Task<std::vector<std::string>> stage_drag(sftp::SftpSource& source, const fs::path& cache_dir,
                                          const std::vector<std::string>& remote_paths) {
  if (cache_dir.empty()) throw CoreError::io("no cache directory: unknown path");
  const fs::path folder = cache_dir / "drag-out" / new_uuid();
  co_await Runtime::get().run_blocking(CreateFolderOp{&folder});
  std::atomic<uint64_t> total{0};
  std::vector<std::string> out;
  for (const auto& remote : remote_paths) {
    std::string local = (folder / staged_item_name(remote)).string();
    // Items are staged one after another, and the first failure ends the call without returning
    // any paths.
    co_await stage_download(source, remote, local, total, true);
    out.push_back(std::move(local));
  }
  co_return out;
}

}  // namespace kavrin::remote
