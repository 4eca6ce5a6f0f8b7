// A live kavrin-ipc process for terminal tests: calls with answers, and the terminal events that
// arrive meanwhile, collected per terminal.
#pragma once
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "../support/test_support.hpp"
#include "util/base64.hpp"

namespace kavrin::testing {

// No thread reads in the background: the tool's output is taken in only by pump(), which runs
// inside call(), the waits and finish(). Between those it stays in the pipe, so the getters show
// what the last wait collected.
class IpcClient {
 public:
  using Clock = std::chrono::steady_clock;

  // `env` replaces the environment entirely (HOME is the temporary folder's unless given).
  explicit IpcClient(const TempDir& home, std::vector<std::string> env = {}) {
    bool has_home = false, has_path = false;
    for (auto& e : env) {
      has_home |= e.rfind("HOME=", 0) == 0;
      has_path |= e.rfind("PATH=", 0) == 0;
    }
    if (!has_home) env.push_back("HOME=" + home.path().string());
    if (!has_path) env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    // The duplicated descriptors lose close-on-exec, so the child keeps 0 and 1 while the original
    // pipe ends close at exec. The child must not hold a copy of in[1], or closing in_ would never
    // give it an end of input.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> envp;
    // These pointers lead into the strings of env, which must stay unchanged until the spawn has
    // returned.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = KAVRIN_IPC_BIN;
    char* argv[] = {bin.data(), nullptr};
    if (::posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }

  ~IpcClient() {
    finish(std::chrono::seconds(10));
    if (out_ >= 0) ::close(out_);
  }

  // Closes the input and waits for the tool to shut down; kills it after the limit. Answers its
  // exit status, or -1 when it had to be killed.
  int finish(std::chrono::milliseconds limit) {
    // pid_ is 0 once the process has been reaped, so a second call, such as the destructor's after
    // a test called finish() itself, returns the stored status without waiting again.
    if (pid_ <= 0) return status_;
    if (in_ >= 0) {
      ::close(in_);
      in_ = -1;
    }
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      // Reading goes on during the wait, since a tool blocked on a full output pipe could not
      // reach its exit.
      pump(std::chrono::milliseconds(20));
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // The last lines may have been written between the previous read and the exit; they are
        // still in the pipe and are collected here.
        pump(std::chrono::milliseconds(0));
        pid_ = 0;
        // A death by signal is reported as in a shell: SIGTERM, 15, gives 143.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
    }
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
    pid_ = 0;
    status_ = -1;
    return status_;
  }

  // Sends a call and waits for its answer: {"id", "ok"} or {"id", "err"}.
  Json call(const std::string& cmd, Json args, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    int id = next_id_++;
    Json msg = Json::object();
    msg["id"] = id;
    msg["cmd"] = cmd;
    msg["args"] = std::move(args);
    send_line(msg.dump());
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      // Answers are matched by id, so one that belongs to another request stays in answers_ and
      // does not end this wait.
      if (auto it = answers_.find(id); it != answers_.end()) {
        Json a = it->second;
        answers_.erase(it);
        return a;
      }
      pump(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("no answer to " + cmd);
  }

  // Does not wait for an answer, so several requests can be sent back to back. A pipe may accept
  // only part of a long line, hence the loop. After finish() in_ is -1 and the write throws.
  void send_line(const std::string& line) {
    std::string s = line + "\n";
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::write(in_, s.data() + off, s.size() - off);
      if (n <= 0) throw std::runtime_error("write to kavrin-ipc failed");
      off += static_cast<size_t>(n);
    }
  }

  // Waits until the terminal's output so far holds `text`.
  bool wait_output(const std::string& terminal_id, const std::string& text,
                   std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    // Searches everything received since the terminal opened, so text that came before this call
    // matches too; repeated waits need distinct marks.
    return wait_until([&] { return output_[terminal_id].find(text) != std::string::npos; }, limit);
  }

  // Returns the first closing event, or nullopt at the limit. Later ones for the same terminal are
  // kept for closed_count().
  std::optional<Json> wait_closed(const std::string& terminal_id,
                                  std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    if (!wait_until([&] { return closed_.count(terminal_id) > 0; }, limit)) return std::nullopt;
    return closed_[terminal_id].front();
  }

