// Shell history: the parsers of each shell's format, the candidate files and the local reader.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../support/test_support.hpp"
#include "terminal/shell_history.hpp"

using namespace kavrin;
using kavrin::testing::TempDir;
using kavrin::testing::write_file;
using Cmds = std::vector<std::string>;

// Every case is parsed under the same path, which must come back unchanged, with the source named
// after the kind.
TEST(ShellHistory, Parsers) {
  struct Case {
    ShellKind kind;
    std::string text;
    Cmds want;
  };
  // Bash lines of "#" and digits alone are timestamps and vanish: "#1" goes, while "#" and "#12a"
  // stay as commands. Text is trimmed, blank lines are dropped, and a repeat counts only next to
  // its twin, so ls, ls, pwd, ls gives ls, pwd, ls. A zsh header needs the space after its first
  // colon. In fish an unknown escape such as \y and a lone backslash at the end are kept as
  // written.
  const Case cases[] = {
      {ShellKind::Bash, "#1700000000\nls\n#1700000001\ncd /srv\n", {"ls", "cd /srv"}},
      {ShellKind::Bash, "#\n#12a\n#1\n  spaced  \r\n\n", {"#", "#12a", "spaced"}},
      {ShellKind::Bash, "ls\nls\npwd\nls\n", {"ls", "pwd", "ls"}},
      {ShellKind::Zsh, ": 1700000000:0;ls -la\n: 1700000000:;ls\n:1700000000:0;ls\n",
       {"ls -la", "ls", ":1700000000:0;ls"}},
      {ShellKind::Zsh, ": 1700000000:0;for i in 1 2; do\\\necho $i\\\ndone\n: 1700000001:0;pwd\n",
       {"for i in 1 2; do\necho $i\ndone", "pwd"}},
      {ShellKind::Zsh, ": 1:0;a\\\nb\\\n", {"a\nb"}},  // pending at the end is kept
      {ShellKind::Zsh, "plain\n#1700000000\n: x:0;not a header\n", {"plain", ": x:0;not a header"}},
      {ShellKind::Zsh, ": 1:0;one\\\n: 2:0;two\n", {"one", "two"}},  // a header ends a pending command
      {ShellKind::Fish, "- cmd: echo a\\nb\n  when: 1700000000\n- cmd: x\\y \\\\ \\t.\\\n  paths:\n    - /tmp\n",
       {"echo a\nb", "x\\y \\ \t.\\"}},
      {ShellKind::Unknown, "\xff" "abc\n", {"\xef\xbf\xbd" "abc"}},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    if (c.kind == ShellKind::Unknown) text = "\xef\xbf\xbd" "abc\n";  // callers hand over decoded text
    auto h = parse_history(c.kind, "/p", text);
    EXPECT_EQ(h.commands, c.want) << c.text;
    EXPECT_EQ(h.source, shell_kind_name(c.kind));
    EXPECT_EQ(h.path, "/p");
  }
  // The newest 4000 commands are kept: of cmd0 to cmd4999 the first 1000 go, so the list starts at
  // cmd1000. The lines all differ, so merging repeats cannot change the count.
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "cmd" + std::to_string(i) + "\n";
  auto h = parse_history(ShellKind::Bash, "/p", many);
  ASSERT_EQ(h.commands.size(), 4000u);
  EXPECT_EQ(h.commands.front(), "cmd1000");
  EXPECT_EQ(h.commands.back(), "cmd4999");
  EXPECT_EQ(h.to_json().dump(), parse_history(ShellKind::Bash, "/p", many).to_json().dump());
  // Comparing the dumped text also fixes the order of the keys, which comparing JSON values might
  // not.
  EXPECT_EQ(empty_history(ShellKind::Zsh).to_json().dump(), R"({"source":"zsh","path":"","commands":[]})");
}

