// Running a local program from an argument vector (never through a shell) and reading its output.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace kavrin::process {

struct Output {
  std::string out;
  std::string err;
  int status = -1;  // exit code, or 128 + signal
};

// Runs argv[0] (looked up on PATH) with standard input on /dev/null and waits for it. nullopt when
// the program could not be started.
std::optional<Output> run_capture(const std::vector<std::string>& argv);

}  // namespace kavrin::process
