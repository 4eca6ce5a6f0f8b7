// Helpers for the local-disk tests: environment guards and refusal checks.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <optional>
#include <string>

#include "error.hpp"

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

}  // namespace kavrin::testing
