// Handing server files to this computer: opening a remote file with an application (through a copy in
// the cache's "open-with" folder) and staging a remote selection in a fresh "drag-out" folder so it can
// leave the window as local files. Both stay away from large data: 512 MiB per opened file and per
// staged selection.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "sftp/client.hpp"

namespace kavrin::remote {

inline constexpr uint64_t kHandOffLimit = 512ull * 1024 * 1024;

// The open-with copy's name: "{tag}-{name}", the tag being the remote path with every character but
// ASCII letters and digits made "_" (its last 24 when it has 25 or more), the name the path's last
// component ("file" without a usable one). /var/log/nginx/access.log → var_log_nginx_access_log-access.log.
std::string cache_file_name(std::string_view remote_path);
// A staged item's name: the text after the last "/" or "\"; "item" when that is empty, "." or "..";
// "/", "\", ":" and NUL made "_".
std::string staged_item_name(std::string_view remote_path);

// Adds `bytes` to the selection's total (saturating); answers the new total.
uint64_t add_saturating(std::atomic<uint64_t>& total, uint64_t bytes);

// Downloads the remote file into `cache_dir`/open-with (again if it was fetched before; once more on a
// channel of its own when the first download fails) and opens the copy with the application (its
// default one when none or empty is given). Answers the local copy's path.
Task<std::string> open_remote_with(sftp::SftpSource& source, const std::filesystem::path& cache_dir,
                                   const std::string& remote_path, const std::optional<std::string>& application);

// Stages one remote path at `local_path`: a file is downloaded, a directory walked depth first in
// listing order; links met in the walk are skipped. Entry names from the server that are not plain
// names (with "/" or NUL) are refused, so nothing lands outside the staging folder. Answers the bytes
// staged; the selection total above 512 MiB fails the call.
Task<uint64_t> stage_download(sftp::SftpSource& source, const std::string& remote_path, const std::string& local_path,
                              std::atomic<uint64_t>& total, bool follow_link = false);

// A fresh `cache_dir`/drag-out/{uuid} folder holding one staged item per remote path; answers their
// local paths in order. A link selected at the top is staged as what it points to.
Task<std::vector<std::string>> stage_drag(sftp::SftpSource& source, const std::filesystem::path& cache_dir,
                                          const std::vector<std::string>& remote_paths);

}  // namespace kavrin::remote
