// Running a local program from an argument vector (never through a shell) and reading its output.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kavrin::process {

struct Output {
  std::string out;
  std::string err;
  int status = -1;         // exit code, or 128 + signal
  bool timed_out = false;  // the time limit ran out and the program was killed
};

struct RunOptions {
  // Kill the program (its whole session when `new_session`) once this much time has passed.
  std::optional<std::chrono::milliseconds> time_limit;
  // Start it in a session of its own: no controlling terminal, so a program that would ask for a
  // password on /dev/tty fails instead of waiting for an answer nobody can give.
  bool new_session = false;
};

// Runs argv[0] (looked up on PATH) with standard input on /dev/null and waits for it. nullopt when
// the program could not be started.
std::optional<Output> run_capture(const std::vector<std::string>& argv, const RunOptions& options = {});

// A child that its starter can stop: argv[0] looked up on PATH, its input and outputs on /dev/null,
// in a process group of its own. -1 when it could not be started (errno says why).
int spawn_quiet(const std::vector<std::string>& argv);
// The child's exit code (128 + signal) once it has ended and been reaped; nullopt while it runs.
std::optional<int> try_wait(int pid);
// Kills the child's process group and reaps the child.
void kill_and_reap(int pid);

}  // namespace kavrin::process
