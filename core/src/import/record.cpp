/*
 * Reads import files into UTF-8 text, parses the small pieces the connection readers share and
 * writes the finished records as JSON. A byte-order mark decides the decoding first, then a UTF-8
 * check, and only then the caller's fallback. The lines cut from a text are views into it, so the
 * text must outlive them. Parsers answer nullopt for input they do not accept, while an import
 * file that cannot be read or decoded throws a CoreError.
 */
#include "import/record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/error.hpp"
#include "util/format.hpp"
#include "util/utf8.hpp"

namespace kavrin::imports {

namespace {

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

[[noreturn]] void read_failed(const std::string& path, std::string_view why) {
  throw CoreError::io(format("could not read {}: {}", path, why));
}

// Reads until read() reports the end, so the size need not be known beforehand. A read interrupted
// by a signal (EINTR) is simply tried again; other errors close the descriptor and throw.
std::string read_bytes(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) read_failed(path, os_error_text(std::error_code(errno, std::system_category())));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // close() may overwrite errno, so the error of the read is kept first.
      int err = errno;
      ::close(fd);
      read_failed(path, os_error_text(std::error_code(err, std::system_category())));
    }
  }
  ::close(fd);
  return out;
}

// Writes one code point in one to four bytes: U+20AC takes the third branch and becomes E2 82 AC.
// Surrogates are not checked here; from_utf16 replaces them before it calls.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// UTF-16 without its mark; a lone surrogate or an odd last byte becomes U+FFFD.
std::string from_utf16(std::string_view b, bool little) {
  std::string out;
  out.reserve(b.size() / 2);
  // Reads the bytes at i and i + 1 without a bounds check; both must exist.
  auto unit = [&](size_t i) -> char16_t {
    auto lo = static_cast<unsigned char>(b[i + (little ? 0 : 1)]);
    auto hi = static_cast<unsigned char>(b[i + (little ? 1 : 0)]);
    return static_cast<char16_t>(lo | (hi << 8));
  };
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) {
    char16_t u = unit(i);
    // A pair needs four bytes, so i + 3 must still be inside the input.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < b.size()) {
      char16_t v = unit(i + 2);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(v) - 0xDC00));
        // With the loop's own step this passes both halves of the pair.
        i += 2;
        continue;
      }
    }
    // A high surrogate without its partner is replaced alone; the unit after it is then read in
    // its own right.
    append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? char32_t(0xFFFD) : char32_t(u));
  }
  if (i < b.size()) append_utf8(out, 0xFFFD);
  return out;
}

// Windows-1252: Latin-1 but for 0x80-0x9F; its five unassigned bytes keep their C1 code points,
// as Windows itself maps them.
std::string from_windows1252(std::string_view b) {
  static constexpr char16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(b.size() + b.size() / 4);
  // The loop variable must be unsigned, or bytes from 0x80 up could turn negative and miss the
  // table. Byte 0x80 reads entry 0, U+20AC; byte 0xE9 stays U+00E9.
  for (unsigned char c : b) append_utf8(out, (c >= 0x80 && c < 0xA0) ? char32_t(kHigh[c - 0x80]) : char32_t(c));
  return out;
}

// Text is valid when the lossy conversion has nothing to replace.
bool is_utf8(std::string_view s) { return utf8_lossy(s) == s; }

}  // namespace

Json ImportedForward::to_json() const {
  Json j = Json::object();
  j["kind"] = kind;
  j["bindHost"] = bind_host;
  j["bindPort"] = bind_port;
  j["targetHost"] = opt(target_host);
  j["targetPort"] = target_port ? Json(*target_port) : Json(nullptr);
  return j;
}

// Absent optional values are written as null, so the object has the same keys for every host.
Json ImportedHost::to_json() const {
  Json j = Json::object();
  j["alias"] = alias;
  j["host"] = host;
  j["port"] = port;
  j["username"] = username;
  j["identityFile"] = opt(identity_file);
  j["privateKey"] = opt(private_key);
  j["proxyJump"] = opt(proxy_jump);
  Json fw = Json::array();
  for (const auto& f : forwards) fw.push_back(f.to_json());
  j["forwards"] = std::move(fw);
  j["proxyNote"] = opt(proxy_note);
  j["hostNote"] = opt(host_note);
  return j;
}

Json SessionImport::to_json() const {
  Json j = Json::object();
  j["source"] = source;
  j["path"] = path;
  Json list = Json::array();
  for (const auto& h : hosts) list.push_back(h.to_json());
  j["hosts"] = std::move(list);
  return j;
}

std::string read_import_text(const std::string& path, Fallback fallback) {
  std::string bytes = read_bytes(path);
  std::string_view b = bytes;
  // No valid UTF-8 text contains the bytes FF or FE, so testing for the UTF-16 marks first cannot
  // misread one.
  if (b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
  else if (b.starts_with("\xFF\xFE")) return from_utf16(b.substr(2), true);
  else if (b.starts_with("\xFE\xFF")) return from_utf16(b.substr(2), false);
  if (is_utf8(b)) return std::string(b);
  if (fallback == Fallback::Windows1252) return from_windows1252(b);
  read_failed(path, "stream did not contain valid UTF-8");
}

std::vector<std::string_view> import_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // The bound includes text.size(), so "a\n" gives "a" and a last empty line, and an empty text
  // gives one empty line. The carriage return of a CRLF ending goes with the trim.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    lines.push_back(unicode_trim(text.substr(start, end - start)));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::optional<uint16_t> parse_port(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so a long run of digits cannot overflow v: "65536" is refused at
    // its last digit.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

// A key that cannot be read is no error here: the exception ends in nullopt, and the host can
// still be listed without its key.
std::optional<std::string> inline_private_key(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::string text;
  try {
    text = read_bytes(path);
  } catch (const CoreError&) {
    return std::nullopt;
  }
  if (!is_utf8(text) || text.find("PRIVATE KEY") == std::string::npos) return std::nullopt;
  return text;
}

std::string fallback_username() {
  for (const char* name : {"USER", "USERNAME"}) {
    const char* v = std::getenv(name);
    if (v && is_utf8(v)) return v;
  }
  return "root";
}

std::optional<Endpoint> parse_bind_spec(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    auto port = parse_port(text);
    if (!port) return std::nullopt;
    return Endpoint{"127.0.0.1", *port};
  }
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  return Endpoint{host.empty() ? std::string("127.0.0.1") : std::string(host), *port};
}

// Changes ASCII letters only and ignores the locale, so the bytes of other UTF-8 characters stay
// as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap for a suffix longer than s.
  return s.size() >= suffix.size() && ascii_lower(s.substr(s.size() - suffix.size())) == ascii_lower(suffix);
}

}  // namespace kavrin::imports
