// Helpers for the local-disk tests: environment guards and refusal checks.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "../support/test_support.hpp"

namespace kavrin::testing {

// Sets (or unsets) an environment variable for one test and restores it after.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The CoreError a call throws; fails the test when it throws nothing.
inline CoreError error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const CoreError& e) {
    return e;
  }
  ADD_FAILURE() << "expected a CoreError";
  return CoreError::invalid("<no error>");
}

// A helper that records its arguments one a line (NUL-separated, so new lines survive) and exits
// with $FAKE_STATUS.
inline void fake_helper(const std::filesystem::path& dir, const std::string& name) {
  auto p = dir / name;
  write_file(p,
             "#!/bin/sh\n"
             "log=\"$FAKE_LOG\"\n"
             "printf '%s\\0' \"$(basename \"$0\")\" \"$@\" >> \"$log\"\n"
             "printf '\\n' >> \"$log\"\n"
             "[ -n \"$FAKE_SIGNAL\" ] && kill -\"$FAKE_SIGNAL\" $$\n"
             "exit \"${FAKE_STATUS:-0}\"\n");
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

inline std::vector<std::vector<std::string>> calls(const std::filesystem::path& log) {
  std::vector<std::vector<std::string>> out;
  std::string all = read_file(log);
  std::vector<std::string> cur;
  std::string arg;
  for (char c : all) {
    if (c == '\0') {
      cur.push_back(arg);
      arg.clear();
    } else if (c == '\n' && arg.empty()) {
      out.push_back(cur);
      cur.clear();
    } else {
      arg += c;
    }
  }
  return out;
}

// Fake opening helpers ("gio", "gtk-launch") first on PATH, logging to one file.
struct Fakes {
  TempDir bin;
  EnvVar path{"PATH", std::nullopt};
  EnvVar log;
  Fakes() : path("PATH", bin.path().string() + ":/usr/bin:/bin"), log("FAKE_LOG", (bin / "log").string()) {
    for (auto n : {"gio", "gtk-launch"}) fake_helper(bin.path(), n);
  }
};

}  // namespace kavrin::testing
