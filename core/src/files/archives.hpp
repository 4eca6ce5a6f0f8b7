// Packing and unpacking archives on the server with its own tar, zip and unzip: one command line per
// call, no file content through the application. Every path and name is shell-quoted, and one that
// begins with "-" gets "./" in front so no tool reads it as an option.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/remote_files.hpp"

namespace kavrin::remote {

enum class ArchiveKind { TarGz, Tar, Zip };

// By the name's case-insensitive ending: .tar.gz and .tgz, .tar, .zip.
std::optional<ArchiveKind> archive_kind(std::string_view name);
// The last component of each path ("/" for the root).
std::vector<std::string> selection_basenames(const std::vector<std::string>& paths);
// shell_quote, after "./" for a value that begins with "-".
std::string quote_operand(std::string_view value);

// The command lines (checks done).
std::string archive_create_command(ArchiveKind kind, std::string_view parent, std::string_view archive,
                                   const std::vector<std::string>& names);
std::string archive_extract_command(ArchiveKind kind, std::string_view archive, std::string_view destination);

// Checks the selection and that nothing is at `archive` (a STAT), then packs the sources relative to
// their common parent.
Task<void> create_archive(sftp::SftpSource& source, RemoteShell& shell, const std::vector<std::string>& sources,
                          const std::string& archive);
// Creates the destination with its parents and unpacks into it, overwriting what is there.
Task<void> extract_archive(RemoteShell& shell, const std::string& archive, const std::string& destination);

}  // namespace kavrin::remote
