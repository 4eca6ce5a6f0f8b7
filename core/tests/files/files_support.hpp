// Helpers for the server file tests: awkward names, failures of tasks, and a live session of a test
// user on a loopback sshd for the operations that run the server's own tools.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "local_support.hpp"
#include "../ssh/ssh_support.hpp"
#include "base/error.hpp"
#include "files/remote_files.hpp"
#include "commands/state.hpp"

namespace kavrin::testing {

// Spaces, quotes, a line feed, a leading "-" and shell syntax.
inline std::vector<std::string> awkward_names() {
  return {"with space", "it's \"quoted\"", "line\nbreak", "-rf leading", "$(touch pwned) `x` ; |&"};
}

// The CoreError a task fails with; fails the test when it succeeds.
template <typename T>
CoreError error_of_task(Task<T> task) {
  try {
    run(std::move(task));
  } catch (const CoreError& e) {
    return e;
  }
  ADD_FAILURE() << "expected a CoreError";
  return CoreError::invalid("<no error>");
}

// A folder the test users may write in, removed with the test.
class SharedDir {
 public:
  SharedDir() { ::chmod(dir_.path().c_str(), 0777); }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& s) const { return dir_ / s; }

 private:
  TempDir dir_;
};

// A connected session of the dash user (login shell /bin/sh) on a loopback sshd of its own.
struct LiveSession {
  testenv::Sshd sshd;
  Core core;
  std::shared_ptr<SshSession> session;
  std::string id;

  explicit LiveSession(const char* user = testenv::kDashUser, const char* password = testenv::kDashPassword) {
    core.trust(sshd);
    Json snap = core.ok("ssh_connect", {{"request", request_for(sshd, user, password_creds(password))}});
    id = snap.value("id", "");
    session = run(lookup_session(*core.state, id));
  }
};

}  // namespace kavrin::testing
