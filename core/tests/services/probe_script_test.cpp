// The batched probe script and the reading of its output: the script's text, the parser's table of
// outputs (missing blocks, forged markers, ids that differ only in quotes and line breaks, odd exits,
// extra lines) and the match by id.
#include <gtest/gtest.h>

#include "recipe_support.hpp"
#include "remote/script.hpp"
#include "services/probe.hpp"

using namespace kavrin;
using namespace kavrin::recipes;
using namespace kavrin::testing;

namespace {

// The blanks and the line feed around the detect command are there to be trimmed; the expected
// script below holds the bare command. Passing std::nullopt makes a recipe without a health check,
// which can only read as installed or missing.
ServiceRecipe recipe(std::string id, std::optional<std::string> health = std::string("systemctl is-active x")) {
  ServiceRecipe r;
  r.id = std::move(id);
  r.name = r.id;
  r.detect = "  command -v x\n";
  r.health = std::move(health);
  return r;
}

// Builds an expected result. Without further arguments the detect text is empty and there is no
// health text, as for a block that printed nothing.
ServiceProbe probe(std::string id, ServiceState s, std::string detect = "", std::optional<std::string> health = {}) {
  return ServiceProbe{std::move(id), s, std::move(detect), std::move(health)};
}

// Fixed so that the script and the outputs can be compared as exact text; the marker made from it
// is kavrin-0123456789abcdef.
constexpr const char* kNonce = "0123456789abcdef";

// Output written with short marker lines ("@@BEGIN id", "@@DETECT_EXIT 0", …) as the batched script
// prints them for kNonce: the marker, the word, and for BEGIN and END the id's section key. "@@@"
// stays a literal "@@" (what a recipe's script itself prints).
std::string marked(std::string_view text) {
  // Each line is taken apart into leading blanks, body and a trailing CR; only the body is
  // translated and the other two are put back, so the parser meets them just as a host would send
  // them.
  const std::string m = probe_marker(kNonce);
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // The last line may lack a line feed. It then runs to the end of the text, and none is added
    // to it, which the case of the cut output relies on.
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(at, end - at);
    std::string lead;
    while (!line.empty() && line[0] == ' ') lead += ' ', line.remove_prefix(1);
    std::string_view cr = line.ends_with('\r') ? "\r" : "";
    if (!cr.empty()) line.remove_suffix(1);
    // Tested first, because these lines also begin with "@@". Dropping one character turns "@@@END
    // a" into the literal "@@END a".
    if (line.starts_with("@@@")) {
      out += lead + std::string(line.substr(1));
    } else if (line.starts_with("@@BEGIN ") || line.starts_with("@@END ")) {
      auto sp = line.find(' ');
      // For "@@BEGIN a" the word is BEGIN and the id is a, whose key is 61. A bare "@@BEGIN" has
      // no blank after the word, so it goes to the next branch and gets no key.
      out += lead + m + " " + std::string(line.substr(2, sp - 2)) + " " + remote::section_key(line.substr(sp + 1));
    } else if (line.starts_with("@@")) {
      out += lead + m + " " + std::string(line.substr(2));
    } else {
      out += lead + std::string(line);
    }
    out += cr;
    if (nl != std::string_view::npos) out += '\n';
    at = end + 1;
  }
  return out;
}

}  // namespace

