/*
 * Turns the history files of a user's shells into one list of commands, for the local computer or
 * a server. The account's shell sets the order of the candidate files, and the first one that can
 * be read is parsed by the rules of its kind. Locally the files are read from disk; on a server
 * one generated script searches and prints the file behind two marker lines, with reads over SFTP
 * when no marker comes back. Both ways meet in parse_history.
 */
#include "terminal/shell_history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "terminal/local_pty.hpp"
#include "base/log.hpp"
#include "base/posix.hpp"
#include "files/remote_files.hpp"
#include "sftp/session_link.hpp"
#include "ssh/session.hpp"
#include "util/format.hpp"
#include "util/shell_quote.hpp"
#include "util/utf8.hpp"

namespace kavrin {

// history_script sends these words to the server and parse_script_output compares them on the way
// back, so a renamed one has to change there too.
std::string_view shell_kind_name(ShellKind k) {
  switch (k) {
    case ShellKind::Bash: return "bash";
    case ShellKind::Zsh: return "zsh";
    case ShellKind::Fish: return "fish";
    case ShellKind::Powershell: return "powershell";
    case ShellKind::Unknown: return "unknown";
  }
  return "unknown";
}

Json ShellHistory::to_json() const {
  Json j = Json::object();
  j["source"] = source;
  j["path"] = path;
  j["commands"] = commands;
  return j;
}

namespace {

bool valid_utf8(std::string_view s) { return utf8_lossy(s) == s; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The last path component when there is one and it is valid text; otherwise the whole value.
std::string file_name_or_whole(std::string_view path) {
  // "/usr/bin/zsh/" loses its trailing slash and gives "zsh". A lone "/" survives the size check,
  // leaves an empty name and so comes back whole.
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == ".." || !valid_utf8(name)) return std::string(path);
  return std::string(name);
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The views point into `text`, which must outlive them. Empty lines are kept, but a final newline
// adds none after it: "a\n\nb\r\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ": <start>:<elapsed>;<command>" — answers the command part when the line is such a header.
std::optional<std::string_view> zsh_header(std::string_view line) {
  if (line.size() < 2 || line[0] != ':' || line[1] != ' ') return std::nullopt;
  std::string_view rest = line.substr(2);
  // The first semicolon ends the header, so later ones stay in the command: ": 1700000000:0;cd
  // /tmp; ls" gives "cd /tmp; ls".
  size_t semi = rest.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::string_view meta = rest.substr(0, semi);
  size_t colon = meta.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!all_digits(meta.substr(0, colon)) || !all_digits(meta.substr(colon + 1))) return std::nullopt;
  return rest.substr(semi + 1);
}

std::string fish_unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    // Taking the escaped character together with its backslash keeps pairs apart: an escaped
    // backslash followed by n gives a backslash and an n, not a newline. Unknown escapes keep both
    // characters.
    char n = s[++i];
    if (n == '\\')
      out += '\\';
    else if (n == 'n')
      out += '\n';
    else if (n == 't')
      out += '\t';
    else {
      out += '\\';
      out += n;
    }
  }
  return out;
}

bool ends_with_backslash(std::string_view s) { return !s.empty() && s.back() == '\\'; }

}  // namespace

// "sh" has to match the whole name; as a substring it would also claim dash and ksh, which stay
// Unknown.
ShellKind shell_kind(std::string_view shell) {
  std::string name = ascii_lower(file_name_or_whole(shell));
  if (contains(name, "zsh")) return ShellKind::Zsh;
  if (contains(name, "fish")) return ShellKind::Fish;
  if (contains(name, "pwsh") || contains(name, "powershell")) return ShellKind::Powershell;
  if (contains(name, "bash") || name == "sh") return ShellKind::Bash;
  return ShellKind::Unknown;
}

