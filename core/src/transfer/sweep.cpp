#include "transfer/sweep.hpp"

#include <unistd.h>

#include <mutex>
#include <set>

#include "base/log.hpp"
#include "sftp/client.hpp"
#include "sftp/copy.hpp"
#include "sftp/session_link.hpp"
#include "ssh/session.hpp"
#include "util/files.hpp"
#include "util/hex.hpp"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "kavrin_lib::transfer";
constexpr std::string_view kSuffix = ".sweep";

fs::path lists_dir(const fs::path& transfers_file) { return transfers_file.parent_path() / "transfer-runs"; }

// "<job id>.sweep": a first line "S <profile> <host> <port> <user>" (each "-" when the job has none,
// else "=" and its bytes in hex), then one sibling path in hex a line.
std::string field(const std::optional<std::string>& v) { return v ? "=" + hex_encode(*v) : "-"; }
std::optional<std::string> read_field(std::string_view f) {
  if (f.empty() || f[0] != '=') return std::nullopt;
  return hex_decode(f.substr(1));
}

struct SweepList {
  fs::path file;
  ServerKey server;
  std::vector<std::string> siblings;
};

std::optional<SweepList> parse_list(const fs::path& file, const std::string& text) {
  SweepList l;
  l.file = file;
  size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (first) {
      first = false;
      char p[600], h[600], port[16], u[600];
      if (!line.starts_with("S ") || line.size() > 1800 || std::sscanf(line.c_str(), "S %599s %599s %15s %599s", p, h, port, u) != 4)
        return std::nullopt;
      l.server.profile_id = read_field(p);
      l.server.host = read_field(h);
      l.server.username = read_field(u);
      if (std::string_view(port) != "-") {
        char* stop = nullptr;
        unsigned long v = std::strtoul(port, &stop, 10);
        if (stop && *stop == '\0' && v > 0 && v < 65536) l.server.port = uint16_t(v);
      }
      continue;
    }
    if (auto path = hex_decode(line); path && !path->empty()) l.siblings.push_back(*path);
  }
  if (first) return std::nullopt;
  return l;
}

struct ReadListsOp {
  const fs::path* dir;
  std::vector<SweepList> operator()() const {
    std::vector<SweepList> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(*dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (!name.ends_with(kSuffix)) continue;
      auto text = files::read_all(it->path());
      if (!text) continue;
      if (auto l = parse_list(it->path(), *text)) out.push_back(std::move(*l));
      else (void)::unlink(it->path().c_str());  // not one of ours as written: nothing to act on
    }
    return out;
  }
};

std::string list_text(const ServerKey& s, const std::vector<std::string>& siblings) {
  std::string text = "S " + field(s.profile_id) + " " + field(s.host) + " " +
                     (s.port ? std::to_string(*s.port) : std::string("-")) + " " + field(s.username) + "\n";
  for (const auto& p : siblings) text += hex_encode(p) + "\n";
  return text;
}

// What a sweep left of a list: written back, or the list dropped when nothing is left.
struct RewriteListOp {
  const SweepList* list;
  const std::vector<std::string>* left;
  void operator()() const {
    if (left->empty()) {
      (void)::unlink(list->file.c_str());
      return;
    }
    (void)files::write_atomic(list->file, list_text(list->server, *left));
  }
};

// The lists a sweep has taken, so that two sweeps (two connections coming up together) never
// remove and rewrite the same one at once.
std::mutex claims_mu;
std::set<std::string> claims;

struct Claim {
  std::vector<std::string> names;
  ~Claim() {
    std::lock_guard lk(claims_mu);
    for (auto& n : names) claims.erase(n);
  }
};

bool is_busy(const std::string& sibling, const std::vector<std::string>& busy) {
  for (const auto& d : busy) {
    if (d.empty()) continue;
    if (sibling == copy_sibling(d)) return true;
    std::string inside = d.ends_with('/') ? d : d + "/";
    if (sibling.starts_with(inside)) return true;
  }
  return false;
}

}  // namespace

bool same_server(const ServerKey& key, const SessionInfo& info) {
  bool same_profile = key.profile_id && info.profile_id && *key.profile_id == *info.profile_id;
  bool same_login = key.host && key.port && key.username && *key.host == info.host && *key.port == info.port &&
                    *key.username == info.username;
  return same_profile || same_login;
}

void keep_siblings_for_sweep(const fs::path& transfers_file, const std::string& job_id, const ServerKey& server,
                             const std::vector<std::string>& siblings) {
  if (transfers_file.empty() || siblings.empty()) return;
  fs::path file = lists_dir(transfers_file) / (job_id + std::string(kSuffix));
  if (auto e = files::write_atomic(file, list_text(server, siblings)))
    log::warn(kLog, "could not keep the list of unfinished upload copies to remove: " + e.message());
}

Task<void> sweep_siblings(fs::path transfers_file, std::shared_ptr<SshSession> session, std::vector<std::string> busy) {
  if (transfers_file.empty()) co_return;
  fs::path dir = lists_dir(transfers_file);
  std::vector<SweepList> lists = co_await Runtime::get().run_blocking(ReadListsOp{&dir});
  std::vector<SweepList> mine;
  Claim claim;
  {
    std::lock_guard lk(claims_mu);
    for (auto& l : lists) {
      if (!same_server(l.server, session->info()) || !claims.insert(l.file.string()).second) continue;
      claim.names.push_back(l.file.string());
      mine.push_back(std::move(l));
    }
  }
  if (mine.empty()) co_return;
  std::shared_ptr<sftp::SftpClient> client;
  try {
    client = co_await session_sftp(session);
  } catch (const CoreError& e) {
    log::info(kLog, "unfinished upload copies wait for the next connection: " + e.message());
    co_return;
  }
  size_t removed = 0;
  for (const auto& l : mine) {
    std::vector<std::string> left;
    bool lost = false;
    for (const auto& p : l.siblings) {
      if (lost || is_busy(p, busy)) {
        left.push_back(p);
        continue;
      }
      bool failed = false;
      try {
        sftp::FileAttrs a = co_await client->lstat(p);
        // Only a file: a folder or a link of that name is not a copy of ours.
        if (a.type() == sftp::FileType::Regular) {
          co_await client->remove(p);
          ++removed;
        }
      } catch (const CoreError&) {
        failed = true;
      }
      // Gone already, or refused for good (its folder is not ours to write): nothing more to do.
      // A lost connection keeps it for the next one.
      if (failed && !client->alive()) {
        lost = true;
        left.push_back(p);
      }
    }
    co_await Runtime::get().run_blocking(RewriteListOp{&l, &left});
  }
  if (removed) log::info(kLog, "removed " + std::to_string(removed) + " unfinished upload copies from the server");
}

}  // namespace kavrin
