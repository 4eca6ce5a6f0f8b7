#include "ssh/readahead.hpp"

#include <libssh/libssh.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/log.hpp"
#include "ssh/libssh_imports.hpp"

namespace kavrin::ssh::readahead {

namespace {

constexpr const char* kLog = "kavrin_lib::ssh";
// On the idle development machine the reactor thread's CPU for a 512 MiB aes256-gcm download fell
// from about 1.1 s to 0.5-0.65 s with libssh's 4 KiB reads served from blocks of this size
// (bench/sftp_session_bench.cpp: SFTP_BENCH_VERBOSE=1 shows each thread's CPU seconds, and
// KAVRIN_READAHEAD=0 gives the figure without the hook).
constexpr size_t kBlock = 256 * 1024;
constexpr int kMaxFd = 1 << 16;  // higher descriptors are read as they come

struct Block {
  size_t off = 0, len = 0;
  std::unique_ptr<std::byte[]> data{new std::byte[kBlock]};
  bool holds() const { return off < len; }
};

// One slot per descriptor number; a slot is only used by the thread driving its session, the
// atomics keep a close on another thread from seeing half a block.
std::atomic<Block*> g_blocks[kMaxFd];
std::atomic<int> g_adopted{0};
std::atomic<uint64_t> g_kernel_reads{0}, g_served{0};
bool g_installed = false;

Block* block_of(int fd) { return fd >= 0 && fd < kMaxFd ? g_blocks[fd].load(std::memory_order_acquire) : nullptr; }

ssize_t serve(Block& b, void* buf, size_t len, bool peek) {
  size_t n = std::min(len, b.len - b.off);
  std::memcpy(buf, b.data.get() + b.off, n);
  if (!peek) b.off += n;
  g_served.fetch_add(1, std::memory_order_relaxed);
  return static_cast<ssize_t>(n);
}

// A read of an adopted descriptor whose block is empty: one system call, `kernel(into, size)`,
// fills the block, and the caller's share is served from it.
template <typename Kernel>
ssize_t refill(Block& b, void* buf, size_t len, Kernel kernel) {
  ssize_t r = kernel(b.data.get(), kBlock);
  g_kernel_reads.fetch_add(1, std::memory_order_relaxed);
  if (r <= 0) return r;
  b.off = 0, b.len = static_cast<size_t>(r);
  return serve(b, buf, len, false);
}

bool install_hooks() {
  if (const char* on = std::getenv("KAVRIN_READAHEAD"); on && std::string_view(on) == "0") {
    log::info(kLog, "libssh's socket reads stay unbuffered: KAVRIN_READAHEAD=0");
    return false;
  }
  // The hook relies on how libssh's socket code calls these four functions; another series may
  // call them differently (or others besides), so it is left alone.
  const char* version = ::ssh_version(0);
  if (!version || !imports::tested_libssh(version)) {
    log::warn(kLog, std::string("libssh's socket reads stay unbuffered: the read-ahead was tested with libssh 0.10, "
                                "this is libssh ") +
                        (version ? version : "of an unknown version"));
    return false;
  }
  imports::Import hooked[] = {{"recv", reinterpret_cast<void*>(&hooks::recv)},
                              {"read", reinterpret_cast<void*>(&hooks::read)},
                              {"poll", reinterpret_cast<void*>(&hooks::poll)},
                              {"close", reinterpret_cast<void*>(&hooks::close)}};
  // Close comes last, so a failure part way leaves every hook that was placed harmless: nothing
  // has been adopted yet.
  if (auto why = imports::redirect(hooked, std::size(hooked)); !why.empty()) {
    log::info(kLog, "libssh's socket reads stay unbuffered: " + why);
    return false;
  }
  return true;
}

}  // namespace

bool installed() {
  static std::once_flag once;
  std::call_once(once, [] { g_installed = install_hooks(); });
  return g_installed;
}

void adopt(int fd) {
  if (fd < 0 || fd >= kMaxFd || !installed()) return;
  Block* old = g_blocks[fd].exchange(new Block, std::memory_order_acq_rel);
  if (old)
    delete old;
  else
    g_adopted.fetch_add(1, std::memory_order_relaxed);
}

void release(int fd) {
  if (fd < 0 || fd >= kMaxFd) return;
  if (Block* b = g_blocks[fd].exchange(nullptr, std::memory_order_acq_rel)) {
    g_adopted.fetch_sub(1, std::memory_order_relaxed);
    delete b;
  }
}

Stats stats() {
  return {g_kernel_reads.load(std::memory_order_relaxed), g_served.load(std::memory_order_relaxed),
          static_cast<uint64_t>(g_adopted.load(std::memory_order_relaxed))};
}

namespace hooks {

ssize_t recv(int fd, void* buf, size_t len, int flags) {
  Block* b = block_of(fd);
  if (!b || len == 0) return ::recv(fd, buf, len, flags);
  if (b->holds()) return serve(*b, buf, len, flags & MSG_PEEK);
  // Flags that change what a read means (out-of-band data, waiting for all) go to the kernel as
  // asked; so does a read as large as a block.
  if ((flags & ~(MSG_DONTWAIT | MSG_NOSIGNAL)) != 0 || len >= kBlock) return ::recv(fd, buf, len, flags);
  return refill(*b, buf, len, [&](void* into, size_t size) { return ::recv(fd, into, size, flags); });
}

ssize_t read(int fd, void* buf, size_t len) {
  Block* b = block_of(fd);
  if (!b || len == 0) return ::read(fd, buf, len);
  if (b->holds()) return serve(*b, buf, len, false);
  if (len >= kBlock) return ::read(fd, buf, len);
  return refill(*b, buf, len, [&](void* into, size_t size) { return ::read(fd, into, size); });
}

int poll(struct pollfd* fds, nfds_t n, int timeout) {
  if (g_adopted.load(std::memory_order_relaxed) == 0) return ::poll(fds, n, timeout);
  auto buffered = [](const pollfd& p) {
    Block* b = (p.events & POLLIN) ? block_of(p.fd) : nullptr;
    return b && b->holds();
  };
  bool any_buffered = false, wants_out = false;
  for (nfds_t i = 0; i < n; ++i) {
    any_buffered = any_buffered || buffered(fds[i]);
    wants_out = wants_out || (fds[i].events & POLLOUT);
  }
  if (!any_buffered) return ::poll(fds, n, timeout);
  // Bytes wait in a block: readable now. Without a writer waiting, that is the whole answer and
  // the kernel is not asked; the others are polled again once the block is drained, at most a
  // block's worth of reads later. A writer is not kept waiting that long: libssh's connectors
  // (the hops of a jump chain) move one chunk per write-readiness, and starved of it they leave
  // data in their channel while the peer waits for window.
  if (wants_out) {
    if (int rc = ::poll(fds, n, 0); rc < 0) return rc;
  } else {
    for (nfds_t i = 0; i < n; ++i) fds[i].revents = 0;
  }
  int ready = 0;
  for (nfds_t i = 0; i < n; ++i) {
    if (buffered(fds[i])) fds[i].revents |= POLLIN;
    ready += fds[i].revents != 0;
  }
  return ready;
}

int close(int fd) {
  release(fd);
  return ::close(fd);
}

}  // namespace hooks

}  // namespace kavrin::ssh::readahead
