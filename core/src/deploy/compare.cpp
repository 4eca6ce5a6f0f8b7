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
#include <span>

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

// Local digests worked out on the blocking pool, in a few parts at once, while the task goes on
// with the server's side. A speculative run may be stopped; its failures only leave slots empty.
struct BackgroundHashes {
  std::mutex mu;
  size_t running = 0;
  bool speculative = false;
  std::atomic<bool> stop{false};
  std::vector<std::string> paths, digests;
  std::exception_ptr error;
  Notify notify;

  static std::shared_ptr<BackgroundHashes> start(std::vector<std::string> paths, std::shared_ptr<JobControl> control,
                                                 bool speculative = false) {
    auto self = std::make_shared<BackgroundHashes>();
    self->speculative = speculative;
    size_t n = paths.size();
    self->paths = std::move(paths);
    self->digests.resize(n);
    size_t parts = std::clamp<size_t>(n / kFilesPerLocalHashPart, 1, kLocalHashParts);
    if (n == 0) return self;
    self->running = parts;
    for (size_t k = 0; k < parts; ++k) {
      asio::post(Runtime::get().blocking(), [self, k, parts, control] {
        std::exception_ptr error;
        // Each part writes only its own slots.
        for (size_t i = k; i < self->paths.size() && !self->failed() && !self->stop.load(); i += parts) {
          try {
            self->digests[i] = sha256_file(self->paths[i], *control);
          } catch (...) {
            // A guess ahead of time leaves the slot empty; whoever needs the file hashes it again.
            if (!self->speculative || control->is_cancelled()) {
              error = std::current_exception();
              break;
            }
          }
        }
        {
          std::lock_guard lk(self->mu);
          if (error && !self->error) self->error = error;
          --self->running;
        }
        self->notify.notify_waiters();
      });
    }
    return self;
  }
  bool failed() {
    std::lock_guard lk(mu);
    return error != nullptr;
  }
  bool finished() {
    std::lock_guard lk(mu);
    return running == 0;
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

}  // namespace

CoreError not_a_folder(const std::string& local_path) {
  return CoreError::invalid(format("{} is not a directory — a deploy source must be a folder.", local_path));
}

Task<ExecOutput> run_remote(SshSession& session, std::string command, std::shared_ptr<JobControl> control) {
  co_await control->wait_if_paused();
  co_return co_await session.exec(std::move(command), control);
}

namespace {

Task<void> exec_into(std::shared_ptr<SshSession> session, std::string command, std::string input,
                     std::shared_ptr<JobControl> control, std::shared_ptr<PendingExec> pending) {
  ExecOutput out;
  std::exception_ptr error;
  try {
    co_await control->wait_if_paused();
    out = co_await session->exec_input(std::move(command), std::move(input), control);
  } catch (...) {
    error = std::current_exception();
  }
  {
    std::lock_guard lk(pending->mu);
    pending->out = std::move(out);
    pending->error = error;
    pending->done = true;
  }
  pending->notify.notify_waiters();
}

}  // namespace

std::shared_ptr<PendingExec> start_exec(const std::shared_ptr<SshSession>& session, std::string command,
                                        std::string input, const std::shared_ptr<JobControl>& control) {
  auto pending = std::make_shared<PendingExec>();
  Runtime::get().spawn(exec_into(session, std::move(command), std::move(input), control, pending));
  return pending;
}

Task<std::vector<ExecOutput>> settle(std::vector<std::shared_ptr<PendingExec>> running) {
  std::vector<ExecOutput> outs;
  std::exception_ptr first;
  for (auto& p : running) {
    for (;;) {
      auto ticket = p->notify.ticket();
      {
        std::lock_guard lk(p->mu);
        if (p->done) break;
      }
      co_await p->notify.wait(ticket);
    }
    if (p->error && !first) first = p->error;
    outs.push_back(std::move(p->out));
  }
  if (first) std::rethrow_exception(first);
  co_return outs;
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
      // The server's side names files by text: a name that is not UTF-8 would arrive as another
      // name (or compare as a file it is not), so it stays behind, named in the log.
      if (name != raw) {
        ++w.skipped;
        w.odd.push_back({relative, "its name is not valid UTF-8"});
        continue;
      }
      unsigned char type = e->d_type;
      struct stat es {};
      bool have_stat = false;
      if (type == DT_UNKNOWN || type == DT_REG) {
        if (::fstatat(dfd, e->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) posix::throw_errno(errno);
        have_stat = true;
        type = S_ISDIR(es.st_mode) ? DT_DIR : S_ISLNK(es.st_mode) ? DT_LNK : S_ISREG(es.st_mode) ? DT_REG : DT_FIFO;
      }
      if (type == DT_DIR) {
        stack.push_back({join_local(d.path, raw), join_local(d.shown, name), relative});
      } else if (type == DT_LNK) {
        ++w.skipped;
        w.links.push_back(relative);
      } else if (type != DT_REG) {
        // A named pipe would hold a reader for ever, a device has no end: only regular files go.
        ++w.skipped;
        w.odd.push_back({relative, "it is not a regular file"});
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
  // Opened without waiting and checked before any read: a file that became a named pipe since the
  // walk neither holds the open nor the read.
  posix::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) posix::throw_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) posix::throw_errno(errno);
  if (!S_ISREG(st.st_mode)) throw CoreError::io(path + " is not a regular file.");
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

// The list of paths travels on the command's standard input, NUL-separated, and reaches the tools
// through `xargs -0` as arguments: no name is ever shell text or a line of a script, and the list
// has no length limit. Only POSIX shell around it (the login shell may be dash).
std::string size_command(const std::string& target) {
  std::string q = shell_quote(target);
  // The first record says whether the folder exists and whether sha256sum does; an empty folder
  // says so next, and nothing more. Then one look at each name: find follows links (as sha256sum
  // does) and writes a record of size and name for each regular file, and hands those of at most
  // 1 MiB to sha256sum as it goes. Those digests are a guess that saves a second round for small
  // files; larger ones are hashed later, and only where the sizes match. find writes out what it
  // holds before each sha256sum starts, so a record is never cut by a digest. The names come with
  // "./" in front, so find never takes one for an expression.
  std::string find = "exec find -L \"$@\" -maxdepth 0 -type f -printf \"P\\0%s\\0%p\\0\"";
  std::string digests = " \\( -size -" + std::to_string(kGuessHashBytes / 512 + 1) + " -exec sha256sum -z -- {} + \\)";
  return "if [ ! -d " + q + " ]; then printf 'missing\\0'; exit 0; fi; cd " + q +
         " || exit 3; if command -v sha256sum >/dev/null 2>&1; then printf 'hashed\\0'; h=1; else printf 'size\\0'; "
         "h=; fi; if [ -r . ] && [ -z \"$(ls -A | head -n 1)\" ]; then printf 'empty\\0'; exit 0; fi; "
         "if find . -maxdepth 0 -printf '' 2>/dev/null; then if [ -n \"$h\" ] && printf '' | sha256sum -z >/dev/null "
         "2>&1; then exec xargs -0 sh -c '" + find + digests + " 2>/dev/null' sh; fi; exec xargs -0 sh -c '" + find +
         " 2>/dev/null' sh; fi; exec xargs -0 sh -c 'for f do [ -f \"$f\" ] || continue; n=$(wc -c < \"$f\") || "
         "continue; n=${n#\"${n%%[! ]*}\"}; n=${n%\"${n##*[! ]}\"}; printf \"P\\0%s\\0%s\\0\" \"$n\" \"$f\"; done' sh";
}

std::string hash_command(const std::string& target) {
  // sha256sum -z writes names as they are (no escaping) and ends each record with NUL; where -z is
  // missing, each file is read from standard input, which has no name to escape either.
  return "cd " + shell_quote(target) +
         " || exit 3; if printf '' | sha256sum -z >/dev/null 2>&1; then exec xargs -0 sha256sum -z -- 2>/dev/null; "
         "fi; exec xargs -0 sh -c 'for f do [ -f \"$f\" ] || continue; h=$(sha256sum < \"$f\" 2>/dev/null) || "
         "continue; h=${h%% *}; printf \"%s  %s\\0\" \"$h\" \"$f\"; done' sh";
}

std::string path_input(const std::vector<std::string>& paths, std::string_view prefix) {
  std::string out;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    out += prefix;
    out += p;
    out += '\0';
  }
  return out;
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

namespace {

void size_record(std::span<const std::string_view> r, std::vector<std::pair<std::string, uint64_t>>& into) {
  std::string_view path = strip_dot_slash(r[2]);
  if (!path.empty()) into.emplace_back(std::string(path), size_value(r[1]));
}

void digest_record(std::string_view line, std::vector<std::pair<std::string, std::string>>& into) {
  // "{64 hex}  {path}" or "{64 hex} *{path}"
  if (line.size() < 67 || !is_hex64(line.substr(0, 64)) || line[64] != ' ' || (line[65] != ' ' && line[65] != '*'))
    return;
  std::string_view path = strip_dot_slash(line.substr(66));
  if (!path.empty()) into.emplace_back(std::string(path), std::string(line.substr(0, 64)));
}

}  // namespace

SizeAnswer parse_size_answer(std::string_view out) {
  SizeAnswer a;
  auto t = split_nul(out);
  if (t.empty()) return a;
  a.word = std::string(t[0]);
  a.empty = t.size() > 1 && t[1] == "empty";  // a size record starts with "P", a digest with hex
  // Size records of three fields and digests of one, in any order. A name is only ever read from
  // its place in a record, so one that looks like a record is still a name.
  for (size_t i = 1; i < t.size();) {
    if (t[i] == "P" && i + 2 < t.size()) {
      size_record(std::span(t).subspan(i, 3), a.sizes);
      i += 3;
    } else {
      digest_record(t[i++], a.digests);  // anything else that is not a digest is passed over
    }
  }
  return a;
}

void parse_digests(std::string_view out, std::vector<std::pair<std::string, std::string>>& into) {
  for (auto line : split_nul(out)) digest_record(line, into);
}

std::vector<std::string> parse_stale(std::string_view out, const std::vector<std::string>& excludes,
                                     const std::vector<std::string>& present_sorted) {
  // A file inside an excluded folder is excluded too, as the walk never enters that folder. A
  // pattern without "/" is tried on every component of the path itself, so only those with "/" can
  // exclude a folder above it and not the path; find lists a folder's files together, so the last
  // folder's answer is kept.
  std::vector<std::string> nested;
  for (const auto& raw : excludes) {
    std::string_view p = trim(raw);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (p.find('/') != std::string_view::npos) nested.push_back(raw);
  }
  std::optional<std::string> last_folder;
  bool last_folder_excluded = false;
  auto folder_excluded = [&](std::string_view folder) {
    if (nested.empty()) return false;
    if (last_folder && folder == *last_folder) return last_folder_excluded;
    bool excluded = false;
    for (size_t end = folder.find('/'); !excluded; end = folder.find('/', end + 1)) {
      std::string_view prefix = folder.substr(0, end);
      auto slash = prefix.rfind('/');
      excluded = path_matches_patterns(prefix, slash == std::string_view::npos ? prefix : prefix.substr(slash + 1), nested);
      if (end == std::string_view::npos) break;
    }
    last_folder = std::string(folder);
    last_folder_excluded = excluded;
    return excluded;
  };
  std::vector<std::string> removed;
  for (auto piece : split_nul(out)) {
    // Not trimmed: " a" and "a" are different files, and only the one found may be named.
    std::string_view p = strip_dot_slash(piece);
    if (p.empty()) continue;
    auto slash = p.rfind('/');
    std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (path_matches_patterns(p, name, excludes)) continue;
    if (slash != std::string_view::npos && folder_excluded(p.substr(0, slash))) continue;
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
  // The stale-file find needs nothing from this side, so the server walks while this computer does.
  std::shared_ptr<PendingExec> stale;
  if (request.delete_removed || request.list_removed) stale = start_exec(session, stale_find_command(target, excludes), {}, control);
  WalkCall walk_call{request.local_path, excludes, control};
  LocalWalk walk = co_await Runtime::get().run_blocking(std::move(walk_call));

  ScanOutcome out;
  out.skipped = walk.skipped;
  out.odd = walk.odd;
  const auto& files = walk.files;
  std::vector<std::string> rel, small_paths;
  std::vector<size_t> small;  // indices of the files hashed ahead of time
  rel.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    rel.push_back(files[i].path);
    if (files[i].size <= kGuessHashBytes) {
      small.push_back(i);
      small_paths.push_back(files[i].open_path);
    }
  }
  auto guessed = BackgroundHashes::start(std::move(small_paths), control, true);
  // The names go out in a few slices at once, so the server looks at them and hashes the small
  // files in several processes; the stale-file find comes last.
  size_t slices = std::clamp<size_t>(rel.size() / kFilesPerSizeChannel, 1, kSizeChannels);
  std::vector<std::shared_ptr<PendingExec>> running;
  for (size_t k = 0; k < slices; ++k) {
    std::vector<std::string> slice(rel.begin() + ptrdiff_t(k * rel.size() / slices),
                                   rel.begin() + ptrdiff_t((k + 1) * rel.size() / slices));
    running.push_back(start_exec(session, size_command(target), path_input(slice, "./"), control));
  }
  if (stale) running.push_back(stale);
  std::vector<ExecOutput> answers;
  std::exception_ptr failure;
  try {
    answers = co_await settle(std::move(running));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    guessed->stop = true;
    std::rethrow_exception(failure);
  }

  // The first slice speaks for the folder; a slice whose cd failed leaves no size at all.
  SizeAnswer said = parse_size_answer(answers[0].stdout_text);
  bool entered = answers[0].exit_code != 3;
  for (size_t k = 1; k < slices; ++k) {
    if (answers[k].exit_code == 3) entered = false;
    SizeAnswer more = parse_size_answer(answers[k].stdout_text);
    std::move(more.sizes.begin(), more.sizes.end(), std::back_inserter(said.sizes));
    std::move(more.digests.begin(), more.digests.end(), std::back_inserter(said.digests));
  }
  if (said.word == "missing" || said.empty) {
    guessed->stop = true;
    out.added = std::move(walk.files);
    out.hashed = said.word != "size";
    co_return out;
  }
  out.hashed = said.word == "hashed";
  if (!entered) said = {};
  auto sizes = to_map(std::move(said.sizes));
  auto remote_digests = to_map(std::move(said.digests));

  std::vector<size_t> candidates;
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    auto it = sizes.find(f.path);
    if (it == sizes.end())
      out.added.push_back(f);
    else if (it->second != f.size)
      out.changed.push_back(f);
    else if (!out.hashed)
      ++out.unchanged;
    else
      candidates.push_back(i);
  }
  // The guess is not worth finishing when most of its files turned out not to be needed.
  if (candidates.size() * 2 < small.size()) guessed->stop = true;

  if (!candidates.empty()) {
    // The server hashes what it has not yet, in a few channels at once.
    std::vector<std::string> remote_left;
    for (size_t i : candidates)
      if (!remote_digests.count(files[i].path)) remote_left.push_back(files[i].path);
    size_t parts = std::clamp<size_t>(remote_left.size() / kFilesPerHashChannel, 1, kHashChannels);
    std::vector<std::shared_ptr<PendingExec>> hashing;
    for (size_t k = 0; k < parts && k < remote_left.size(); ++k) {
      std::vector<std::string> part;
      for (size_t i = k; i < remote_left.size(); i += parts) part.push_back(remote_left[i]);
      hashing.push_back(start_exec(session, hash_command(target), path_input(part, "./"), control));
    }
    // Meanwhile this computer hashes what the guess left.
    std::vector<std::string> local(files.size());
    std::vector<std::string> guess = co_await wait_hashes(guessed);
    for (size_t j = 0; j < small.size(); ++j) local[small[j]] = std::move(guess[j]);
    std::vector<size_t> local_left;
    std::vector<std::string> left_paths;
    for (size_t i : candidates)
      if (local[i].empty()) {
        local_left.push_back(i);
        left_paths.push_back(files[i].open_path);
      }
    auto rest = BackgroundHashes::start(std::move(left_paths), control);
    std::vector<ExecOutput> hashed;
    try {
      hashed = co_await settle(std::move(hashing));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) rest->stop = true;
    std::vector<std::string> rest_digests = co_await wait_hashes(rest);
    if (failure) std::rethrow_exception(failure);
    for (size_t j = 0; j < local_left.size(); ++j) local[local_left[j]] = std::move(rest_digests[j]);
    std::vector<std::pair<std::string, std::string>> digest_pairs;
    for (const auto& h : hashed)
      if (h.exit_code != 3) parse_digests(h.stdout_text, digest_pairs);
    for (auto& [path, digest] : digest_pairs) remote_digests[path] = std::move(digest);
    for (size_t i : candidates) {
      auto it = remote_digests.find(files[i].path);
      if (it != remote_digests.end() && it->second == local[i])
        ++out.unchanged;
      else
        out.changed.push_back(files[i]);
    }
  }

  if (stale && answers[slices].exit_code == 0) {
    // Skipped links are present too: a server file at a link's path is not stale.
    std::vector<std::string> present = std::move(rel);
    present.insert(present.end(), walk.links.begin(), walk.links.end());
    for (const auto& o : walk.odd) present.push_back(o.path);
    std::sort(present.begin(), present.end());
    out.removed = parse_stale(answers[slices].stdout_text, excludes, present);
  }
  co_return out;
}

}  // namespace kavrin::deploy
