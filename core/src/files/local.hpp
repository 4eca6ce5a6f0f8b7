// The local disk: listings, text files, file operations, opening with an application and the Desktop.
// Every function here blocks and throws CoreError; the command bodies run them on the blocking pool.
// Paths are byte strings used as given (no trimming, no ~ expansion); texts shown to the user are
// decoded lossily.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/fs_entry.hpp"
#include "files/text.hpp"

namespace kavrin::local {

// $HOME, else the account record's home; CoreError io "no home directory: unknown path" without one.
std::string home_dir();
// A blank text (Unicode white space only, or empty) is the home folder; anything else stays as given.
std::string resolve_local_path(std::string_view text);

// The canonical folder's entries, not following links, sorted (directories first, then by name).
DirectoryListing list_dir(const std::string& path);

// A regular file of at most 256 KiB, decoded lossily (the result says when bytes were replaced).
// Refuses pipes, devices and kernel pseudo-files, and stops reading at the limit + 1 byte.
text::TextContents read_text(const std::string& path);
// Creates missing parent folders, then replaces the file through a temporary sibling renamed over it,
// keeping its mode, owner and group; writes in place where a rename could not keep those.
void write_text(const std::string& path, const std::string& contents);
// One read of up to 8192 bytes from the start, judged by text::looks_like_text.
bool sniff(const std::string& path);

void create_directory(const std::string& path);
// Refuses with "{to} already exists." when anything (even a dangling link) is at `to`.
void rename_path(const std::string& from, const std::string& to);
void remove_path(const std::string& path, bool recursive);
// A file or a folder tree to the full destination path `to`. Links are never copied and never written
// through: a link at a destination entry is replaced.
void copy_path(const std::string& from, const std::string& to);
// Whether two paths name the same entry: equal component by component, or equal once resolved.
bool same_path(const std::string& a, const std::string& b);

// Opens a file or folder with its default application (`gio open`) or with the given one: a desktop
// file id through `gtk-launch`, a .desktop file path through `gio launch`. Waits for the helper.
void open_with_app(const std::string& path, const std::optional<std::string>& application);

// The XDG desktop folder (`xdg-user-dir DESKTOP`), else $HOME/Desktop.
std::string desktop_dir();
// Copies each path onto the Desktop under its own last name; answers the new paths in order.
std::vector<std::string> place_on_desktop(const std::vector<std::string>& paths);

// The wording of a child's end: "exit status: 1", "signal: 9 (SIGKILL)".
std::string describe_wait_status(int status);

}  // namespace kavrin::local
