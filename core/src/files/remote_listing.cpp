/*
 * Turns SFTP answers into the rows and metadata of a file listing. Both public reads first resolve
 * the path with REALPATH, so what they report is the server's own form of it, then ask for the
 * directory's names or the path's attributes. Names become rows through remote_entry, and the list
 * is sorted once at the end. Nothing is kept between calls.
 */
#include "files/remote_listing.hpp"

#include "util/utf8.hpp"

namespace kavrin {

using sftp::FileAttrs;
using sftp::SftpClient;

EntryKind entry_kind(const FileAttrs& attrs) {
  switch (attrs.type()) {
    case sftp::FileType::Directory: return EntryKind::Directory;
    case sftp::FileType::Symlink: return EntryKind::Symlink;
    default: return EntryKind::File;
  }
}

// An empty directory counts as the root: "" with "a" gives "/a", just as "/" with "a" does.
std::string join_remote_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

FsEntry remote_entry(const std::string& dir, const sftp::NameEntry& n) {
  FsEntry e;
  // Names that are not UTF-8 are shown with replacement characters.
  e.name = utf8_lossy(n.filename);
  e.path = join_remote_path(dir, e.name);
  e.kind = entry_kind(n.attrs);
  // The mask cuts off the file type bits, so 0100644 becomes 0644; a server that sends no
  // permissions gives 0.
  e.permissions = n.attrs.permissions ? (*n.attrs.permissions & 07777) : 0;
  e.permissions_text = permissions_text(e.permissions, e.kind);
  e.size_bytes = n.attrs.size.value_or(0);
  if (n.attrs.mtime) e.modified_at = int64_t(*n.attrs.mtime);
  e.uid = n.attrs.uid;
  e.gid = n.attrs.gid;
  e.is_hidden = is_hidden_name(e.name);
  return e;
}

Task<std::string> remote_realpath(SftpClient& client, std::string_view path) {
  // gcc12-coro: the conditional's result is named before the co_await.
  std::string asked = path.empty() ? std::string(".") : std::string(path);
  co_return co_await client.realpath(std::move(asked));
}

Task<DirectoryListing> list_remote_dir(SftpClient& client, std::string_view path) {
  DirectoryListing out;
  out.path = co_await remote_realpath(client, path);
  auto names = co_await client.read_dir(out.path);
  out.entries.reserve(names.size());
  for (const auto& n : names) {
    // A server may list the directory itself and its parent; neither is a row.
    if (n.filename == "." || n.filename == "..") continue;
    out.entries.push_back(remote_entry(out.path, n));
  }
  sort_entries(out.entries);
  co_return out;
}

Task<FileStat> stat_remote(SftpClient& client, std::string_view path) {
  FileStat s;
  s.path = co_await remote_realpath(client, path);
  FileAttrs a = co_await client.stat(s.path);
  s.kind = entry_kind(a);
  s.size_bytes = a.size.value_or(0);
  if (a.mtime) s.modified_at = int64_t(*a.mtime);
  co_return s;
}

}  // namespace kavrin
