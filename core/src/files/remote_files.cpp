#include "files/remote_files.hpp"

#include <charconv>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "files/remote_listing.hpp"
#include "sftp/copy.hpp"
#include "util/format.hpp"
#include "util/uuid.hpp"
#include "util/shell_quote.hpp"
#include "util/utf8.hpp"

namespace kavrin::remote {

using sftp::FileAttrs;
using sftp::SftpClient;

namespace {

constexpr const char* kLog = "kavrin_lib::files";

std::string shown(std::string_view path) { return utf8_lossy(path); }

// Closes a handle on a path that already failed, without hiding that failure.
Task<void> close_quietly(SftpClient& client, const std::string& handle) {
  try {
    co_await client.close_handle(handle);
  } catch (const CoreError&) {
  }
}

Task<void> remove_quietly(SftpClient& client, const std::string& path) {
  try {
    co_await client.remove(path);
  } catch (const CoreError&) {
  }
}

// Reads, writes, flushes and closes of an open file are I/O failures; the opening is the SFTP one.
CoreError as_io(const CoreError& e) {
  if (e.kind() == ErrorKind::Io) return e;
  return CoreError::io(e.text().empty() ? e.message() : e.text());
}

// All of `contents` from offset 0 with several writes in flight; failures are kind io.
Task<void> write_all(std::shared_ptr<SftpClient> client, const std::string& handle, const std::string& contents) {
  std::optional<CoreError> failure;
  try {
    sftp::FileWriter writer(client, handle, kStreamDepth, [](uint64_t) {});
    const auto* bytes = reinterpret_cast<const std::byte*>(contents.data());
    std::span<const std::byte> all(bytes, contents.size());
    co_await writer.write(0, all);
    co_await writer.finish();
  } catch (const CoreError& e) {
    failure = e;
  }
  if (failure) throw as_io(*failure);
}

Task<void> close_written(SftpClient& client, const std::string& handle) {
  std::optional<CoreError> failure;
  try {
    co_await client.close_handle(handle);
  } catch (const CoreError& e) {
    failure = e;
  }
  if (failure) throw as_io(*failure);
}

// The truncating write the file manager always had: for new files and the cases a rename cannot
// serve. The open is the only step that fails with kind sftp.
Task<void> write_in_place(std::shared_ptr<SftpClient> client, const std::string& path, const std::string& contents) {
  std::string handle = co_await client->open(path, sftp::fx::WRITE_ | sftp::fx::CREAT | sftp::fx::TRUNC);
  std::optional<CoreError> failure;
  try {
    co_await write_all(client, handle, contents);
  } catch (const CoreError& e) {
    failure = e;
  }
  if (failure) {
    co_await close_quietly(*client, handle);
    throw *failure;
  }
  co_await close_written(*client, handle);
}

// A save's sibling: ".<name>.kavrin-save-<8 hex>", hidden beside the file. Its name starts with the
// file's own, so a later save of the file finds what an earlier one left when its connection
// dropped. Long names are cut as copy_sibling cuts them.
std::string save_sibling_prefix(const std::string& name) {
  std::string part = copy_sibling(name);  // ".<name, maybe cut>.kavrin-part"
  return part.substr(0, part.size() - std::string_view("part").size()) + "save-";
}

// What one listing of the file's folder tells a save: the file's link count from the long listing
// ("-rw-r--r--    2 user group ..."; SFTP version 3 attributes carry none; nullopt when the listing
// does not say), and the siblings earlier saves of the file left, with their modification times.
struct FolderLook {
  std::optional<uint64_t> links;
  std::vector<std::pair<std::string, uint32_t>> leftovers;
};

std::optional<uint64_t> links_of(std::string_view l) {
  size_t a = l.find(' ');
  if (a == std::string_view::npos) return std::nullopt;
  while (a < l.size() && l[a] == ' ') ++a;
  uint64_t count = 0;
  auto [p, ec] = std::from_chars(l.data() + a, l.data() + l.size(), count);
  if (ec != std::errc() || p == l.data() + a) return std::nullopt;
  return count;
}

Task<FolderLook> look_at_folder(SftpClient& client, const std::string& dir, const std::string& name) {
  FolderLook out;
  std::vector<sftp::NameEntry> names;
  try {
    names = co_await client.read_dir(dir);
  } catch (const CoreError&) {
    co_return out;
  }
  const std::string prefix = save_sibling_prefix(name);
  for (const auto& n : names) {
    if (n.filename == name) out.links = links_of(n.longname);
    if (n.filename.size() > prefix.size() && n.filename.starts_with(prefix) &&
        n.attrs.type() == sftp::FileType::Regular)
      out.leftovers.emplace_back(n.filename, n.attrs.mtime.value_or(0));
  }
  co_return out;
}

// A save cut off by a dropped connection leaves its sibling; the next save of the file removes the
// ones a minute older than its own (by the server's clock) and leaves younger ones alone: another
// window may be saving the same file.
Task<void> remove_leftovers(SftpClient& client, const std::string& dir, const FolderLook& look,
                            std::optional<uint32_t> now) {
  if (!now) co_return;
  for (const auto& [leftover, mtime] : look.leftovers)
    if (mtime + 60 < *now) co_await remove_quietly(client, join_remote_path(dir, leftover));
}

enum class Replaced { Done, InPlace };

// The temporary-sibling save of an existing regular file at its canonical path `target`. Answers
// InPlace (and leaves nothing behind) when the sibling cannot stand in for the file; throws when the
// write itself failed, leaving the file as it was.
Task<Replaced> replace_through_sibling(std::shared_ptr<SftpClient> client, const std::string& target,
                                       const FileAttrs& existing, const std::string& contents) {
  if (!client->extensions().posix_rename) co_return Replaced::InPlace;  // RENAME refuses an existing target
  std::string dir = remote_parent(target);
  std::string name = remote_basename(target);
  FolderLook look = co_await look_at_folder(*client, dir, name);
  if (look.links && *look.links > 1) co_return Replaced::InPlace;  // a rename would split the hard links

  std::string tmp = join_remote_path(dir, save_sibling_prefix(name) + new_uuid().substr(0, 8));
  FileAttrs private_mode;
  private_mode.permissions = 0600;
  std::string handle;
  try {
    handle = co_await client->open(tmp, sftp::fx::WRITE_ | sftp::fx::CREAT | sftp::fx::EXCL, private_mode);
  } catch (const CoreError& e) {
    log::debug(kLog, "no temporary sibling for a save, writing in place: " + e.message());
    co_return Replaced::InPlace;
  }

  // The sibling takes the file's owner and group (where the server lets us) and its mode.
  bool keeps_file = true;
  std::optional<uint32_t> now;  // the server's time, as its clock gave the sibling
  try {
    FileAttrs mine = co_await client->fstat(handle);
    now = mine.mtime;
    if (existing.uid && existing.gid && (mine.uid != existing.uid || mine.gid != existing.gid)) {
      FileAttrs owner;
      owner.uid = existing.uid;
      owner.gid = existing.gid;
      co_await client->fsetstat(handle, owner);
    }
    FileAttrs mode;
    mode.permissions = *existing.permissions & 07777;
    co_await client->fsetstat(handle, mode);
  } catch (const CoreError&) {
    keeps_file = false;
  }
  if (!keeps_file) {
    co_await close_quietly(*client, handle);
    co_await remove_quietly(*client, tmp);
    co_return Replaced::InPlace;
  }

  std::optional<CoreError> failure;
  try {
    co_await write_all(client, handle, contents);
    if (client->extensions().fsync) co_await client->fsync(handle);
  } catch (const CoreError& e) {
    failure = as_io(e);
  }
  if (failure) {
    co_await close_quietly(*client, handle);
    co_await remove_quietly(*client, tmp);
    throw *failure;
  }
  try {
    co_await close_written(*client, handle);
    co_await client->posix_rename(tmp, target);
  } catch (const CoreError& e) {
    failure = e;
  }
  if (failure) {
    co_await remove_quietly(*client, tmp);
    throw *failure;
  }
  co_await remove_leftovers(*client, dir, look, now);
  co_return Replaced::Done;
}

}  // namespace

Task<ExecOutput> SessionShell::run(const std::string& command) {
  std::string cmd = command;
  co_return co_await session_->exec(std::move(cmd));
}

std::optional<std::string> run_failure(const ExecOutput& out, std::string_view exit_template, std::string_view no_status) {
  if (out.ended_known && out.exit_code == 0) return std::nullopt;
  std::string err(unicode_trim(out.stderr_text));
  if (!err.empty()) return err;
  if (!out.ended_known) return std::string(no_status);
  return format(exit_template, out.exit_code);
}

std::string remote_parent(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string remote_basename(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Task<bool> remote_exists(SftpClient& client, const std::string& path) {
  bool exists = false;
  try {
    co_await client.stat(path);
    exists = true;
  } catch (const CoreError&) {
  }
  co_return exists;
}

// ---- text files ----------------------------------------------------------------------------------

Task<text::TextContents> read_text(sftp::SftpSource& source, const std::string& path) {
  auto client = co_await source.sftp();
  FileAttrs attrs = co_await client->stat(path);
  if (attrs.type() != sftp::FileType::Unknown && !attrs.is_regular())
    throw CoreError::invalid(text::not_regular(shown(path)));
  if (attrs.size && *attrs.size > text::kRemoteReadLimit) throw CoreError::invalid(text::remote_too_large(shown(path)));

  std::string handle = co_await client->open(path, sftp::fx::READ_);
  std::string bytes;
  std::optional<CoreError> failure;
  try {
    // The size was a promise only: read one byte past the limit at most, however the file changed.
    sftp::FileReader reader(client, handle, 0, text::kRemoteReadLimit + 1, kStreamDepth);
    std::vector<std::byte> buf(kCopyBuffer);
    for (;;) {
      size_t n = co_await reader.read(buf);
      if (n == 0) break;
      bytes.append(reinterpret_cast<const char*>(buf.data()), n);
    }
  } catch (const CoreError& e) {
    failure = as_io(e);
  }
  co_await close_quietly(*client, handle);
  if (failure) throw *failure;
  if (bytes.size() > text::kRemoteReadLimit) throw CoreError::invalid(text::remote_too_large(shown(path)));
  co_return text::decode(bytes);
}

Task<void> write_text(sftp::SftpSource& source, const std::string& path, const std::string& contents) {
  auto client = co_await source.sftp();
  // What stands at the path now decides how it is replaced; a link is followed to the file it names.
  std::optional<FileAttrs> existing;
  std::string target;
  try {
    existing = co_await client->stat(path);
    target = co_await client->realpath(path);
  } catch (const CoreError&) {
    existing.reset();  // missing (or a dangling link): the open creates it
  }
  bool regular = existing && existing->is_regular();
  if (regular) {
    Replaced r = co_await replace_through_sibling(client, target, *existing, contents);
    if (r == Replaced::Done) co_return;
  }
  co_await write_in_place(client, path, contents);
}

Task<bool> sniff(sftp::SftpSource& source, const std::string& path) {
  auto client = co_await source.sftp();
  std::string handle = co_await client->open(path, sftp::fx::READ_);
  std::vector<std::byte> sample;
  std::optional<CoreError> failure;
  try {
    sample = co_await client->read(handle, 0, uint32_t(text::kSniffSample));
  } catch (const CoreError& e) {
    failure = as_io(e);
  }
  co_await close_quietly(*client, handle);
  if (failure) throw *failure;
  co_return text::looks_like_text(std::string_view(reinterpret_cast<const char*>(sample.data()), sample.size()));
}

// ---- file operations ----------------------------------------------------------------------------

Task<void> create_directory(sftp::SftpSource& source, const std::string& path) {
  auto client = co_await source.sftp();
  co_await client->mkdir(path);
}

Task<void> rename_path(sftp::SftpSource& source, const std::string& from, const std::string& to) {
  auto client = co_await source.sftp();
  if (co_await remote_exists(*client, to)) throw CoreError::invalid(format("{} already exists.", shown(to)));
  co_await client->rename(from, to);
}

Task<void> remove_path(sftp::SftpSource& source, const std::string& path, bool recursive) {
  auto client = co_await source.sftp();
  std::optional<FileAttrs> attrs;
  try {
    attrs = co_await client->lstat(path);
  } catch (const CoreError&) {
  }
  if (!attrs) attrs = co_await client->stat(path);
  if (!attrs->is_dir()) {
    co_await client->remove(path);
    co_return;
  }
  if (!recursive) {
    co_await client->rmdir(path);
    co_return;
  }
  // Depth first, one request at a time: files as they are met, directories children first.
  std::vector<std::string> pending{path}, visited;
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    visited.push_back(dir);
    auto names = co_await client->read_dir(dir);
    for (const auto& n : names) {
      if (n.filename == "." || n.filename == "..") continue;
      std::string child = join_remote_path(dir, n.filename);
      if (n.attrs.is_dir())
        pending.push_back(std::move(child));
      else
        co_await client->remove(child);
    }
  }
  for (auto it = visited.rbegin(); it != visited.rend(); ++it) co_await client->rmdir(*it);
}

Task<void> set_permissions(sftp::SftpSource& source, const std::string& path, uint32_t mode) {
  auto client = co_await source.sftp();
  co_await client->stat(path);
  FileAttrs a;
  a.permissions = mode & 07777;
  co_await client->setstat(path, a);
}

Task<void> copy_path(RemoteShell& shell, const std::string& from, const std::string& to) {
  std::string command = format("cp -af -- {} {}", shell_quote(from), shell_quote(to));
  ExecOutput out = co_await shell.run(command);
  if (auto failure = run_failure(out, "cp failed with exit code {}.", "cp ended without an exit status."))
    throw CoreError::ssh(*failure);
}

}  // namespace kavrin::remote
