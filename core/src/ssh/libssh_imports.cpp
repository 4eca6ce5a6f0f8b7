/*
 * Replaces function pointers in the global offset table of the libssh loaded in this process.
 * redirect works in two passes over a shared Search: find_slots, called by the loader's object
 * walk, reads libssh's dynamic section and records where the named imports have their slots, then
 * write_slot stores the hooks. Nothing is written until the first pass has found a slot for every
 * name. tested_libssh is a separate check on the version text, which redirect does not make
 * itself.
 */
#include "ssh/libssh_imports.hpp"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kavrin::ssh::imports {

namespace {

#if defined(__x86_64__)
// The two relocation kinds that fill a table slot with a symbol's address: one for calls through
// the procedure linkage table, one for addresses loaded directly.
constexpr uint32_t kJumpSlot = R_X86_64_JUMP_SLOT, kGlobDat = R_X86_64_GLOB_DAT;
#elif defined(__aarch64__)
constexpr uint32_t kJumpSlot = R_AARCH64_JUMP_SLOT, kGlobDat = R_AARCH64_GLOB_DAT;
#else
// Matches no real relocation type, so on other processors the scan finds no slot and redirect
// reports the import as not found.
constexpr uint32_t kJumpSlot = 0xffffffff, kGlobDat = 0xffffffff;
#endif

struct Search {
  Import* imports;
  size_t count;
  std::vector<void**> slots;  // one an import, null until found
  // Stays an empty range when libssh has no such segment, and write_slot then leaves the page
  // writable.
  uintptr_t relro_begin = 0, relro_end = 0;
  bool found_library = false;
};

// Finds libssh among the loaded objects and the GOT slots of the imports.
int find_slots(dl_phdr_info* info, size_t, void* data) {
  auto& search = *static_cast<Search*>(data);
  // The leading slash and the dot matter: "/usr/lib/libssh.so.4" matches, "/usr/lib/libssh2.so.1"
  // does not. Returning 0 moves on to the next object, while 1 ends the walk.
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
  // The tables are read as Rela entries, so another format is given up on; the slots stay null and
  // redirect reports the missing import.
  if (!symtab || !strtab || !plt_is_rela) return 1;
  auto scan = [&](const ElfW(Rela)* table, size_t bytes) {
    if (!table) return;
    for (size_t i = 0; i < bytes / sizeof(ElfW(Rela)); ++i) {
      uint32_t type = ELF64_R_TYPE(table[i].r_info);
      if (type != kJumpSlot && type != kGlobDat) continue;
      // A relocation names its symbol indirectly: r_info holds an index into the symbol table,
      // whose st_name is an offset into the string table.
      const char* name = strtab + symtab[ELF64_R_SYM(table[i].r_info)].st_name;
      for (size_t k = 0; k < search.count; ++k)
        if (std::strcmp(name, search.imports[k].name) == 0)
          search.slots[k] = reinterpret_cast<void**>(base + table[i].r_offset);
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
  // Clearing the low bits gives the start of the page, as mprotect requires: with 4096-byte pages,
  // 0x5ff8 becomes 0x5000.
  void* page = reinterpret_cast<void*>(at & ~(page_size - 1));
  // On failure the slot has not been touched and still holds its old pointer.
  if (::mprotect(page, page_size, PROT_READ | PROT_WRITE) != 0) return false;
  // An atomic store, so a thread calling through the slot meanwhile sees the old pointer or the
  // new one, not a mixture.
  reinterpret_cast<std::atomic<void*>*>(slot)->store(value, std::memory_order_release);
  // Relocated read-only data goes back to read-only; anything else was writable already.
  if (at >= search.relro_begin && at < search.relro_end) ::mprotect(page, page_size, PROT_READ);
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
    // Covers a part without digits and a number too large for unsigned.
    if (ec != std::errc() || next == at) return false;
    at = next;
  }
  // "0.10.6" and "0.10.6/openssl" pass this point, "0.10.6-rc1" does not; "0.10" has already
  // failed above for want of a third part.
  if (at != end && *at != '/') return false;
  return part[0] == 0 && part[1] == 10;
}

std::string redirect(Import* imports, size_t count) {
  Search search{imports, count, std::vector<void**>(count, nullptr)};
  ::dl_iterate_phdr(find_slots, &search);
  // Finishes before the first write, so a missing import leaves libssh's table unchanged. With a
  // count of 0 both loops are skipped and the answer is empty, even if libssh is not loaded.
  for (size_t i = 0; i < count; ++i)
    if (!search.slots[i])
      return search.found_library ? "its import of " + std::string(imports[i].name) + " was not found"
                                  : "it is not a loaded shared object";
  for (size_t i = 0; i < count; ++i)
    if (!write_slot(search.slots[i], imports[i].hook, search))
      return "its import of " + std::string(imports[i].name) + " could not be redirected";
  return {};
}

}  // namespace kavrin::ssh::imports
