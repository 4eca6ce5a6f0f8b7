// Shared helpers for the core's tests: a runtime per test binary and temporary folders.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/runtime.hpp"

namespace kavrin::testing {

// The process-wide runtime, installed on first use.
Runtime& runtime();

// Runs a task to completion from the test's thread.
template <typename T>
T run(Task<T> t) {
  return runtime().block_on(std::move(t));
}
inline void run(Task<void> t) { runtime().block_on(std::move(t)); }

// A fresh folder removed at the end of the test (also when it fails).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& s) const { return path_ / s; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& p, const std::string& text);
std::string read_file(const std::filesystem::path& p);

}  // namespace kavrin::testing
