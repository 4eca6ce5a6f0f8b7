// Read-ahead for the sockets libssh reads.
//
// libssh 0.10 reads its socket 4 KiB at a time and polls it before every read: a download at
// 500 MB/s costs a quarter of a million system calls a second on the reactor thread, which then
// spends most of its time entering the kernel. Here libssh's own imports of recv, read, poll and
// close (its GOT entries; no other library of the process is touched) are pointed at functions
// that, for a socket handed over with adopt(), take up to 256 KiB per system call and serve
// libssh's small reads from that block, and answer a poll at once while bytes of it remain (the
// kernel is still asked when a descriptor of that poll waits to write).
// Descriptors that were not adopted go straight to the C library. Where the hook is not placed
// (KAVRIN_READAHEAD=0 in the environment, a libssh of a series it was not tested with, or one that
// is not a shared object with those imports), adopt() does nothing and libssh reads as it always did.
#pragma once
#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ssh/libssh_imports.hpp"

namespace kavrin::ssh::readahead {

// Whether libssh's socket calls come through here; the hook is placed (or refused, with one line
// in the log saying why) on the first call, which also reads KAVRIN_READAHEAD.
bool installed();

// Whether `version`, libssh's own text as ssh_version(0) gives it ("0.10.6/openssl/zlib"), is of
// the series the hook was tested with.
using imports::tested_libssh;

// From now on only libssh reads `fd`: read ahead on it until it is closed (libssh's close drops
// the block) or released. Call on the thread that drives the session owning `fd`.
void adopt(int fd);
// Drops `fd`'s block with whatever it still holds: only for a socket nobody reads again, before
// it is closed.
void release(int fd);

// Process-wide counts since start: system calls that filled a block, and reads served from one;
// and the descriptors that hold a block now.
struct Stats {
  uint64_t kernel_reads = 0;
  uint64_t served = 0;
  uint64_t adopted = 0;
};
Stats stats();

// The functions libssh's imports point at, callable directly so that tests can drive them.
namespace hooks {
ssize_t recv(int fd, void* buf, size_t len, int flags);
ssize_t read(int fd, void* buf, size_t len);
int poll(struct pollfd* fds, nfds_t n, int timeout);
int close(int fd);
}  // namespace hooks

}  // namespace kavrin::ssh::readahead
