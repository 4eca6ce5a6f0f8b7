// OpenSSH's sftp-server as a child process, standing where a session's SFTP channels stand, so the
// client and the copies run against the real server without SSH.
#pragma once
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../../testenv/sftp_process.hpp"
#include "sftp/copy.hpp"
#include "sftp/client.hpp"
#include "../support/test_support.hpp"
#include "util/process.hpp"

namespace kavrin::testing {

inline const char* kSftpServer = "/usr/lib/openssh/sftp-server";

// Stands between the client and a server and misspells the server's posix-rename extension in its
// version packet (same length, so nothing else moves): the client sees a server without it, as
// older or other servers are, while the server still answers RENAME its own way.
class HidePosixRename final : public sftp::SftpTransport {
 public:
  explicit HidePosixRename(std::unique_ptr<sftp::SftpTransport> inner) : inner_(std::move(inner)) {}
  Task<size_t> read_some(std::span<std::byte> buf) override {
    size_t n = co_await inner_->read_some(buf);
    if (!found_) {
      std::string_view got(reinterpret_cast<const char*>(buf.data()), n);
      size_t at = got.find("posix-rename@openssh.com");
      if (at != std::string_view::npos) {
        buf[at + 5] = std::byte('_');
        found_ = true;
      }
    }
    co_return n;
  }
  Task<void> write_all(std::span<const std::byte> data) override { return inner_->write_all(data); }
  Task<void> close() override { return inner_->close(); }

 private:
  std::unique_ptr<sftp::SftpTransport> inner_;
  bool found_ = false;
};

class ServerSource : public sftp::SftpSource {
 public:
  // `root`: the server's login directory. `wrap`: programs put before the server (e.g. prlimit).
  explicit ServerSource(std::filesystem::path root, std::vector<std::string> wrap = {})
      : root_(std::move(root)), wrap_(std::move(wrap)) {}
  ~ServerSource() override {
    // Every server this source started ends with the test, also when it failed.
    for (int pid : pids()) ::kill(pid, SIGKILL);
  }

  Task<std::shared_ptr<sftp::SftpClient>> sftp() override { return slot_.get(Opener{this}); }

  Task<std::shared_ptr<sftp::SftpClient>> open_sftp() override { return open_own(this); }

  // How many range-worker channels the "server" grants before it refuses (MaxSessions); -1 = any.
  std::atomic<int> own_channels_left{-1};
  std::atomic<int> opened{0};
  // While set, the "server" exits before its version packet (a broken SFTP subsystem).
  std::atomic<bool> broken{false};
  std::atomic<int> refused{0};
  // While set, servers started afterwards look as if they had no posix-rename.
  std::atomic<bool> hide_posix_rename{false};

  sftp::SftpSlot& slot() { return slot_; }

  // Process ids of every server started so far.
  std::vector<int> pids() const {
    std::vector<int> out;
    for (int i = 0; i < opened.load(); ++i) {
      std::ifstream f(pid_file(i));
      int pid = 0;
      if (f >> pid) out.push_back(pid);
    }
    return out;
  }

 private:
  struct Opener {
    ServerSource* self;
    Task<std::shared_ptr<sftp::SftpClient>> operator()() const { return self->start_one(); }
  };

  std::string pid_file(int i) const { return (root_.parent_path() / (".srv-" + std::to_string(::getpid()) + "-" + std::to_string(i))).string(); }

  Task<std::shared_ptr<sftp::SftpClient>> start_one() {
    int i = opened.fetch_add(1);
    if (broken.load()) {
      std::vector<std::string> fails = {"false"};
      co_return co_await sftp::SftpClient::start(sftp::spawn_process_transport(fails));
    }
    std::vector<std::string> argv = {"sh", "-c", "echo $$ > \"$0\"; exec \"$@\"", pid_file(i)};
    for (auto& w : wrap_) argv.push_back(w);
    argv.push_back(kSftpServer);
    argv.push_back("-d");
    argv.push_back(root_.string());
    std::unique_ptr<sftp::SftpTransport> t = sftp::spawn_process_transport(argv);
    if (hide_posix_rename.load()) t = std::make_unique<HidePosixRename>(std::move(t));
    co_return co_await sftp::SftpClient::start(std::move(t));
  }

  static Task<std::shared_ptr<sftp::SftpClient>> open_own(ServerSource* self) {
    int left = self->own_channels_left.load();
    if (left == 0) {
      self->refused.fetch_add(1);
      throw CoreError::ssh("Failed to open channel: administratively prohibited");
    }
    if (left > 0) self->own_channels_left.fetch_sub(1);
    co_return co_await self->start_one();
  }

  std::filesystem::path root_;
  std::vector<std::string> wrap_;
  sftp::SftpSlot slot_;
};

// The file's SHA-256 as sha256sum prints it; "?" when it cannot be read.
inline std::string sha256(const std::filesystem::path& p) {
  auto out = process::run_capture({"sha256sum", p.string()});
  if (!out || out->status != 0) return "?";
  return out->out.substr(0, 64);
}

// Deterministic bytes of any length.
inline std::string pattern(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 12345;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = char(x);
  }
  return s;
}

}  // namespace kavrin::testing
