// shell_quote against a real /bin/sh: each value comes back from the shell byte for byte, as one word.
#include <gtest/gtest.h>

#include <string>

#include "util/process.hpp"
#include "util/shell_quote.hpp"

using namespace kavrin;

namespace {

// What the shell makes of a script: its standard output.
std::string sh(const std::string& script) {
  auto out = process::run_capture({"/bin/sh", "-c", script});
  EXPECT_TRUE(out) << "could not start /bin/sh";
  if (!out) return {};
  EXPECT_EQ(out->status, 0) << script << "\n" << out->err;
  return out->out;
}

}  // namespace

TEST(ShellQuote, RoundTripsThroughARealShell) {
  const std::string cases[] = {
      "",
      "plain",
      "'",
      "''",
      "it's",
      "a\nb",
      "\n",
      "$(echo ran)",
      "${HOME}",
      "$HOME",
      "`id`",
      "back\\slash\\",
      "\\'",
      "-n",
      "--help",
      "*",
      "/*",
      "?[a]",
      "two  words\tand tab",
      "; exit 3",
      "a|b&c>d<e",
      "\"double\"",
      "~",
      "#comment",
      "\xff\xfe\x80 not UTF-8 \xc3",
  };
  for (const auto& v : cases) {
    // %s then a marker: a word split or a lost empty word would show in the count of markers.
    EXPECT_EQ(sh("printf '%s|' " + shell_quote(v)), v + "|") << v;
    EXPECT_EQ(sh("set -- " + shell_quote(v) + "; printf %s \"$#\""), "1") << v;
  }
  // Quoted words side by side stay separate words.
  EXPECT_EQ(sh("printf '[%s]' " + shell_quote("a b") + " " + shell_quote("'") + " " + shell_quote("")), "[a b]['][]");
}
