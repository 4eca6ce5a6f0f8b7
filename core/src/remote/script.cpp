/*
 * Builds a step's shell text from quoted assignments and fixed body pieces, and splits the output
 * it prints into named sections. Assignments and body gather in separate buffers, so text() puts
 * each variable ahead of the body whatever the call order. The nonce's marker links both halves:
 * the script prints it, parse_sections looks for it.
 */
#include "remote/script.hpp"

#include <cstdlib>
#include <random>

#include "util/shell_quote.hpp"

namespace kavrin::remote {

namespace {
bool valid_name(std::string_view n) {
  if (n.empty() || (n[0] >= '0' && n[0] <= '9')) return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}
constexpr char kHex[] = "0123456789abcdef";
}  // namespace

std::string new_nonce() {
  std::random_device rd;
  std::string s;
  for (int i = 0; i < 4; ++i) {
    // Each draw gives four digits from its low 16 bits, lowest first: 0x12ab adds "ba21".
    uint32_t v = rd();
    for (int j = 0; j < 4; ++j, v >>= 4) s += kHex[v & 15];
  }
  return s;
}

Script::Script() : Script(new_nonce()) {}

Script::Script(std::string nonce) : nonce_(std::move(nonce)) {
  head_ = "KV_MARK=" + shell_quote(marker()) + "\n";
  // Reserves the name, so a later bind of it aborts.
  names_.insert("KV_MARK");
}

Script& Script::bind(std::string_view name, std::string_view value) {
  if (!valid_name(name) || !names_.emplace(name).second) std::abort();
  head_ += std::string(name) + "=" + shell_quote(value) + "\n";
  return *this;
}

Script& Script::bind(std::string_view name, uint64_t value) { return bind(name, std::to_string(value)); }

Script& Script::body(std::string_view text) {
  body_ += text;
  // Keeps the next piece off this one's last line: "a" then "b" gives "a\nb\n".
  if (!body_.empty() && body_.back() != '\n') body_ += '\n';
  return *this;
}

std::string Script::marker() const { return "kavrin-" + nonce_; }

std::string Script::text() const { return head_ + body_; }

std::map<std::string, std::string, std::less<>> parse_sections(std::string_view output, std::string_view marker) {
  std::map<std::string, std::string, std::less<>> out;
  std::string* current = nullptr;
  bool skip = false;  // inside a repeated section
  size_t at = 0;
  while (at < output.size()) {
    size_t nl = output.find('\n', at);
    size_t end = nl == std::string_view::npos ? output.size() : nl + 1;
    std::string_view line = output.substr(at, end - at);
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    // With marker "m", the line "m disk" opens section "disk"; "m" alone or "mx disk" stays
    // content.
    if (bare.size() > marker.size() && bare.starts_with(marker) && bare[marker.size()] == ' ') {
      auto [it, fresh] = out.try_emplace(std::string(bare.substr(marker.size() + 1)));
      current = &it->second;
      // A repeated name drops its lines until the next marker line.
      skip = !fresh;
    } else if (current && !skip) {
      *current += line;
    }
    at = end;
  }
  return out;
}

// Two digits per byte, high half first: "a/" becomes "612f", free of spaces and line breaks.
std::string section_key(std::string_view id) {
  std::string s;
  s.reserve(id.size() * 2);
  for (unsigned char c : id) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

}  // namespace kavrin::remote