// The account's own shell comes first and the other files follow as fallbacks: for fish the order
// is the two fish files, bash, zsh. Callers stop at the first readable entry, so the order decides
// the result.
std::vector<std::pair<ShellKind, std::string>> history_candidates(std::string_view home, std::string_view shell,
                                                                  bool local) {
  std::string h(home);
  std::string bash = h + "/.bash_history", zsh = h + "/.zsh_history";
  std::string fish1 = h + "/.local/share/fish/fish_history", fish2 = h + "/.config/fish/fish_history";
  std::vector<std::pair<ShellKind, std::string>> list;
  auto add = [&](ShellKind k, const std::string& p) {
    for (const auto& c : list) {
      if (c.second == p) return;
    }
    list.emplace_back(k, p);
  };
  switch (shell_kind(shell)) {
    case ShellKind::Zsh: add(ShellKind::Zsh, zsh); break;
    case ShellKind::Fish:
      add(ShellKind::Fish, fish1);
      add(ShellKind::Fish, fish2);
      break;
    case ShellKind::Bash:
    case ShellKind::Unknown: add(ShellKind::Bash, bash); break;
    case ShellKind::Powershell: break;
  }
  add(ShellKind::Bash, bash);
  add(ShellKind::Zsh, zsh);
  add(ShellKind::Fish, fish1);
  add(ShellKind::Fish, fish2);
  if (local) {
    const char* hf = std::getenv("HISTFILE");
    std::string value = hf ? std::string(trim(hf)) : std::string();
    if (!value.empty()) {
      // Dropping the path first lets it move to the front without appearing twice, its kind now
      // guessed from the file name. A name that tells nothing, such as "history", is read as bash.
      std::erase_if(list, [&](const auto& c) { return c.second == value; });
      std::string name = ascii_lower(file_name_or_whole(value));
      ShellKind k = ShellKind::Bash;
      if (contains(name, "zsh"))
        k = ShellKind::Zsh;
      else if (contains(name, "fish"))
        k = ShellKind::Fish;
      else if (contains(name, "consolehost") || contains(name, "powershell"))
        k = ShellKind::Powershell;
      list.insert(list.begin(), {k, value});
    }
  }
  return list;
}

// The length check keeps a lone "#" out, since all_digits accepts an empty rest. "#1700000000" is
// a timestamp, "# note" a command.
bool is_bash_timestamp(std::string_view line) { return line.size() >= 2 && line[0] == '#' && all_digits(line.substr(1)); }

// Blank lines are skipped and a run of one command is stored once: ls, ls, cd, ls becomes ls, cd,
// ls.
void push_command(std::vector<std::string>& list, std::string_view line) {
  std::string_view t = unicode_trim(line);
  if (t.empty() || (!list.empty() && list.back() == t)) return;
  list.emplace_back(t);
}

ShellHistory parse_history(ShellKind kind, std::string path, std::string_view text) {
  ShellHistory h{std::string(shell_kind_name(kind)), std::move(path), {}};
  auto& out = h.commands;
  auto lines = split_lines(text);
  switch (kind) {
    case ShellKind::Zsh: {
      // Holds a multi-line command while its lines end in a backslash. Each such backslash gives
      // way to a newline, so `echo a\` followed by `b` becomes "echo a", newline, "b".
      std::optional<std::string> pending;
      for (auto line : lines) {
        if (auto cmd = zsh_header(line)) {
          if (pending) {
            push_command(out, *pending);
            pending.reset();
          }
          if (ends_with_backslash(*cmd))
            pending = std::string(cmd->substr(0, cmd->size() - 1));
          else
            push_command(out, *cmd);
        } else if (pending) {
          *pending += '\n';
          if (ends_with_backslash(line)) {
            *pending += line.substr(0, line.size() - 1);
          } else {
            *pending += line;
            push_command(out, *pending);
            pending.reset();
          }
        } else if (!is_bash_timestamp(line)) {
          push_command(out, line);
        }
      }
      // The text may end on a backslash; what was gathered until then still counts as a command.
      if (pending) push_command(out, *pending);
      break;
    }
    case ShellKind::Fish:
      for (auto line : lines) {
        std::string_view t = unicode_trim(line);
        // Other lines of a fish entry, such as its time and paths, carry no command.
        if (t.substr(0, 6) != "- cmd:") continue;
        push_command(out, fish_unescape(unicode_trim(t.substr(6))));
      }
      break;
    default:
      for (auto line : lines) {
        if (!is_bash_timestamp(line)) push_command(out, line);
      }
  }
  // Shells append new commands at the end, so the surplus goes from the front: of 4,500 commands
  // the first 500 are dropped.
  if (out.size() > kHistoryMaxCommands) out.erase(out.begin(), out.end() - kHistoryMaxCommands);
  return h;
}

// Nullopt means the first line was not the kind marker, which sends read_remote_history on to
// SFTP. "none" is a real answer, from a script that ran and found no file, and gives an empty
// history instead.
std::optional<ShellHistory> parse_script_output(std::string_view output) {
  auto lines = split_lines(output);
  if (lines.empty()) return std::nullopt;
  std::string_view first = trim(lines[0]);
  if (first.size() < 7 || first.substr(0, 7) != "@@KIND ") return std::nullopt;
  std::string_view kind_text = first.substr(7);
  ShellKind kind = ShellKind::Unknown;
  if (kind_text == "none") return empty_history(ShellKind::Unknown);
  if (kind_text == "zsh")
    kind = ShellKind::Zsh;
  else if (kind_text == "bash")
    kind = ShellKind::Bash;
  else if (kind_text == "fish")
    kind = ShellKind::Fish;
  else if (kind_text == "powershell")
    kind = ShellKind::Powershell;
  std::string path;
  size_t body = 1;
  if (lines.size() > 1) {
    std::string_view second = trim(lines[1]);
    if (second.size() >= 7 && second.substr(0, 7) == "@@PATH ") path = std::string(trim(second.substr(7)));
    body = 2;
  }
  std::string text;
  for (size_t i = body; i < lines.size(); ++i) {
    if (i > body) text += '\n';
    text += lines[i];
  }
  return parse_history(kind, std::move(path), text);
}