TEST(ProbeScript, BlocksWithAndWithoutHealth) {
  std::vector<ServiceRecipe> list = {recipe("we'b\r\n\\x"), recipe("plain", std::nullopt)};
  const std::string key = remote::section_key("we'b\r\n\\x");
  // The key is the id's bytes in hex, two digits each: the quote is 27, CR LF is 0d0a and the
  // backslash 5c. It therefore needs no shell quoting and cannot break a marker line.
  EXPECT_EQ(key, "776527620d0a5c78");
  // Each recipe script runs in a subshell with set -e while the outer shell has set +e, so a
  // failing command ends only its own part and the exit markers still get printed. Health runs
  // only after a detect exit of 0; otherwise, or when the recipe has no health script, the marker
  // says skip.
  EXPECT_EQ(build_probe_script(list, kNonce),
            "KV_MARK='kavrin-0123456789abcdef'\n"
            "export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"
            "set +e\n"
            "printf '%s BEGIN %s\\n' \"$KV_MARK\" " + key + "\n(\nset -e\ncommand -v x\n)\ndetect_ec=$?\n"
            "printf '%s DETECT_EXIT %s\\n' \"$KV_MARK\" \"$detect_ec\"\n"
            "if [ \"$detect_ec\" -eq 0 ]; then\n(\nset -e\nsystemctl is-active x\n)\n"
            "printf '%s HEALTH_EXIT %s\\n' \"$KV_MARK\" \"$?\"\nelse\nprintf '%s HEALTH_EXIT skip\\n' \"$KV_MARK\"\nfi\n"
            "printf '%s END %s\\n' \"$KV_MARK\" " + key + "\n"
            "printf '%s BEGIN %s\\n' \"$KV_MARK\" 706c61696e\n(\nset -e\ncommand -v x\n)\ndetect_ec=$?\n"
            "printf '%s DETECT_EXIT %s\\n' \"$KV_MARK\" \"$detect_ec\"\n"
            "printf '%s HEALTH_EXIT skip\\n' \"$KV_MARK\"\n"
            "printf '%s END %s\\n' \"$KV_MARK\" 706c61696e\n");
  EXPECT_EQ(kStepPrefix.size(), 82u);
  // The no-break space U+00A0 is trimmed along with the ASCII blanks and the line feed.
  auto cmd = step_command("\u00a0 echo hi \n");
  EXPECT_TRUE(cmd.starts_with(kStepPrefix));
  EXPECT_EQ(cmd.substr(kStepPrefix.size()), "echo hi");
}

TEST(ProbeScript, ParsesOutputs) {
  std::vector<ServiceRecipe> list = {recipe("a"), recipe("b"), recipe("plain", std::nullopt)};
  struct Case {
    const char* what;
    std::string out;
    std::vector<ServiceProbe> want;
  };
  // A detect exit of 0 leads to health: 0 is healthy, and another exit or a missing health marker
  // is unhealthy if the recipe has a health script. Without one the state is installed. A detect
  // exit that does not read as a decimal 32-bit number counts as missing: 4294967296 is 2 to the
  // 32nd, one too many, while "+0 " and "-0" are zero. Only the first line of each text is kept,
  // trimmed, so "v1.2 \nmore" gives "v1.2".
  const Case cases[] = {
      {"healthy, unhealthy and installed",
       "@@BEGIN a\nv1.2 \nmore\n@@DETECT_EXIT 0\n ok\n@@HEALTH_EXIT 0\n@@END a\n"
       "@@BEGIN b\r\n\r\n@@DETECT_EXIT 0\r\n@@HEALTH_EXIT 3\r\n@@END b\r\n"
       "@@BEGIN plain\nx\n@@DETECT_EXIT 0\n@@HEALTH_EXIT skip\n@@END plain\n",
       {probe("a", ServiceState::Healthy, "v1.2", "ok"), probe("b", ServiceState::Unhealthy),
        probe("plain", ServiceState::Installed, "x")}},
      {"a first empty detect line hides later text",
       "@@BEGIN a\n\nlater\n@@DETECT_EXIT 0\nfirst\nsecond\n@@HEALTH_EXIT 1\n@@END a\n",
       {probe("a", ServiceState::Unhealthy, "", "first")}},
      {"missing detect: skip",
       "@@BEGIN a\n@@DETECT_EXIT 1\n@@HEALTH_EXIT skip\n@@END a\n", {probe("a", ServiceState::Missing)}},
      {"cut after the detect marker",
       "noise before\n@@BEGIN a\nv\n@@DETECT_EXIT 0", {probe("a", ServiceState::Unhealthy, "v")}},
      {"detect exits that are no 32-bit decimal",
       "@@BEGIN a\n@@DETECT_EXIT 0x0\n@@END a\n@@BEGIN b\n@@DETECT_EXIT 4294967296\n@@END b\n"
       "@@BEGIN plain\n@@DETECT_EXIT \n@@END plain\n",
       {probe("a", ServiceState::Missing), probe("b", ServiceState::Missing), probe("plain", ServiceState::Missing)}},
      {"signed and padded exits", "@@BEGIN a\n@@DETECT_EXIT +0 \n@@HEALTH_EXIT -0\n@@END a\n",
       {probe("a", ServiceState::Healthy)}},
      {"no end before the next begin",
       "@@BEGIN a\nva\n@@DETECT_EXIT 0\n@@HEALTH_EXIT 0\n@@BEGIN b\n@@DETECT_EXIT 2\n@@END b\n",
       {probe("a", ServiceState::Healthy, "va"), probe("b", ServiceState::Missing)}},
      {"a script's own marker-like lines are its output",
       "@@BEGIN a\n@@@END a\n@@@BEGIN b\nkavrin-fedcba9876543210 END 61\n@@DETECT_EXIT 0\n@@HEALTH_EXIT 0\n@@END a\n",
       {probe("a", ServiceState::Healthy, "@@END a")}},
      {"an id no recipe has reads installed", "@@BEGIN other\n@@DETECT_EXIT 0\n@@HEALTH_EXIT 1\n@@END other\n",
       {probe("other", ServiceState::Installed)}},
      {"lines outside blocks are ignored", "top\n@@END x\n@@HEALTH_EXIT 0\nafter\n", {}},
      {"markers only at the very start", " @@BEGIN a\n@@BEGIN\n", {}},
      {"the old unmarked lines are output", "@@@BEGIN a\n@@@DETECT_EXIT 0\n@@@END a\n", {}},
  };
  // The same marker goes into the text and into the parser; the line starting
  // kavrin-fedcba9876543210 carries another nonce and so stays plain output.
  for (const auto& c : cases) EXPECT_EQ(parse_probe_output(marked(c.out), list, probe_marker(kNonce)), c.want) << c.what;
}

