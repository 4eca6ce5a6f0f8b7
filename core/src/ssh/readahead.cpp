#include "ssh/readahead.hpp"

#include <elf.h>
#include <libssh/libssh.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/log.hpp"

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

// The hook for one import of libssh, found by name among its relocations.
struct Import {
  const char* name;
  void* hook;
  void** slot = nullptr;
};

#if defined(__x86_64__)
constexpr uint32_t kJumpSlot = R_X86_64_JUMP_SLOT, kGlobDat = R_X86_64_GLOB_DAT;
#elif defined(__aarch64__)
constexpr uint32_t kJumpSlot = R_AARCH64_JUMP_SLOT, kGlobDat = R_AARCH64_GLOB_DAT;
#else
constexpr uint32_t kJumpSlot = 0xffffffff, kGlobDat = 0xffffffff;
#endif

struct Search {
  Import* imports;
  size_t count;
  uintptr_t relro_begin = 0, relro_end = 0;
  bool found_library = false;
};

// Finds libssh among the loaded objects and the GOT slots of the imports.
int find_slots(dl_phdr_info* info, size_t, void* data) {
  auto& search = *static_cast<Search*>(data);
  if (!info->dlpi_name || !std::strstr(info->dlpi_name, "/libssh.so")) return 0;
  search.found_library = true;
  const uintptr_t base = info->dlpi_addr;
  const ElfW(Dyn)* dyn = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_DYNAMIC) dyn = reinterpret_cast<const ElfW(Dyn)*>(base + ph.p_vaddr);
    if (ph.p_type == PT_GNU_RELRO) search.relro_begin = base + ph.p_vaddr, search.relro_end = base + ph.p_vaddr + ph.p_memsz;
  }
  if (!dyn) return 1;
  // The loader rewrites these entries to addresses on most targets; offsets are taken from the base.
  auto addr = [&](ElfW(Addr) p) { return p < base ? p + base : p; };
  const ElfW(Sym)* symtab = nullptr;
  const char* strtab = nullptr;
  const ElfW(Rela)*jmprel = nullptr, *rela = nullptr;
  size_t jmprel_size = 0, rela_size = 0;
  bool plt_is_rela = true;
  for (auto* d = dyn; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: symtab = reinterpret_cast<const ElfW(Sym)*>(addr(d->d_un.d_ptr)); break;
      case DT_STRTAB: strtab = reinterpret_cast<const char*>(addr(d->d_un.d_ptr)); break;
      case DT_JMPREL: jmprel = reinterpret_cast<const ElfW(Rela)*>(addr(d->d_un.d_ptr)); break;
      case DT_PLTRELSZ: jmprel_size = d->d_un.d_val; break;
      case DT_PLTREL: plt_is_rela = d->d_un.d_val == DT_RELA; break;
      case DT_RELA: rela = reinterpret_cast<const ElfW(Rela)*>(addr(d->d_un.d_ptr)); break;
      case DT_RELASZ: rela_size = d->d_un.d_val; break;
      default: break;
    }
  }
  if (!symtab || !strtab || !plt_is_rela) return 1;
  auto scan = [&](const ElfW(Rela)* table, size_t bytes) {
    if (!table) return;
    for (size_t i = 0; i < bytes / sizeof(ElfW(Rela)); ++i) {
      uint32_t type = ELF64_R_TYPE(table[i].r_info);
      if (type != kJumpSlot && type != kGlobDat) continue;
      const char* name = strtab + symtab[ELF64_R_SYM(table[i].r_info)].st_name;
      for (size_t k = 0; k < search.count; ++k)
        if (std::strcmp(name, search.imports[k].name) == 0)
          search.imports[k].slot = reinterpret_cast<void**>(base + table[i].r_offset);
    }
  };
  scan(jmprel, jmprel_size);
  scan(rela, rela_size);
  return 1;
}

bool write_slot(void** slot, void* value, const Search& search) {
  // A GOT slot is pointer-aligned: it never straddles two pages.
  const uintptr_t page_size = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t at = reinterpret_cast<uintptr_t>(slot);
  void* page = reinterpret_cast<void*>(at & ~(page_size - 1));
  if (::mprotect(page, page_size, PROT_READ | PROT_WRITE) != 0) return false;
  reinterpret_cast<std::atomic<void*>*>(slot)->store(value, std::memory_order_release);
  // Relocated read-only data goes back to read-only; anything else was writable already.
  if (at >= search.relro_begin && at < search.relro_end) ::mprotect(page, page_size, PROT_READ);
  return true;
}

bool install_hooks() {
  if (const char* on = std::getenv("KAVRIN_READAHEAD"); on && std::string_view(on) == "0") {
    log::info(kLog, "libssh's socket reads stay unbuffered: KAVRIN_READAHEAD=0");
    return false;
  }
  // The hook relies on how libssh's socket code calls these four functions; another series may
  // call them differently (or others besides), so it is left alone.
  const char* version = ::ssh_version(0);
  if (!version || !tested_libssh(version)) {
    log::warn(kLog, std::string("libssh's socket reads stay unbuffered: the read-ahead was tested with libssh 0.10, "
                                "this is libssh ") +
                        (version ? version : "of an unknown version"));
    return false;
  }
  Import imports[] = {{"recv", reinterpret_cast<void*>(&hooks::recv)},
                      {"read", reinterpret_cast<void*>(&hooks::read)},
                      {"poll", reinterpret_cast<void*>(&hooks::poll)},
                      {"close", reinterpret_cast<void*>(&hooks::close)}};
  Search search{imports, std::size(imports)};
  ::dl_iterate_phdr(find_slots, &search);
  // All or nothing: a block served to a reader that bypasses it, or one that outlives its
  // descriptor, would hand libssh the wrong bytes.
  for (auto& i : imports)
    if (!i.slot) {
      log::info(kLog, std::string("libssh's socket reads stay unbuffered: ") +
                          (search.found_library ? "its import of " + std::string(i.name) + " was not found"
                                                : "it is not a loaded shared object"));
      return false;
    }
  for (auto& i : imports)
    if (!write_slot(i.slot, i.hook, search)) {
      // Close comes last, so a failure here leaves every hook that was placed harmless: nothing
      // has been adopted yet.
      log::warn(kLog, std::string("libssh's socket reads stay unbuffered: its import of ") + i.name +
                          " could not be redirected");
      return false;
    }
  return true;
}

}  // namespace

bool tested_libssh(std::string_view version) {
  // "major.minor.micro", then the end or the build's flavour after a slash.
  unsigned part[3];
  const char* at = version.data();
  const char* end = version.data() + version.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at == end || *at != '.') return false;
      ++at;
    }
    auto [next, ec] = std::from_chars(at, end, part[i]);
    if (ec != std::errc() || next == at) return false;
    at = next;
  }
  if (at != end && *at != '/') return false;
  return part[0] == 0 && part[1] == 10;
}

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
