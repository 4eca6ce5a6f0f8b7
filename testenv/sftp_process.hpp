// Tests and benchmarks speak SFTP to a local sftp-server child over its standard input and output,
// without an SSH connection in between.
#pragma once
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "sftp/client.hpp"

extern char** environ;

namespace kavrin::sftp {

// The child gets one end of a socket pair as its standard input and output: our writes then never
// raise SIGPIPE when the child is gone (socket sends carry MSG_NOSIGNAL), they fail instead.
class ProcessTransport final : public SftpTransport {
 public:
  ProcessTransport(pid_t pid, int fd) : pid_(pid), sock_(Runtime::get().executor(), asio::local::stream_protocol(), fd) {}
  ~ProcessTransport() override { reap(true); }

  Task<size_t> read_some(std::span<std::byte> buf) override {
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                  asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof || ec == asio::error::connection_reset) co_return 0;
    if (ec) throw CoreError::from_io(ec);
    co_return n;
  }

  Task<void> write_all(std::span<const std::byte> data) override {
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(data.data(), data.size()),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) throw CoreError::from_io(ec);
  }

  Task<void> close() override {
    // The child's end closes with it, which ends our read; our socket is closed in the destructor,
    // when no operation is in flight any more.
    {
      std::lock_guard lk(mu_);
      if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    co_await Runtime::get().run_blocking(ReapOp{this});
  }

 private:
  struct ReapOp {
    ProcessTransport* self;
    void operator()() const { self->reap(false); }
  };
  void reap(bool force) {
    std::lock_guard lk(mu_);
    if (pid_ <= 0) return;
    if (force) ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  std::mutex mu_;
  pid_t pid_;
  asio::local::stream_protocol::socket sock_;
};
inline std::unique_ptr<SftpTransport> spawn_process_transport(const std::vector<std::string>& argv) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    throw CoreError::from_io(std::error_code(errno, std::system_category()));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    throw CoreError::from_io(std::error_code(rc, std::system_category()));
  }
  return std::make_unique<ProcessTransport>(pid, sv[0]);
}

}  // namespace kavrin::sftp