TEST(ProbeScript, IdsThatDifferOnlyInQuotesAndLineBreaksKeepTheirOwnBlocks) {
  // Once both shared the marker "ab": the block of the one that exits 1 was read as the other's.
  std::vector<ServiceRecipe> list = {recipe("ab", std::nullopt), recipe("a'b", std::nullopt), recipe("a\r\nb")};
  // The first block exits 1 and the second 0, so mixing up the two ids would change both results.
  auto out = marked("@@BEGIN ab\n@@DETECT_EXIT 1\n@@HEALTH_EXIT skip\n@@END ab\n"
                    "@@BEGIN a'b\nv\n@@DETECT_EXIT 0\n@@HEALTH_EXIT skip\n@@END a'b\n");
  // The CR LF id's key holds no line break of its own.
  out += probe_marker(kNonce) + " BEGIN " + remote::section_key("a\r\nb") + "\n" + probe_marker(kNonce) +
         " DETECT_EXIT 0\n" + probe_marker(kNonce) + " HEALTH_EXIT 0\n";
  auto m = match_probes(parse_probe_output(out, list, probe_marker(kNonce)), list);
  // One entry for each recipe, in the order of the list.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0], probe("ab", ServiceState::Missing));
  EXPECT_EQ(m[1], probe("a'b", ServiceState::Installed, "v"));
  EXPECT_EQ(m[2], probe("a\r\nb", ServiceState::Healthy));
}

TEST(ProbeScript, BlocksAreMatchedByIdNotByCount) {
  std::vector<ServiceRecipe> list = {recipe("a"), recipe("it's"), recipe("c")};
  // As many blocks as recipes, but two are not theirs: both of those recipes must be probed on their
  // own, and the stray blocks dropped.
  std::vector<ServiceProbe> parsed = {probe("c", ServiceState::Healthy), probe("its", ServiceState::Installed),
                                      probe("ghost", ServiceState::Installed)};
  // The result follows the recipes and not the blocks: c comes first in the output but lands at
  // index 2.
  auto m = match_probes(parsed, list);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_FALSE(m[0]);
  EXPECT_FALSE(m[1]);
  // An assertion, because the next check reads the value.
  ASSERT_TRUE(m[2]);
  EXPECT_EQ(*m[2], probe("c", ServiceState::Healthy));
  // Of two blocks with one id, the later wins.
  auto twice = match_probes({probe("a", ServiceState::Missing), probe("a", ServiceState::Healthy)}, list);
  EXPECT_EQ(twice[0], probe("a", ServiceState::Healthy));
}

TEST(ProbeScript, PickOutputLine) {
  struct Case {
    const char* out;
    const char* err;
    const char* want;
  };
  // The first line of the trimmed standard output wins, and standard error is used only when that
  // output is blank. Just one CR is taken off together with the line feed, so "a\r\r\nb" keeps the
  // other and gives "a\r".
  const Case cases[] = {{"  v1\r\nv2\n", "e", "v1"}, {" \n\t", "  err one\nerr two", "err one"}, {"", "", ""},
                        {"only\r", "", "only"}, {"a\r\r\nb", "", "a\r"}};
  for (const auto& c : cases) EXPECT_EQ(pick_output_line(c.out, c.err), c.want) << c.out;
}
