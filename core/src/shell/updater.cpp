/*
 * Finds a newer release and, in a separate call, swaps the installed program for it. check walks
 * the endpoints and turns the first usable manifest into an Update; download_and_install takes
 * that Update, streams the package to disk while hashing it, verifies the digest, copies the file
 * beside the program and renames it into place. The checks made here fail by throwing UpdateError,
 * and the installed file stays untouched until that rename. Nothing is remembered between calls
 * except the program's own path.
 */
#include "shell/updater.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/posix.hpp"
#include "util/format.hpp"
#include "util/uuid.hpp"
#include "util/base64.hpp"

namespace kavrin::shell::updater {

namespace fs = std::filesystem;

namespace {

// The search resumes behind the inserted value, so a value that itself contains the key is not
// expanded again and the loop ends.
std::string fill(std::string t, std::string_view key, std::string_view value) {
  for (size_t at = t.find(key); at != std::string::npos; at = t.find(key, at + value.size()))
    t.replace(at, key.size(), value);
  return t;
}

// The endpoint templates begin with a slash, so one left on the base address would be doubled.
std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The lines of a minisign file, without their line ends.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  // A final newline adds no empty line, but an empty line in the middle is kept, so line numbers
  // stay true: "a\n\nb\n" gives "a", "", "b".
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string line(text.substr(i, j - i));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    i = j + 1;
  }
  return out;
}

// `what` names the input in the error text. The result is raw bytes and may contain zeros, so
// callers go by its size.
std::string decode_b64(std::string_view text, const char* what) {
  auto raw = base64_decode(text);
  if (!raw) throw UpdateError(std::string(what) + " is not valid Base64");
  return *raw;
}

// `sig` must point to 64 readable bytes; the length is not passed, so callers check it first. A
// failure inside OpenSSL also counts as not verified.
bool ed25519_verify(const std::array<uint8_t, 32>& key, const uint8_t* sig, const uint8_t* msg, size_t len) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pk(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pk) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest type stays null because Ed25519 does its own hashing; OpenSSL refuses the key when
  // one is named.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()) != 1) return false;
  // A mismatch gives 0 and other errors may be negative, so only exactly 1 is a pass.
  return EVP_DigestVerify(ctx.get(), sig, 64, msg, len) == 1;
}

