// Files on a server: whole text files, sniffing, and the file operations of the file manager. SFTP work
// goes through a SftpSource (the session's shared client); copies, searches and archives run the
// server's own tools through a RemoteShell (the session's exec), every value shell-quoted.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "ssh/session.hpp"
#include "sftp/client.hpp"
#include "files/text.hpp"

namespace kavrin::remote {

// Runs one command line on the server on a new exec channel.
class RemoteShell {
 public:
  virtual ~RemoteShell() = default;
  virtual Task<ExecOutput> run(const std::string& command) = 0;
};

// The session's exec without a job control: these runs cannot be cancelled.
class SessionShell final : public RemoteShell {
 public:
  explicit SessionShell(std::shared_ptr<SshSession> session) : session_(std::move(session)) {}
  Task<ExecOutput> run(const std::string& command) override;

 private:
  std::shared_ptr<SshSession> session_;
};

// How a tool's run failed, or nullopt when it exited 0. A run that ended by a signal or without any
// exit status is a failure too (its 0 would otherwise pass for success). The text is the trimmed
// standard error, else `exit_template` filled with the exit code, else `no_status`.
std::optional<std::string> run_failure(const ExecOutput& out, std::string_view exit_template, std::string_view no_status);

// The directory part of a server path: "/srv/app/logs/" → "/srv/app", "/etc" → "/", "notes.txt" → ".".
std::string remote_parent(std::string_view path);
// The last component: trailing "/" dropped; "/" for the root itself.
std::string remote_basename(std::string_view path);

// Whether a STAT of the path succeeds (links followed); any refusal counts as absence.
Task<bool> remote_exists(sftp::SftpClient& client, const std::string& path);

// A regular file of at most 4 MiB, decoded lossily. Pipes, devices and sockets are refused before they
// are opened (a read of them could block the server's SFTP process), and the read stops one byte past
// the limit, so a file that grew meanwhile is refused, never read without end.
Task<text::TextContents> read_text(sftp::SftpSource& source, const std::string& path);
// Replaces the file's contents. An existing regular file is written to a temporary sibling that takes
// its mode (and owner, where the server allows) and is renamed over it, so a failed save leaves the old
// file whole. Written in place instead: a new file (the server's default mode), a file with several
// hard links, a special file, or where the sibling cannot be made, given the owner or renamed.
Task<void> write_text(sftp::SftpSource& source, const std::string& path, const std::string& contents);
// One read of up to 8192 bytes from the start, judged by text::looks_like_text.
Task<bool> sniff(sftp::SftpSource& source, const std::string& path);

// One MKDIR without attributes (the server chooses the mode).
Task<void> create_directory(sftp::SftpSource& source, const std::string& path);
// Refuses "{to} already exists." when a STAT of `to` succeeds; otherwise a version-3 RENAME.
Task<void> rename_path(sftp::SftpSource& source, const std::string& from, const std::string& to);
// A file or link (never its target) by REMOVE; a directory by RMDIR, with its tree depth-first when
// `recursive`, judged by the listing's attributes (links inside are removed as links).
Task<void> remove_path(sftp::SftpSource& source, const std::string& path, bool recursive);
// STAT (nothing changes when it fails), then SETSTAT with only the permissions mode & 0o7777.
Task<void> set_permissions(sftp::SftpSource& source, const std::string& path, uint32_t mode);
// `cp -af -- from to` on the server.
Task<void> copy_path(RemoteShell& shell, const std::string& from, const std::string& to);

}  // namespace kavrin::remote