  // The condition is tested before the clock, so one that already holds succeeds even with a limit
  // of 0, and the result of the last pump is still looked at.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= end) return false;
      pump(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Reads nothing from the pipe. The reference stays valid, but its text grows with later waits.
  const std::string& output(const std::string& terminal_id) { return output_[terminal_id]; }
  size_t closed_count(const std::string& terminal_id) { return closed_[terminal_id].size(); }
  const std::vector<Json>& events() const { return events_; }
  // "answer:<text>" for answers that are a text, "data:<terminal id>" for output, in arrival order.
  const std::vector<std::string>& order() const { return order_; }

  // Conveniences for the common calls.
  std::string open_local_session() { return call("local_session_open", Json::object()).at("ok").at("id"); }
  std::string open_terminal(const std::string& sid, Json options) {
    Json a = call("terminal_open", {{"sessionId", sid}, {"options", std::move(options)}});
    // Turns a refusal into an exception that carries the whole answer; tests that expect a refusal
    // use call() directly.
    if (!a.contains("ok")) throw std::runtime_error("terminal_open failed: " + a.dump());
    return a["ok"];
  }
  Json write(const std::string& sid, const std::string& tid, const std::string& bytes) {
    // Base64 lets control characters and bytes that are not valid UTF-8 travel inside JSON.
    return call("terminal_write", {{"sessionId", sid}, {"terminalId", tid}, {"data", base64_encode(bytes)}});
  }

 private:
  // Waits up to the given time for the first bytes, then takes whatever else is ready without
  // waiting again. Returns early at the end of the stream.
  void pump(std::chrono::milliseconds wait) {
    pollfd p{out_, POLLIN, 0};
    int timeout = static_cast<int>(wait.count());
    while (::poll(&p, 1, timeout) > 0) {
      char buf[65536];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return;
      pending_.append(buf, static_cast<size_t>(n));
      size_t nl;
      // A read can end in the middle of a line. Given one full line and half of the next, the
      // first is handled and the half stays in pending_ until its newline arrives.
      while ((nl = pending_.find('\n')) != std::string::npos) {
        take(Json::parse(pending_.substr(0, nl)));
        pending_.erase(0, nl + 1);
      }
      timeout = 0;
    }
  }

  // Sorts one message into the event records or the answers. ev and p refer into j, so j may be
  // moved only after their last use.
  void take(Json j) {
    if (j.contains("event")) {
      const auto& ev = j["event"].get_ref<const std::string&>();
      const auto& p = j["payload"];
      if (ev == "terminal://data") {
        order_.push_back("data:" + p["terminalId"].get<std::string>());
        auto bytes = base64_decode(p["data"].get<std::string>());
        output_[p["terminalId"]] += bytes.value_or("");
      } else if (ev == "terminal://closed") {
        closed_[p["terminalId"]].push_back(p);
      }
      events_.push_back(std::move(j));
      return;
    }
    if (j.contains("id") && j["id"].is_number_integer()) {
      // terminal_open answers with the terminal's id as plain text, so a test can compare the
      // positions of "answer:<id>" and "data:<id>" in order_.
      if (j.contains("ok") && j["ok"].is_string()) order_.push_back("answer:" + j["ok"].get<std::string>());
      int id = j["id"].get<int>();
      answers_[id] = std::move(j);
    }
  }

  pid_t pid_ = 0;
  int status_ = -1;
  int in_ = -1, out_ = -1;
  int next_id_ = 1;
  std::string pending_;
  std::map<int, Json> answers_;
  std::map<std::string, std::string> output_;
  // A list for each terminal rather than a single event, so that a closing reported twice shows up
  // in the count.
  std::map<std::string, std::vector<Json>> closed_;
  std::vector<Json> events_;
  std::vector<std::string> order_;
};

inline Json term_options(uint32_t cols, uint32_t rows, std::vector<std::string> startup = {}) {
  Json o = Json::object();
  o["cols"] = cols;
  o["rows"] = rows;
  // With no start-up lines the key is left out instead of being sent as an empty list.
  if (!startup.empty()) o["startupCommands"] = startup;
  return o;
}

}  // namespace kavrin::testing
