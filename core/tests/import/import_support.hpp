// Shared by the import tests: environment variables set for one test and put back after it,
// fixtures written in the encodings other clients export, and short readers of the import record.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "import/record.hpp"

namespace kavrin::testing {

// Sets (a value) or unsets (nullopt) variables for the guard's lifetime.
class EnvGuard {
 public:
  explicit EnvGuard(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = ::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// UTF-8 text as regedit writes it: UTF-16LE with its byte-order mark. (The fixtures are ASCII and
// two-byte UTF-8 only.)
inline std::string utf16le_with_bom(const std::string& utf8) {
  std::string out = "\xFF\xFE";
  for (size_t i = 0; i < utf8.size(); ++i) {
    unsigned c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0xC0 && i + 1 < utf8.size()) c = ((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F);
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

// Lines joined with CR LF, as Windows tools write them.
inline std::string crlf(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

inline std::vector<std::string> aliases(const imports::SessionImport& s) {
  std::vector<std::string> out;
  for (const auto& h : s.hosts) out.push_back(h.alias);
  return out;
}

inline const imports::ImportedHost& host_named(const imports::SessionImport& s, const std::string& alias) {
  for (const auto& h : s.hosts)
    if (h.alias == alias) return h;
  throw std::runtime_error("no host " + alias);
}

inline Json forwards_json(const imports::ImportedHost& h) {
  Json out = Json::array();
  for (const auto& f : h.forwards) out.push_back(f.to_json());
  return out;
}

// The CoreError a call throws, as {kind, message}; fails the test when it does not throw one.
template <typename F>
std::pair<std::string, std::string> error_of(F&& f) {
  try {
    f();
  } catch (const CoreError& e) {
    return {std::string(kind_name(e.kind())), e.message()};
  }
  ADD_FAILURE() << "no CoreError";
  return {};
}

}  // namespace kavrin::testing
