// Remote listings over SFTP: a directory's rows and a path's metadata, as the file records of fs_entry.hpp.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "files/fs_entry.hpp"
#include "sftp/client.hpp"

namespace kavrin {

// A listing's kind for a path: directories and symlinks as such, everything else (an unknown type too) a file.
EntryKind entry_kind(const sftp::FileAttrs& attrs);
// A listing row from a READDIR name and its attributes.
FsEntry remote_entry(const std::string& dir, const sftp::NameEntry& n);

// The directory immediately followed by the name when it ends with "/", else joined by one "/".
std::string join_remote_path(std::string_view dir, std::string_view name);

// An empty path is the login directory ("."); anything else goes to the server unchanged.
Task<std::string> remote_realpath(sftp::SftpClient& client, std::string_view path);
// REALPATH, then one OPENDIR / READDIR loop / CLOSE; rows from the READDIR attributes only.
Task<DirectoryListing> list_remote_dir(sftp::SftpClient& client, std::string_view path);
Task<FileStat> stat_remote(sftp::SftpClient& client, std::string_view path);

}  // namespace kavrin
