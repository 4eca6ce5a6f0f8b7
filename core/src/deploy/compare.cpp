#include "deploy/compare.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include "base/posix.hpp"
#include "deploy/patterns.hpp"
#include "util/format.hpp"
#include "util/shell_quote.hpp"
#include "util/utf8.hpp"

namespace kavrin::deploy {

namespace {

std::string_view strip_dot_slash(std::string_view p) {
  while (p.substr(0, 2) == "./") p.remove_prefix(2);
  return p;
}

std::vector<std::string_view> split_nul(std::string_view out) {
  std::vector<std::string_view> t;
  size_t start = 0;
  while (start < out.size()) {
    size_t p = out.find('\0', start);
    if (p == std::string_view::npos) {
      t.push_back(out.substr(start));
      break;
    }
    t.push_back(out.substr(start, p - start));
    start = p + 1;
  }
  return t;
}

uint64_t size_value(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    uint64_t d = uint64_t(c - '0');
    if (n > (UINT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Reads the remote answer of a batch into a map of path → value (later replaces earlier).
template <typename V>
std::map<std::string, V> to_map(std::vector<std::pair<std::string, V>>&& pairs) {
  std::map<std::string, V> m;
  for (auto& [k, v] : pairs) m[k] = std::move(v);
  return m;
}

std::string join_local(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// ---- tasks on the blocking pool (gcc12-coro: named function objects, no lambdas in coroutines) ----

struct WalkCall {
  std::string root;
  std::vector<std::string> excludes;
  std::shared_ptr<JobControl> control;
  LocalWalk operator()() const { return walk_local(root, excludes, *control); }
};

// Local digests worked out on the blocking pool while the task goes on with the server's side.
struct BackgroundHashes {
  std::mutex mu;
  bool done = false;
  std::vector<std::string> digests;
  std::exception_ptr error;
  Notify notify;

  static std::shared_ptr<BackgroundHashes> start(std::vector<std::string> paths, std::shared_ptr<JobControl> control) {
    auto self = std::make_shared<BackgroundHashes>();
    asio::post(Runtime::get().blocking(), [self, paths = std::move(paths), control] {
      std::vector<std::string> out;
      std::exception_ptr error;
      try {
        out.reserve(paths.size());
        for (const auto& p : paths) out.push_back(sha256_file(p, *control));
      } catch (...) {
        error = std::current_exception();
      }
      {
        std::lock_guard lk(self->mu);
        self->digests = std::move(out);
        self->error = error;
        self->done = true;
      }
      self->notify.notify_waiters();
    });
    return self;
  }
  bool finished() {
    std::lock_guard lk(mu);
    return done;
  }
};

Task<std::vector<std::string>> wait_hashes(std::shared_ptr<BackgroundHashes> h) {
  for (;;) {
    auto ticket = h->notify.ticket();
    if (h->finished()) break;
    co_await h->notify.wait(ticket);
  }
  if (h->error) std::rethrow_exception(h->error);
  co_return std::move(h->digests);
}

std::string probe_command(const std::string& target) {
  std::string q = shell_quote(target);
  return "if [ ! -d " + q + " ]; then printf 'missing'; exit 0; fi; if command -v sha256sum >/dev/null 2>&1; then "
         "printf 'hashed'; else printf 'size'; fi";
}

}  // namespace

CoreError not_a_folder(const std::string& local_path) {
  return CoreError::invalid(format("{} is not a directory — a deploy source must be a folder.", local_path));
}

Task<ExecOutput> run_remote(SshSession& session, std::string command, std::shared_ptr<JobControl> control) {
  co_await control->wait_if_paused();
  co_return co_await session.exec(std::move(command), control);
}

LocalWalk walk_local(const std::string& root, const std::vector<std::string>& excludes, const JobControl& control) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) posix::throw_errno(errno);
  if (!S_ISDIR(st.st_mode)) throw not_a_folder(root);
  LocalWalk w;
  struct Dir {
    std::string path;      // bytes, for the system
    std::string shown;     // lossy, for localPath
    std::string relative;  // lossy
  };
  std::vector<Dir> stack{{root, utf8_lossy(root), ""}};
  while (!stack.empty()) {
    Dir d = std::move(stack.back());
    stack.pop_back();
    if (control.is_cancelled()) throw CoreError::cancelled();
    DIR* dp = ::opendir(d.path.c_str());
    if (!dp) posix::throw_errno(errno);
    std::unique_ptr<DIR, int (*)(DIR*)> guard(dp, ::closedir);
    int dfd = ::dirfd(dp);
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(dp);
      if (!e) {
        if (errno != 0) posix::throw_errno(errno);
        break;
      }
      std::string_view raw = e->d_name;
      if (raw == "." || raw == "..") continue;
      std::string name = utf8_lossy(raw);
      std::string relative = d.relative.empty() ? name : d.relative + "/" + name;
      if (path_matches_patterns(relative, name, excludes)) {
        ++w.skipped;
        continue;
      }
      unsigned char type = e->d_type;
      struct stat es {};
      bool have_stat = false;
      if (type == DT_UNKNOWN || type == DT_REG || type == DT_FIFO || type == DT_SOCK || type == DT_CHR ||
          type == DT_BLK) {
        if (::fstatat(dfd, e->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) posix::throw_errno(errno);
        have_stat = true;
        type = S_ISDIR(es.st_mode) ? DT_DIR : S_ISLNK(es.st_mode) ? DT_LNK : DT_REG;
      }
      if (type == DT_DIR) {
        stack.push_back({join_local(d.path, raw), join_local(d.shown, name), relative});
      } else if (type == DT_LNK) {
        ++w.skipped;
        w.links.push_back(relative);
      } else {
        if (!have_stat && ::fstatat(dfd, e->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) posix::throw_errno(errno);
        w.files.push_back({relative, join_local(d.shown, name), uint64_t(es.st_size), join_local(d.path, raw)});
      }
    }
  }
  return w;
}

std::string sha256_text(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string sha256_file(const std::string& path, const JobControl& control) {
  posix::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) posix::throw_errno(errno);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  static thread_local std::vector<char> buf(262144);
  for (;;) {
    if (control.is_cancelled()) throw CoreError::cancelled();
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      posix::throw_errno(errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), size_t(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Both scripts read their paths from a quoted here-document, collect the regular files as the
// shell's positional parameters and hand them to one stat or sha256sum: a process a batch, not a
// file. Only POSIX shell (the login shell may be dash). Names reach the tools as arguments after
// "--", never as shell text.
std::string size_script(const std::string& target, const std::vector<std::string>& paths) {
  std::string head = "cd " + shell_quote(target) +
                     " || exit 3; set --; while IFS= read -r f || [ -n \"$f\" ]; do [ -z \"$f\" ] && continue; "
                     "if [ -f \"./$f\" ]; then set -- \"$@\" \"./$f\"; else printf 'M\\0%s\\0' \"$f\"; fi; "
                     "done <<'TERMINATOR'";
  std::string tail =
      "[ $# -eq 0 ] && exit 0\n"
      "stat --printf 'P\\0%s\\0%n\\0' -- \"$@\" 2>/dev/null && exit 0\n"
      "for f in \"$@\"; do n=$(stat -c %s -- \"$f\" 2>/dev/null || stat -f %z -- \"$f\" 2>/dev/null || "
      "wc -c < \"$f\"); n=${n#\"${n%%[! ]*}\"}; n=${n%\"${n##*[! ]}\"}; printf 'P\\0%s\\0%s\\0' \"$n\" \"$f\"; done\n";
  return with_path_list(head, paths) + "\n" + tail;
}

std::string hash_script(const std::string& target, const std::vector<std::string>& paths) {
  std::string head = "cd " + shell_quote(target) +
                     " || exit 3; set --; while IFS= read -r f || [ -n \"$f\" ]; do [ -z \"$f\" ] && continue; "
                     "[ -f \"./$f\" ] && set -- \"$@\" \"./$f\"; done <<'TERMINATOR'";
  // sha256sum -z writes names as they are (no escaping) and ends each line with NUL; where it is
  // missing, each file is read from standard input, which has no name to escape either.
  std::string tail =
      "[ $# -eq 0 ] && exit 0\n"
      "if printf '' | sha256sum -z >/dev/null 2>&1; then sha256sum -z -- \"$@\" 2>/dev/null; exit 0; fi\n"
      "for f in \"$@\"; do h=$(sha256sum < \"$f\" 2>/dev/null) || continue; h=${h%% *}; "
      "printf '%s  %s\\0' \"$h\" \"$f\"; done\n";
  return with_path_list(head, paths) + "\n" + tail;
}

std::string stale_find_command(const std::string& target, const std::vector<std::string>& excludes) {
  std::vector<std::string> prune, not_name;
  for (const auto& raw : excludes) {
    std::string_view p = trim(raw);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (p.empty() || p.find('/') != std::string_view::npos || p.find("**") != std::string_view::npos) continue;
    if (p.find_first_of("*?") != std::string_view::npos)
      not_name.push_back("! -name " + shell_quote(p));
    else
      prune.push_back("-name " + shell_quote(p));
  }
  std::string cmd = "find . ";
  if (!prune.empty()) {
    cmd += "\\( ";
    for (size_t i = 0; i < prune.size(); ++i) cmd += (i ? " -o " : "") + prune[i];
    cmd += " \\) -prune -o ";
  }
  cmd += "-type f ";
  if (!not_name.empty()) {
    for (size_t i = 0; i < not_name.size(); ++i) cmd += (i ? " " : "") + not_name[i];
    cmd += " ";
  }
  cmd += "-print0";
  return "cd " + shell_quote(target) + " 2>/dev/null || exit 3; " + cmd;
}

void parse_sizes(std::string_view out, std::vector<std::pair<std::string, uint64_t>>& into) {
  auto t = split_nul(out);
  size_t i = 0;
  while (i < t.size()) {
    if (t[i] == "M") {
      if (i + 1 >= t.size()) return;
      i += 2;
    } else if (t[i] == "P") {
      if (i + 2 >= t.size()) return;
      std::string_view path = strip_dot_slash(t[i + 2]);
      if (!path.empty()) into.emplace_back(std::string(path), size_value(t[i + 1]));
      i += 3;
    } else {
      ++i;  // not where a record starts
    }
  }
}

void parse_digests(std::string_view out, std::vector<std::pair<std::string, std::string>>& into) {
  for (auto line : split_nul(out)) {
    // "{64 hex}  {path}" or "{64 hex} *{path}"
    if (line.size() < 67 || !is_hex64(line.substr(0, 64)) || line[64] != ' ' || (line[65] != ' ' && line[65] != '*'))
      continue;
    std::string_view path = strip_dot_slash(line.substr(66));
    if (!path.empty()) into.emplace_back(std::string(path), std::string(line.substr(0, 64)));
  }
}

std::vector<std::string> parse_stale(std::string_view out, const std::vector<std::string>& excludes,
                                     const std::vector<std::string>& present_sorted) {
  std::vector<std::string> removed;
  for (auto piece : split_nul(out)) {
    // Not trimmed: " a" and "a" are different files, and only the one found may be named.
    std::string_view p = strip_dot_slash(piece);
    if (p.empty()) continue;
    // The path and each folder above it: a file inside an excluded folder is excluded too, as the
    // walk never enters that folder.
    bool excluded = false;
    for (size_t end = p.find('/'); !excluded; end = p.find('/', end + 1)) {
      std::string_view prefix = p.substr(0, end);
      auto slash = prefix.rfind('/');
      std::string_view name = slash == std::string_view::npos ? prefix : prefix.substr(slash + 1);
      excluded = path_matches_patterns(prefix, name, excludes);
      if (end == std::string_view::npos) break;
    }
    if (excluded) continue;
    if (std::binary_search(present_sorted.begin(), present_sorted.end(), p)) continue;
    removed.emplace_back(p);
  }
  std::sort(removed.begin(), removed.end());
  removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
  return removed;
}

Task<ScanOutcome> scan_and_diff(std::shared_ptr<SshSession> session, DeployRequest request, std::string target,
                                std::shared_ptr<JobControl> control) {
  auto excludes = excluded_names(request.excludes);
  co_await control->wait_if_paused();
  WalkCall walk_call{request.local_path, excludes, control};
  LocalWalk walk = co_await Runtime::get().run_blocking(std::move(walk_call));

  ScanOutcome out;
  out.skipped = walk.skipped;
  // gcc12-coro: every command text is a named local before the co_await.
  std::string probe_cmd = probe_command(target);
  auto probe = co_await run_remote(*session, std::move(probe_cmd), control);
  std::string_view said = trim(probe.stdout_text);
  if (said == "missing") {
    out.added = std::move(walk.files);
    out.hashed = true;
    co_return out;
  }
  out.hashed = said == "hashed";

  std::vector<std::string> rel;
  rel.reserve(walk.files.size());
  for (const auto& f : walk.files) rel.push_back(f.path);
  std::vector<std::pair<std::string, uint64_t>> size_pairs;
  auto size_batches = path_batches(rel, kBatchPaths, kBatchBytes);
  for (auto& batch : size_batches) {
    std::string cmd = size_script(target, batch);
    auto res = co_await run_remote(*session, std::move(cmd), control);
    if (res.exit_code == 3) {
      size_pairs.clear();
      break;
    }
    parse_sizes(res.stdout_text, size_pairs);
  }
  auto sizes = to_map(std::move(size_pairs));

  std::vector<const LocalFileEntry*> candidates;
  for (const auto& f : walk.files) {
    auto it = sizes.find(f.path);
    if (it == sizes.end())
      out.added.push_back(f);
    else if (it->second != f.size)
      out.changed.push_back(f);
    else if (!out.hashed)
      ++out.unchanged;
    else
      candidates.push_back(&f);
  }

  if (!candidates.empty()) {
    std::vector<std::string> open_paths, cand_rel;
    for (auto* c : candidates) {
      open_paths.push_back(c->open_path);
      cand_rel.push_back(c->path);
    }
    auto local_hashes = BackgroundHashes::start(std::move(open_paths), control);
    std::vector<std::pair<std::string, std::string>> digest_pairs;
    std::exception_ptr remote_error;
    try {
      auto hash_batches = path_batches(cand_rel, kBatchPaths, kBatchBytes);
      for (auto& batch : hash_batches) {
        std::string cmd = hash_script(target, batch);
        auto res = co_await run_remote(*session, std::move(cmd), control);
        if (res.exit_code == 3) {
          digest_pairs.clear();
          break;
        }
        parse_digests(res.stdout_text, digest_pairs);
      }
    } catch (...) {
      remote_error = std::current_exception();
    }
    std::vector<std::string> local = co_await wait_hashes(local_hashes);
    if (remote_error) std::rethrow_exception(remote_error);
    auto digests = to_map(std::move(digest_pairs));
    for (size_t i = 0; i < candidates.size(); ++i) {
      auto it = digests.find(candidates[i]->path);
      if (it != digests.end() && it->second == local[i])
        ++out.unchanged;
      else
        out.changed.push_back(*candidates[i]);
    }
  }

  if (request.delete_removed || request.list_removed) {
    std::string cmd = stale_find_command(target, excludes);
    auto res = co_await run_remote(*session, std::move(cmd), control);
    if (res.exit_code == 0) {
      // Skipped links are present too: a server file at a link's path is not stale.
      std::vector<std::string> present = rel;
      present.insert(present.end(), walk.links.begin(), walk.links.end());
      std::sort(present.begin(), present.end());
      out.removed = parse_stale(res.stdout_text, excludes, present);
    }
  }
  co_return out;
}

}  // namespace kavrin::deploy
