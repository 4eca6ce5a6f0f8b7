// The tests' one kavrin-ipc client: starts the tool (or a wrapper that starts it) with an
// environment of the test's choosing, sends {id, cmd, args} lines, reads answers and events with
// deadlines, and stops the process by its pid, also when the test fails.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "test_support.hpp"

namespace kavrin::testing {

struct IpcOptions {
  // The whole environment of the process; HOME (the test's temporary folder) and PATH are added
  // when missing.
  std::vector<std::string> env;
  // What to run, looked up on PATH; empty: the tool itself. A wrapper finds the tool in KAVRIN_IPC
  // and starts it with its own standard input and output.
  std::vector<std::string> argv;
  std::filesystem::path cwd;        // empty: the test's own
  std::filesystem::path errors_to;  // a file for the process's stderr; empty: the test's own
};

class IpcClient {
 public:
  using Clock = std::chrono::steady_clock;

  explicit IpcClient(const TempDir& home, IpcOptions o = {}) { start(home, std::move(o)); }
  IpcClient(const TempDir& home, std::vector<std::string> env) { start(home, IpcOptions{std::move(env), {}, {}, {}}); }
  IpcClient(const IpcClient&) = delete;
  IpcClient& operator=(const IpcClient&) = delete;

  virtual ~IpcClient() {
    try {
      finish(std::chrono::seconds(10));
    } catch (const std::exception& e) {  // a line that is not JSON: the test has failed already or fails here
      ADD_FAILURE() << "kavrin-ipc: " << e.what();
      if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }

  // Closes the input and waits for the process to end, reading what it still writes; after the
  // limit its whole process group is killed. Answers the exit status (128 + signal when a signal
  // ended it), or -1 when it had to be killed.
  int finish(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return status_;
    close_input();
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (ended_)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      else
        pump(std::chrono::milliseconds(20));
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pump(std::chrono::milliseconds(0));
        pid_ = 0;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
    status_ = -1;
    return status_;
  }

  // Sends a call without waiting; answers its id.
  int send(const std::string& cmd, Json args) {
    int id = next_id_++;
    Json msg = Json::object();
    msg["id"] = id;
    msg["cmd"] = cmd;
    msg["args"] = std::move(args);
    send_line(msg.dump());
    return id;
  }

  // Waits for the answer to call `id`: {"id", "ok"} or {"id", "err"}. Throws when it does not come.
  Json answer(int id, const std::string& what, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    if (!wait_until([&] { return answers_.count(id) > 0; }, limit))
      throw std::runtime_error("no answer to " + what + (ended_ ? " (kavrin-ipc ended)" : ""));
    Json a = std::move(answers_[id]);
    answers_.erase(id);
    return a;
  }

  // Sends a call and waits for its answer.
  Json call(const std::string& cmd, Json args, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return answer(send(cmd, std::move(args)), cmd, limit);
  }

  // Writes one raw line. A process that is gone fails the write instead of raising SIGPIPE here.
  void send_line(const std::string& line) {
    if (in_ < 0) throw std::runtime_error("kavrin-ipc's input is closed");
    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    std::string s = line + "\n";
    std::string_view rest = s;
    int error = 0;
    while (!rest.empty()) {
      ssize_t n = ::write(in_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = errno;
        break;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    if (error == EPIPE) {
      timespec none{};
      ::sigtimedwait(&pipe_signal, nullptr, &none);  // the pending SIGPIPE of this write
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (error) throw std::runtime_error("write to kavrin-ipc failed: " + std::string(std::strerror(error)));
  }

  // Waits until `done` holds, reading the tool's lines meanwhile; false at the limit, or at once
  // when the tool has closed its output (nothing more can arrive).
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (!done()) {
      if (ended_ || Clock::now() >= end) return false;
      pump(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Answers that arrived and were not taken by `answer`, by id.
  const std::map<int, Json>& answers() const { return answers_; }
  // Every event line, in arrival order.
  const std::vector<Json>& events() const { return events_; }
  std::vector<Json> events_named(const std::string& name) const {
    std::vector<Json> out;
    for (const auto& e : events_)
      if (e.value("event", "") == name) out.push_back(e);
    return out;
  }
  pid_t pid() const { return pid_; }

 protected:
  // Sees every line (answers and events) in arrival order.
  virtual void observe(const Json&) {}

 private:
  void start(const TempDir& home, IpcOptions o) {
    auto has = [&](const char* name) {
      for (auto& e : o.env)
        if (e.rfind(name, 0) == 0) return true;
      return false;
    };
    if (!has("HOME=")) o.env.push_back("HOME=" + home.path().string());
    if (!has("PATH=")) o.env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    if (o.argv.empty())
      o.argv = {KAVRIN_IPC_BIN};
    else
      o.env.push_back(std::string("KAVRIN_IPC=") + KAVRIN_IPC_BIN);

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (!o.errors_to.empty())
      posix_spawn_file_actions_addopen(&fa, 2, o.errors_to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
    // A group of its own, so a wrapper's children go with it when it has to be killed.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> argv, envp;
    for (auto& a : o.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : o.env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      pid_ = 0;
      throw std::runtime_error("cannot start " + o.argv[0] + ": " + std::strerror(rc));
    }
    in_ = in[1];
    out_ = out[0];
  }

  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  void pump(std::chrono::milliseconds wait) {
    if (ended_) return;
    pollfd p{out_, POLLIN, 0};
    int timeout = static_cast<int>(wait.count());
    while (::poll(&p, 1, timeout) > 0) {
      char buf[65536];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended_ = true;
        return;
      }
      pending_.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending_.find('\n')) != std::string::npos) {
        take(Json::parse(pending_.substr(0, nl)));
        pending_.erase(0, nl + 1);
      }
      timeout = 0;
    }
  }

  void take(Json j) {
    observe(j);
    if (j.contains("event")) {
      events_.push_back(std::move(j));
    } else if (j.contains("id") && j["id"].is_number_integer()) {
      int id = j["id"].get<int>();
      answers_[id] = std::move(j);
    }
  }

  pid_t pid_ = 0;
  int status_ = -1;
  int in_ = -1, out_ = -1;
  bool ended_ = false;  // the tool closed its output
  int next_id_ = 1;
  std::string pending_;
  std::map<int, Json> answers_;
  std::vector<Json> events_;
};

}  // namespace kavrin::testing