// Hashes piece by piece, so a package never has to fit in memory. finish() ends the computation:
// call it once, after the last update().
class Blake2b {
 public:
  Blake2b() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_blake2b512(), nullptr) != 1)
      throw UpdateError("BLAKE2b-512 is not available");
  }
  void update(const char* p, size_t n) { EVP_DigestUpdate(ctx_.get(), p, n); }
  std::array<uint8_t, 64> finish() {
    std::array<uint8_t, 64> out{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &len);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// The numeric parts of a version, with a leading v and whatever follows the first + or - dropped:
// "v1.4.0-beta.2" gives 1, 4, 0. An empty result means the text is not a version.
std::vector<long> parse_parts(std::string_view v) {
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  std::string_view core = v.substr(0, v.find_first_of("+-"));
  std::vector<long> parts;
  size_t i = 0;
  // The <= lets an empty last part be seen: for "1." the second round starts at 2, the size, finds
  // nothing there and refuses the text.
  while (i <= core.size()) {
    size_t j = core.find('.', i);
    if (j == std::string_view::npos) j = core.size();
    std::string_view p = core.substr(i, j - i);
    if (p.empty() || p.find_first_not_of("0123456789") != std::string_view::npos) return {};
    parts.push_back(std::stol(std::string(p)));
    i = j + 1;
  }
  return parts;
}

// A missing member and one of another type both come back empty, so one emptiness test in the
// caller covers both. `o` must be an object.
std::string text_member(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts two shapes: url and signature at the top level, or one entry per platform under
// "platforms", keyed like "linux-x86_64".
Update parse_manifest(const std::string& body, const Config& cfg) {
  auto j = json::parse_strict(body);
  if (!j || !j->is_object()) throw UpdateError("the update manifest is not a JSON object");
  Update u;
  u.version = text_member(*j, "version");
  if (!u.version.empty() && (u.version[0] == 'v' || u.version[0] == 'V')) u.version.erase(0, 1);
  u.date = text_member(*j, "pub_date");
  u.notes = text_member(*j, "notes");
  u.url = text_member(*j, "url");
  u.signature = text_member(*j, "signature");
  if (auto p = j->find("platforms"); p != j->end() && p->is_object()) {
    if (auto mine = p->find(cfg.target + "-" + cfg.arch); mine != p->end() && mine->is_object()) {
      // Both values are replaced even when the entry lacks one, so an address is never paired with
      // a signature from the other shape.
      u.url = text_member(*mine, "url");
      u.signature = text_member(*mine, "signature");
    }
  }
  // is_newer would answer false for an unreadable version, and a broken manifest would then pass
  // for "no update".
  if (u.version.empty() || parse_parts(u.version).empty()) throw UpdateError("the update manifest names no valid version");
  if (u.url.empty() || u.signature.empty())
    throw UpdateError("the update manifest has no package for " + cfg.target + "-" + cfg.arch);
  if (!u.url.starts_with("https://") && !u.url.starts_with("http://"))
    throw UpdateError("the update package address is not a web address");
  return u;
}

// A file that is removed when this object goes, unless kept.
struct TempFile {
  fs::path path;
  posix::Fd fd;
  bool keep = false;
  ~TempFile() {
    // The descriptor is closed before the file is removed. The error code keeps the removal from
    // throwing out of a destructor.
    fd.reset();
    if (!keep && !path.empty()) {
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
};

void write_all(int fd, const char* p, size_t n, const fs::path& where) {
  if (int err = posix::write_all(fd, std::string_view(p, n)))
    throw UpdateError("could not write " + where.string() + ": " + std::strerror(err));
}

}  // namespace

std::vector<std::string> endpoints(const Config& cfg) {
  std::string base = trim_slashes(cfg.base_url);
  std::vector<std::string> out;
  for (std::string t : {"/releases/desktop/{{target}}/{{arch}}/latest", "/releases/desktop/{{target}}/{{arch}}/{{current_version}}"}) {
    t = fill(t, "{{target}}", cfg.target);
    t = fill(t, "{{arch}}", cfg.arch);
    t = fill(t, "{{current_version}}", cfg.current_version);
    out.push_back(base + t);
  }
  return out;
}

// Compares part by part as numbers, so 1.10 is newer than 1.9, and missing parts count as zero, so
// 1.2 equals 1.2.0. Suffixes play no role: 1.2.0 is not newer than 1.2.0-beta. An unreadable
// `current` loses to any readable `latest`.
bool is_newer(std::string_view latest, std::string_view current) {
  auto a = parse_parts(latest), b = parse_parts(current);
  if (a.empty()) return false;
  if (b.empty()) return true;
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    long x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::optional<Update> check(const Config& cfg, std::chrono::milliseconds timeout, const HttpHeaders& headers) {
  if (cfg.base_url.empty()) return std::nullopt;
  std::string last_error = "no update endpoint answered";
  for (const auto& url : endpoints(cfg)) {
    try {
      HttpRequest req;
      req.url = url;
      req.timeout = timeout;
      req.headers = headers;
      req.headers.emplace_back("Accept", "application/json");
      HttpResponse res = http_request(req);
      if (res.status == 204) return std::nullopt;
      // Thrown into the handler below, as are connection errors and bad manifests, so the loop
      // goes on to the next endpoint.
      if (res.status < 200 || res.status > 299) throw UpdateError(format("Update server returned {}", res.status));
      Update u = parse_manifest(res.body, cfg);
      // Ends the whole check; the remaining endpoint is not asked.
      if (!is_newer(u.version, cfg.current_version)) return std::nullopt;
      return u;
    } catch (const std::exception& e) {
      last_error = e.what();
    }
  }
  throw UpdateError(last_error);
}

// Base64 is undone twice: once for the file as a whole, then for its second line, which holds the
// key itself.
PublicKey parse_public_key(std::string_view base64_file) {
  if (base64_file.empty()) throw UpdateError("this build has no update signing key");
  auto lines = lines_of(decode_b64(base64_file, "the update signing key"));
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
    throw UpdateError("the update signing key is not a minisign public key");
  std::string raw = decode_b64(lines[1], "the update signing key");
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, hence the offsets 2 and
  // 10 below.
  if (raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd') throw UpdateError("the update signing key is not an Ed25519 minisign key");
  PublicKey k;
  std::memcpy(k.key_id.data(), raw.data() + 2, 8);
  std::memcpy(k.key.data(), raw.data() + 10, 32);
  return k;
}

// Returns normally only when both signatures hold; every failure throws. `digest` itself is the
// signed message.
void verify(const PublicKey& key, std::string_view base64_signature_file, const std::array<uint8_t, 64>& digest) {
  auto lines = lines_of(decode_b64(base64_signature_file, "the update signature"));
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
    throw UpdateError("the update signature is not a minisign signature");
  std::string sig = decode_b64(lines[1], "the update signature");
  // Only the pre-hashed form: the legacy one signs the whole file and is not accepted.
  if (sig.size() != 74 || sig[0] != 'E' || sig[1] != 'D') throw UpdateError("the update signature is not a pre-hashed Ed25519 signature");
  // The id only selects the clearer message for a wrong key; the proof is the signature check that
  // follows.
  if (std::memcmp(sig.data() + 2, key.key_id.data(), 8) != 0)
    throw UpdateError("the update is signed with a different key than this build trusts");
  const auto* s = reinterpret_cast<const uint8_t*>(sig.data() + 10);
  if (!ed25519_verify(key.key, s, digest.data(), digest.size()))
    throw UpdateError("the update's signature does not verify");
  // The trusted comment is covered by the global signature over the signature and the comment.
  std::string global = decode_b64(lines[3], "the update signature");
  std::string comment = lines[2].substr(std::strlen("trusted comment: "));
  // The global signature covers the 64 signature bytes followed by the comment text without its
  // prefix.
  std::string signed_part = sig.substr(10, 64) + comment;
  // The size is tested first because ed25519_verify reads 64 bytes without asking.
  if (global.size() != 64 ||
      !ed25519_verify(key.key, reinterpret_cast<const uint8_t*>(global.data()),
                      reinterpret_cast<const uint8_t*>(signed_part.data()), signed_part.size()))
    throw UpdateError("the update signature's trusted comment does not verify");
}

void ensure_replaceable(const fs::path& exe) {
  std::error_code ec;
  // Does not follow links: a rename onto a symbolic link would replace the link and leave the
  // program behind it unchanged.
  auto st = fs::symlink_status(exe, ec);
  if (ec || !fs::is_regular_file(st))
    throw UpdateError("Permission denied: " + exe.string() + " is not a program file this copy of Kavrin can replace");
  fs::path dir = exe.parent_path();
  // A rename needs write access to the folder; the file is tested as well, so a program the user
  // may not write is refused even in a writable folder.
  if (::access(dir.c_str(), W_OK) != 0 || ::access(exe.c_str(), W_OK) != 0)
    throw UpdateError("Permission denied: this copy of Kavrin cannot be replaced, " + dir.string() +
                      " is not writable by this user. Install the new version from the website.");
}

// The steps depend on their order: key and target are checked before any traffic, and nothing is
// written beside the program until the signature holds.
void download_and_install(const Config& cfg, const Update& update, const Progress& progress) {
  PublicKey key = parse_public_key(cfg.pubkey);
  ensure_replaceable(cfg.executable);

  std::error_code ec;
  // The error is not looked at, because the open below fails and reports when the folder is
  // unusable.
  fs::create_directories(cfg.download_dir, ec);
  TempFile pkg;
  pkg.path = cfg.download_dir / ("kavrin-" + new_uuid() + ".download");
  // O_EXCL refuses a name that already exists, links included, so the download always starts in a
  // new file.
  pkg.fd.reset(::open(pkg.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!pkg.fd) throw UpdateError("could not store the download in " + cfg.download_dir.string() + ": " + std::strerror(errno));

  Blake2b hash;
  HttpRequest req;
  req.url = update.url;
  req.timeout = std::chrono::minutes(30);
  req.follow_redirects = true;  // packages may live on a mirror; the signature decides
  HttpStream sink;
  sink.on_start = [&](std::optional<uint64_t> len) {
    if (progress.started) progress.started(len);
  };
  sink.on_data = [&](const char* p, size_t n) {
    // The hash takes the same bytes in the same order as the file, so no second pass over the
    // package is needed for the digest.
    hash.update(p, n);
    write_all(pkg.fd.get(), p, n, pkg.path);
    if (progress.chunk) progress.chunk(n);
  };
  long status = http_download(req, sink);
  // Known only after the transfer, so the body of an error answer may already be in the file; the
  // throw lets pkg delete it.
  if (status < 200 || status > 299) throw UpdateError(format("Update server returned {} for the package", status));
  if (progress.finished) progress.finished();
  pkg.fd.reset();

  try {
    verify(key, update.signature, hash.finish());
  } catch (const UpdateError& e) {
    // The TempFile removes the package on the way out: nothing unverified stays on disk.
    throw UpdateError(std::string("The downloaded update (Kavrin ") + update.version +
                      ") was refused and deleted, nothing was installed: " + e.what());
  }

  // Next to the program, so the final rename is atomic on its file system.
  TempFile next;
  next.path = cfg.executable.parent_path() / ("." + cfg.executable.filename().string() + ".update-" + new_uuid());
  // The umask can strip bits from the mode given here; the fchmod after the copy restores 0755.
  next.fd.reset(::open(next.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
  if (!next.fd) throw UpdateError("Permission denied: could not write next to " + cfg.executable.string() + ": " + std::strerror(errno));
  posix::Fd in(::open(pkg.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) throw UpdateError(std::string("the verified download vanished: ") + std::strerror(errno));
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t r = ::read(in.get(), buf.data(), buf.size());
    // A signal interrupted the read before any data came; nothing is lost by asking again.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      throw UpdateError(std::string("could not read the verified download: ") + std::strerror(errno));
    }
    if (r == 0) break;
    write_all(next.fd.get(), buf.data(), static_cast<size_t>(r), next.path);
  }
  in.reset();
  ::fchmod(next.fd.get(), 0755);
  // The data must be on disk before the rename; otherwise a crash could leave the program's name
  // on an incomplete file.
  if (::fsync(next.fd.get()) != 0) throw UpdateError("could not write " + next.path.string() + ": " + std::strerror(errno));
  next.fd.reset();
  // Swaps the directory entry instead of writing into the program: the running process keeps its
  // old file, and later starts get the new one.
  if (::rename(next.path.c_str(), cfg.executable.c_str()) != 0)
    throw UpdateError("Permission denied: could not replace " + cfg.executable.string() + ": " + std::strerror(errno));
  next.keep = true;
  // Syncing the folder makes the rename itself survive a crash. Failure is ignored, since the new
  // program is already in place.
  int dfd = ::open(cfg.executable.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// The link is read on the first call and cached, so that call must come before an update swaps the
// file. If reading fails, the answer is the link's own path, which ensure_replaceable refuses as
// not a regular file.
const fs::path& installed_executable() {
  static const fs::path exe = [] {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path("/proc/self/exe") : p;
  }();
  return exe;
}

}  // namespace kavrin::shell::updater