TEST(ShellHistory, ShellKinds) {
  struct Case {
    const char* shell;
    ShellKind want;
  };
  // Neither letter case, a trailing slash nor a version digit hides the shell's name. sh counts as
  // bash, but dash does not, so an ending in "sh" is not enough.
  for (const Case& c : {Case{"/bin/zsh", ShellKind::Zsh}, Case{"/usr/bin/fish", ShellKind::Fish},
                        Case{"/opt/pwsh", ShellKind::Powershell}, Case{"/bin/BASH", ShellKind::Bash},
                        Case{"/bin/sh", ShellKind::Bash}, Case{"/bin/dash", ShellKind::Unknown},
                        Case{"", ShellKind::Unknown}, Case{"/usr/local/bin/zsh5/", ShellKind::Zsh}}) {
    EXPECT_EQ(shell_kind(c.shell), c.want) << c.shell;
  }
}

TEST(ShellHistory, Candidates) {
  using C = std::vector<std::pair<ShellKind, std::string>>;
  ::unsetenv("HISTFILE");
  // The shell's own file leads and the others follow as fallbacks.
  EXPECT_EQ(history_candidates("/home/d", "/bin/bash", false),
            (C{{ShellKind::Bash, "/home/d/.bash_history"},
               {ShellKind::Zsh, "/home/d/.zsh_history"},
               {ShellKind::Fish, "/home/d/.local/share/fish/fish_history"},
               {ShellKind::Fish, "/home/d/.config/fish/fish_history"}}));
  // The home folder is joined as it stands, so "/" gives a double slash and an empty home gives a
  // path at the root.
  EXPECT_EQ(history_candidates("/", "/bin/zsh", false)[0], (std::pair<ShellKind, std::string>{ShellKind::Zsh, "//.zsh_history"}));
  EXPECT_EQ(history_candidates("/h", "/bin/zsh", false)[1].second, "/h/.bash_history");
  EXPECT_EQ(history_candidates("", "pwsh", false)[0].second, "/.bash_history");
  // Fish has two places, and both come before the other shells' files.
  EXPECT_EQ(history_candidates("/h", "fish", false)[1].second, "/h/.config/fish/fish_history");
  // HISTFILE counts only locally; it moves to the front, unexpanded, with its kind from its name.
  ::setenv("HISTFILE", "  /h/.zsh_history ", 1);
  auto local = history_candidates("/h", "/bin/bash", true);
  // Still four, not five: the zsh file named by HISTFILE was already a candidate and is not listed
  // twice.
  ASSERT_EQ(local.size(), 4u);
  EXPECT_EQ(local[0], (std::pair<ShellKind, std::string>{ShellKind::Zsh, "/h/.zsh_history"}));
  EXPECT_EQ(local[1].second, "/h/.bash_history");
  EXPECT_EQ(history_candidates("/h", "/bin/bash", false).size(), 4u);
  ::setenv("HISTFILE", "~/my_fish_hist", 1);
  EXPECT_EQ(history_candidates("/h", "/bin/bash", true)[0],
            (std::pair<ShellKind, std::string>{ShellKind::Fish, "~/my_fish_hist"}));
  ::setenv("HISTFILE", "/x/ConsoleHost_history.txt", 1);
  EXPECT_EQ(history_candidates("/h", "", true)[0].first, ShellKind::Powershell);
  ::unsetenv("HISTFILE");
}

