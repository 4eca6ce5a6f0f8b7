// The shell history of a session's user, read from the file of whichever shell wrote it.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"

namespace kavrin {

class SshSession;

enum class ShellKind { Bash, Zsh, Fish, Powershell, Unknown };

std::string_view shell_kind_name(ShellKind k);

struct ShellHistory {
  std::string source;
  std::string path;
  std::vector<std::string> commands;
  Json to_json() const;
};

inline constexpr size_t kHistoryScriptLines = 8000;
inline constexpr size_t kLocalHistoryTailBytes = 1048576;
inline constexpr size_t kHistoryMaxCommands = 4000;

ShellKind shell_kind(std::string_view shell);
// `local` adds $HISTFILE at the front (servers never get it).
std::vector<std::pair<ShellKind, std::string>> history_candidates(std::string_view home, std::string_view shell,
                                                                  bool local);
ShellHistory parse_history(ShellKind kind, std::string path, std::string_view text);
std::optional<ShellHistory> parse_script_output(std::string_view output);
ShellHistory empty_history(ShellKind kind);
bool is_bash_timestamp(std::string_view line);
void push_command(std::vector<std::string>& list, std::string_view line);

// The computer's own history (never fails; the empty history when nothing can be read).
ShellHistory read_local_history();
// Reads one local candidate file: at most its last 1 MiB, the cut first line dropped. nullopt when
// it is missing, not a regular file or unreadable.
std::optional<std::string> read_local_history_file(const std::string& path);

// The one script that finds and prints a server's history between marker lines.
std::string history_script(const std::vector<std::pair<ShellKind, std::string>>& candidates);

// A server's history: the script over one exec channel; when it cannot run or prints no kind marker
// (an SFTP-only account, a forced command), the candidates read over the session's SFTP client; the
// empty history when nothing can be read (never fails).
Task<ShellHistory> read_remote_history(std::shared_ptr<SshSession> session);

}  // namespace kavrin
