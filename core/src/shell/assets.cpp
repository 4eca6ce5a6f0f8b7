/*
 * Turns a request path into a body, a content type and, for HTML, a content security policy.
 * serve_asset decodes the path, tries a series of keys in the sorted AssetTable, unpacks the
 * record it finds with Brotli, and picks the type from the record's key or bytes. In HTML, nonce
 * placeholders are filled before page_policy runs, because the policy must list the same numbers
 * the page now carries. One fixed frame page is built in code and bypasses the table.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <random>
#include <utility>

#include "base/log.hpp"

namespace kavrin::shell {

namespace {
constexpr std::string_view kTarget = "kavrin_lib::shell::assets";
// Placeholders a page may carry where each load should put a fresh nonce.
constexpr std::string_view kScriptNonce = "__KAVRIN_SCRIPT_NONCE__";
constexpr std::string_view kStyleNonce = "__KAVRIN_STYLE_NONCE__";

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Copies sequences whose lead and continuation bytes fit together and puts U+FFFD in place of each
// byte that starts none: "a\xFF" followed by "b" becomes a, U+FFFD, b.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  // The bounds test comes first, so a sequence cut off by the end of the input is rejected instead
  // of read past.
  auto cont = [&](size_t k) { return i + k < in.size() && (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80; };
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14, so
    // 3. A stray continuation byte such as 0x80 fits no case and gives 0.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0;
    for (size_t k = 1; ok && k < len; ++k) ok = cont(k);
    // 0xC0 and 0xC1 could only spell characters below 0x80, which UTF-8 requires in one byte.
    if (ok && len == 2 && c < 0xC2) ok = false;
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Advances by one byte, not by len, so a good character right after a broken lead byte is
      // kept.
      ++i;
    }
  }
  return out;
}

// Edits the page in place, giving each occurrence its own number, and returns them in page order
// already quoted as policy sources, e.g. 'nonce-42'. The placeholder must not be empty, or the
// search would match forever.
std::vector<std::string> replace_nonces(std::string& page, std::string_view placeholder) {
  std::vector<std::string> nonces;
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (size_t pos = page.find(placeholder); pos != std::string::npos; pos = page.find(placeholder, pos)) {
    std::string n = std::to_string(rng());
    page.replace(pos, placeholder.size(), n);
    // Continues after the inserted digits, so they are not searched again.
    pos += n.size();
    nonces.push_back("'nonce-" + n + "'");
  }
  return nonces;
}
}  // namespace

// Binary search over the half-open range [lo, hi). It relies on the keys being in ascending
// string_view order; an unsorted table would miss keys that are present. An empty table gives
// nullopt at once.
std::optional<size_t> AssetTable::find(std::string_view k) const {
  size_t lo = 0, hi = record_count;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    std::string_view m = key(mid);
    if (m == k) return mid;
    if (m < k)
      lo = mid + 1;
    else
      hi = mid;
  }
  return std::nullopt;
}

// Unpacks a whole stream in 4096-byte slices: 10000 bytes of output arrive as 4096, 4096 and 1808.
// Truncated input ends the loop with "needs more input", which counts as failure like corrupt
// data, so partial output is never returned.
std::optional<std::string> brotli_decompress(std::string_view packed) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(packed.data());
  size_t avail_in = packed.size();
  BrotliDecoderResult r;
  do {
    uint8_t buf[4096];
    uint8_t* next_out = buf;
    size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // avail_out is the unused room left in buf, so the difference is what this round wrote. It is
    // appended before the result is looked at, since the last round can carry output too.
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

// Decodes once, left to right: "%41" gives 4 * 16 + 1 = 65, "A", while "%2541" gives "%41" and
// stops there. An incomplete or non-hex escape such as "%4" or "%zz" stays as written, and "+" is
// not turned into a space.
std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int a = hex(s[i + 1]), b = hex(s[i + 2]);
      if (a >= 0 && b >= 0) {
        out += static_cast<char>(a * 16 + b);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  // Escapes can spell arbitrary bytes, so "%FF" reaches the caller as U+FFFD.
  return utf8_lossy(out);
}

// A known extension wins over the content; the bytes are examined only when the extension is
// missing or not in the list.
std::string content_type_for(std::string_view key, std::string_view body) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  };
  size_t slash = key.rfind('/');
  std::string_view base = slash == std::string_view::npos ? key : key.substr(slash + 1);
  // Searched in the last path component only, so the dot in "/v1.2/readme" is not taken for an
  // extension.
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(base.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (auto& [e, t] : kTypes)
      if (ext == e) return std::string(t);
  }
  // Unknown extension: look at the bytes.
  auto starts = [&](std::string_view magic) { return body.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("GIF8")) return "image/gif";
  if (starts("wOF2")) return "font/woff2";
  if (starts("wOFF")) return "font/woff";
  size_t i = body.find_first_not_of(" \t\r\n");
  if (i != std::string_view::npos && body[i] == '<') {
    // 64 bytes are enough for the prefixes tested, and keep the lowercased copy small for a large
    // body.
    std::string head(body.substr(i, 64));
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    if (head.starts_with("<!doctype html") || head.starts_with("<html")) return "text/html; charset=utf-8";
    if (head.starts_with("<svg") || head.starts_with("<?xml")) return "image/svg+xml";
  }
  // A NUL byte is what separates binary from text here; an empty body therefore counts as plain
  // text.
  if (body.find('\0') == std::string_view::npos) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// Splits the policy into directives, adds the sources and joins it again in the original order.
// With script source 'nonce-1', "default-src 'self'; script-src a" becomes "default-src 'self';
// script-src 'self' a 'nonce-1'".
std::string page_policy(std::string_view policy, const std::vector<std::string>& script_sources,
                        const std::vector<std::string>& style_sources) {
  std::vector<std::pair<std::string, std::vector<std::string>>> dirs;
  size_t start = 0;
  while (start <= policy.size()) {
    size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view part = policy.substr(start, end - start);
    std::vector<std::string> words;
    size_t p = 0;
    while (p < part.size()) {
      size_t q = part.find_first_of(" \t", p);
      if (q == std::string_view::npos) q = part.size();
      if (q > p) words.emplace_back(part.substr(p, q - p));
      p = q + 1;
    }
    // Empty parts, from ";;" or a trailing ";", are dropped.
    if (!words.empty()) {
      std::string name = words.front();
      words.erase(words.begin());
      dirs.emplace_back(std::move(name), std::move(words));
    }
    start = end + 1;
  }
  auto extend = [&](const std::string& name, const std::vector<std::string>& sources) {
    // With nothing to add, the directive must not be created: an absent script-src or style-src
    // falls back to default-src, and an empty one would block everything.
    if (sources.empty()) return;
    auto it = std::find_if(dirs.begin(), dirs.end(), [&](auto& d) { return d.first == name; });
    if (it == dirs.end()) {
      dirs.emplace_back(name, std::vector<std::string>{});
      it = dirs.end() - 1;
    }
    // A newly created directive replaces the default-src fallback, so without 'self' the page's
    // own script and style files would stop loading.
    if (std::find(it->second.begin(), it->second.end(), "'self'") == it->second.end())
      it->second.insert(it->second.begin(), "'self'");
    for (auto& s : sources) it->second.push_back(s);
  };
  extend("script-src", script_sources);
  extend("style-src", style_sources);
  std::string out;
  for (auto& [name, words] : dirs) {
    if (!out.empty()) out += "; ";
    out += name;
    for (auto& w : words) out += " " + w;
  }
  return out;
}

// Builds a page that waits for one suitable message from its parent and replaces itself with the
// HTML text inside. The listener is removed before the document is rewritten, so later messages
// are not taken by it. It carries its own policy, not the one passed to serve_asset.
ServedAsset panel_frame() {
  // The message's type is the interface's PANEL_DOCUMENT_MESSAGE (features/services/PluginPanel.tsx).
  static constexpr std::string_view kBody =
      "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><script>"
      "addEventListener('message',function take(e){"
      "var d=e.data;"
      "if(e.source!==parent||!d||d.type!=='kavrin.panel.document'||typeof d.html!=='string')return;"
      "removeEventListener('message',take);"
      "document.open();document.write(d.html);document.close();"
      "});"
      "</script></body></html>";
  ServedAsset out;
  out.key = std::string(kPanelFramePath);
  out.body = std::string(kBody);
  out.content_type = "text/html; charset=utf-8";
  out.csp = std::string(kPanelFramePolicy);
  return out;
}

// For "/docs/" the keys tried are "/docs", "/docs.html", "/docs/index.html" and "/index.html". An
// unknown path thus gets the start page, and nullopt means that the start page is missing too or
// that the record found does not unpack.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path,
                                       std::string_view policy) {
  if (request_path == kPanelFramePath) return panel_frame();
  std::string_view raw = request_path;
  // Removes a single trailing slash, which also turns "/" into the empty path that stands for
  // index.html.
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty())
    path = "index.html";
  else if (path.front() == '/')
    path.erase(0, 1);

  std::optional<size_t> hit = table.find("/" + path);
  if (!hit) {
    log::debug(kTarget, "Asset `" + path + "` not found; fallback to " + path + ".html");
    hit = table.find("/" + path + ".html");
  }
  if (!hit) {
    log::debug(kTarget, "Asset `" + path + "` not found; fallback to " + path + "/index.html");
    hit = table.find("/" + path + "/index.html");
  }
  if (!hit) {
    log::debug(kTarget, "Asset `" + path + "` not found; fallback to index.html");
    hit = table.find("/index.html");
  }
  if (!hit) {
    log::debug(kTarget, "asset not found: " + path);
    return std::nullopt;
  }
  auto body = brotli_decompress(table.packed(*hit));
  if (!body) {
    log::error(kTarget, "asset is damaged: " + std::string(table.key(*hit)));
    return std::nullopt;
  }
  ServedAsset out;
  out.key = std::string(table.key(*hit));
  // Tests the key that was found, not the requested path, so a request that fell back to
  // "/index.html" is still handled as a page.
  if (ends_with(out.key, ".html")) {
    std::string page = utf8_lossy(*body);
    std::vector<std::string> scripts = replace_nonces(page, kScriptNonce);
    std::vector<std::string> styles = replace_nonces(page, kStyleNonce);
    // The table's hashes are added for every HTML page, whichever inline scripts it contains.
    for (size_t i = 0; i < table.hash_count; ++i) scripts.emplace_back(table.script_hashes[i]);
    out.csp = page_policy(policy, scripts, styles);
    out.body = std::move(page);
  } else {
    out.body = std::move(*body);
  }
  // Must follow the branches above, because an unknown extension is judged by the finished body.
  out.content_type = content_type_for(out.key, out.body);
  return out;
}

}  // namespace kavrin::shell