ShellHistory empty_history(ShellKind kind) { return {std::string(shell_kind_name(kind)), "", {}}; }

std::optional<std::string> read_local_history_file(const std::string& path) {
  struct stat st;
  // The type is checked before the open, since opening a FIFO for reading would block until a
  // writer came. stat follows links, so a linked history file passes.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  posix::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  bool cut = static_cast<uint64_t>(st.st_size) > kLocalHistoryTailBytes;
  if (cut && ::lseek(fd.get(), st.st_size - static_cast<off_t>(kLocalHistoryTailBytes), SEEK_SET) < 0)
    return std::nullopt;
  std::string bytes;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // An interrupted read is repeated; other errors discard what was read.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  fd.reset();
  std::string text = utf8_lossy(bytes);
  if (cut) {
    // The cut may fall inside a line or even inside a character. Whatever the lossy conversion
    // replaced there lies before the first newline and goes with the partial line.
    auto nl = text.find('\n');
    if (nl != std::string::npos) text.erase(0, nl + 1);
  }
  return text;
}

ShellHistory read_local_history() {
  std::string home = posix::home_dir().value_or("");
  // The shell our terminals start is the one whose history matters.
  std::string shell = default_shell().program;
  for (const auto& [kind, path] : history_candidates(home, shell, true)) {
    // A readable file wins even when it holds no commands: an empty string is still a value, so
    // the search ends there.
    if (auto text = read_local_history_file(path)) return parse_history(kind, path, *text);
  }
  return empty_history(shell_kind(shell));
}

std::string history_script(const std::vector<std::pair<ShellKind, std::string>>& candidates) {
  std::string s = "set +e\n";
  // The script exits after the first readable file. Paths are shell-quoted and reach printf as
  // arguments, where a percent sign has no special meaning. With bash timestamps a command takes
  // two lines, so 8,000 lines still hold the 4,000 commands that are kept.
  for (const auto& [kind, path] : candidates) {
    std::string q = shell_quote(path);
    s += format("if [ -f {} ] && [ -r {} ]; then printf '@@KIND %s\\n' '{}'; printf '@@PATH %s\\n' {}; tail -n {} {}; "
                "exit 0; fi\n",
                q, q, shell_kind_name(kind), q, kHistoryScriptLines, q);
  }
  s += "printf '%s\\n' '@@KIND none'\n";
  return s;
}

Task<ShellHistory> read_remote_history(std::shared_ptr<SshSession> session) {
  SessionSnapshot snap = co_await session->snapshot();
  std::string home = snap.environment.home_dir;
  if (home.empty()) home = co_await session->home_dir();
  // Refers into `snap`, which lives in the coroutine's frame and so survives the awaits below.
  const std::string& shell = snap.environment.shell;
  auto candidates = history_candidates(home, shell, false);
  std::string script = history_script(candidates);
  std::optional<ShellHistory> found;
  // A failed exec is logged and leaves `found` empty, the same as output without a marker.
  try {
    ExecOutput out = co_await session->exec(std::move(script));
    found = parse_script_output(out.stdout_text);
  } catch (const CoreError& e) {
    log::debug("kavrin_lib::shell_history", format("history script on {} failed: {}", session->id(), e.message()));
  }
  // This includes the empty history for "none": the script has already looked at the candidates.
  if (found) co_return std::move(*found);
  // The whole file of the first candidate SFTP can read (at most 4 MiB; links followed): a missing,
  // special or larger file moves on to the next.
  SessionSftpSource source(session);
  for (const auto& [kind, path] : candidates) {
    std::optional<text::TextContents> contents;
    // Caught inside the loop, so that one unreadable file does not end the search.
    try {
      contents = co_await remote::read_text(source, path);
    } catch (const CoreError& e) {
      log::debug("kavrin_lib::shell_history", format("{} over SFTP on {}: {}", path, session->id(), e.message()));
    }
    if (contents) co_return parse_history(kind, path, contents->text);
  }
  co_return empty_history(shell_kind(shell));
}

}  // namespace kavrin
