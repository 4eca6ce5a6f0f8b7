// The listing records both file panes share (local and remote listings produce the same shape), their
// JSON form, the ls-style permission text and the order of entries.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace kavrin {

enum class EntryKind : uint8_t { Directory, File, Symlink };

// "directory", "file", "symlink".
std::string_view entry_kind_name(EntryKind kind);

struct FsEntry {
  std::string name;
  std::string path;
  EntryKind kind = EntryKind::File;
  uint64_t size_bytes = 0;
  std::optional<int64_t> modified_at;  // whole seconds since the epoch, rounded down
  uint32_t permissions = 0;            // mode & 0o7777
  std::string permissions_text;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  bool is_hidden = false;

  // {name, path, kind, sizeBytes, modifiedAt, permissions, permissionsText, uid, gid, isHidden}
  Json to_json() const;
};

struct DirectoryListing {
  std::string path;  // the canonical path that was listed
  std::vector<FsEntry> entries;

  // {path, entries}
  Json to_json() const;
};

// Metadata of one remote path (the remote side's stat); {path, kind, sizeBytes, modifiedAt}.
struct FileStat {
  std::string path;
  EntryKind kind = EntryKind::File;
  uint64_t size_bytes = 0;
  std::optional<int64_t> modified_at;

  Json to_json() const;
};

// Ten characters: "d", "-" or "l" by kind, then rwx triplets for owner, group and others. The
// set-user-id, set-group-id and sticky bits are not shown.
std::string permissions_text(uint32_t bits, EntryKind kind);

// True when a name begins with ".".
inline bool is_hidden_name(std::string_view name) { return !name.empty() && name.front() == '.'; }

// Fills kind-derived fields of an entry: permissions_text and is_hidden from name, kind and permissions.
void finish_entry(FsEntry& entry);

// Unicode default lower-casing, independent of the process's locale (final sigma included).
std::string unicode_lowercase(std::string_view utf8);

// Directories first; then by lower-cased name compared as UTF-8 bytes.
bool compare_entries(const FsEntry& a, const FsEntry& b);
// A stable sort by compare_entries: names equal after lower-casing keep the directory's order.
void sort_entries(std::vector<FsEntry>& entries);

}  // namespace kavrin