TEST(ShellHistory, ScriptAndItsOutput) {
  std::string script = history_script(history_candidates("/home/deploy", "/bin/bash", false));
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  // The exit after tail makes the first readable file win. With a timestamp before each command,
  // 8000 lines hold the 4000 commands the parser keeps.
  EXPECT_EQ(script.rfind("set +e\nif [ -f '/home/deploy/.bash_history' ] && [ -r '/home/deploy/.bash_history' ]; then "
                         "printf '@@KIND %s\\n' 'bash'; printf '@@PATH %s\\n' '/home/deploy/.bash_history'; tail -n 8000 "
                         "'/home/deploy/.bash_history'; exit 0; fi\n",
                         0),
            0u)
      << script;
  EXPECT_NE(script.find("printf '%s\\n' '@@KIND none'\n"), std::string::npos);
  // A quote in a path closes the quoted string, adds an escaped quote and opens it again, so the
  // shell sees one word.
  EXPECT_EQ(history_script({{ShellKind::Bash, "/it's"}}).find("'/it'\\''s'") != std::string::npos, true);

  auto none = parse_script_output("@@KIND none\n");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->to_json().dump(), R"({"source":"unknown","path":"","commands":[]})");
  auto zsh = parse_script_output("@@KIND zsh\n@@PATH /h/.zsh_history \n: 1:0;ls\n: 2:0;pwd\n");
  ASSERT_TRUE(zsh);
  EXPECT_EQ(zsh->source, "zsh");
  EXPECT_EQ(zsh->path, "/h/.zsh_history");
  EXPECT_EQ(zsh->commands, (Cmds{"ls", "pwd"}));
  // An unknown kind still yields commands, but the second line is the path's place: without its
  // marker it is dropped, not taken as a command.
  auto odd = parse_script_output("@@KIND tcsh\nnot a path\nls\n");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->source, "unknown");
  EXPECT_EQ(odd->path, "");
  EXPECT_EQ(odd->commands, (Cmds{"ls"}));
  // Without a complete kind marker on the first line there is no result at all, unlike "none",
  // which is a valid empty history.
  EXPECT_FALSE(parse_script_output(""));
  EXPECT_FALSE(parse_script_output("motd\n@@KIND bash\n"));
  EXPECT_FALSE(parse_script_output("@@KIND"));
}

TEST(ShellHistory, LocalFiles) {
  TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("HISTFILE");
  // Nothing to read: the empty history of the shell's kind.
  auto empty = read_local_history();
  EXPECT_EQ(empty.path, "");
  EXPECT_TRUE(empty.commands.empty());

  // A directory where the file should be is skipped; the next candidate is read.
  std::filesystem::create_directories(home / ".bash_history");
  write_file(home / ".zsh_history", ": 1700000000:0;make\n");
  auto zsh = read_local_history();
  EXPECT_EQ(zsh.source, "zsh");
  EXPECT_EQ(zsh.path, (home / ".zsh_history").string());
  EXPECT_EQ(zsh.commands, (Cmds{"make"}));

  // A 3 MB file is read from 1 MiB before its end and loses its cut first line.
  std::string big;
  // Ends one past the last number written, hence the i - 1 below.
  int i = 0;
  while (big.size() < 3'000'000) big += "command-number-" + std::to_string(i++) + "\n";
  write_file(home / "big_history", big);
  ::setenv("HISTFILE", (home / "big_history").c_str(), 1);
  auto tail = read_local_history();
  EXPECT_EQ(tail.source, "bash");
  ASSERT_FALSE(tail.commands.empty());
  EXPECT_EQ(tail.commands.back(), "command-number-" + std::to_string(i - 1));
  // The same cut worked out by hand. The file is 3,000,020 bytes, so the last 1 MiB starts at the
  // newline ending command 93454, and the first whole line is command 93455.
  std::string cut = big.substr(big.size() - kLocalHistoryTailBytes);
  std::string first_whole = cut.substr(cut.find('\n') + 1);
  first_whole = first_whole.substr(0, first_whole.find('\n'));
  EXPECT_EQ(tail.commands.size(), 4000u);
  // The raw text is checked because the parsed list cannot show the cut: the limit of 4000 has
  // already dropped the lines next to it.
  auto text = read_local_history_file((home / "big_history").string());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->substr(0, first_whole.size() + 1), first_whole + "\n");

  // An unexpanded tilde is a relative path that is not there: the ordinary candidates follow.
  ::setenv("HISTFILE", "~/.zsh_history", 1);
  // The .bash_history folder is still there, so zsh's file is again the first that can be read.
  EXPECT_EQ(read_local_history().source, "zsh");
  ::unsetenv("HISTFILE");
  // Ill-formed bytes are replaced, never a failure.
  write_file(home / ".zsh_history", ": 1:0;echo \xff\n");
  // The single byte FF becomes the three bytes of U+FFFD, and the rest of the command survives.
  EXPECT_EQ(read_local_history().commands, (Cmds{"echo \xef\xbf\xbd"}));
}
