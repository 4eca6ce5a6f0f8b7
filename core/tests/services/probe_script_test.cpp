// The batched probe script and the reading of its output: the script's text, the parser's table of
// outputs (missing blocks, forged and shortened ids, odd exits, extra lines) and the match by id.
#include <gtest/gtest.h>

#include "recipe_support.hpp"
#include "services/probe.hpp"

using namespace kavrin;
using namespace kavrin::recipes;
using namespace kavrin::testing;

namespace {

ServiceRecipe recipe(std::string id, std::optional<std::string> health = std::string("systemctl is-active x")) {
  ServiceRecipe r;
  r.id = std::move(id);
  r.name = r.id;
  r.detect = "  command -v x\n";
  r.health = std::move(health);
  return r;
}

ServiceProbe probe(std::string id, ServiceState s, std::string detect = "", std::optional<std::string> health = {}) {
  return ServiceProbe{std::move(id), s, std::move(detect), std::move(health)};
}

}  // namespace

TEST(ProbeScript, BlocksWithAndWithoutHealth) {
  std::vector<ServiceRecipe> list = {recipe("we'b\r\n\\x"), recipe("plain", std::nullopt)};
  EXPECT_EQ(build_probe_script(list),
            "export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"
            "set +e\n"
            "printf '%s\\n' '@@BEGIN web\\x'\n(\nset -e\ncommand -v x\n)\ndetect_ec=$?\n"
            "printf '%s\\n' \"@@DETECT_EXIT $detect_ec\"\n"
            "if [ \"$detect_ec\" -eq 0 ]; then\n(\nset -e\nsystemctl is-active x\n)\n"
            "printf '%s\\n' \"@@HEALTH_EXIT $?\"\nelse\nprintf '%s\\n' '@@HEALTH_EXIT skip'\nfi\n"
            "printf '%s\\n' '@@END web\\x'\n"
            "printf '%s\\n' '@@BEGIN plain'\n(\nset -e\ncommand -v x\n)\ndetect_ec=$?\n"
            "printf '%s\\n' \"@@DETECT_EXIT $detect_ec\"\n"
            "printf '%s\\n' '@@HEALTH_EXIT skip'\n"
            "printf '%s\\n' '@@END plain'\n");
  EXPECT_EQ(kStepPrefix.size(), 82u);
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
      {"a script's own marker lines end or restart the block",
       "@@BEGIN a\n@@END forged\nlost\n@@BEGIN b\n@@DETECT_EXIT 0\n@@HEALTH_EXIT 0\n@@END b\n",
       {probe("a", ServiceState::Missing), probe("b", ServiceState::Healthy)}},
      {"an id no recipe has reads installed", "@@BEGIN other\n@@DETECT_EXIT 0\n@@HEALTH_EXIT 1\n@@END other\n",
       {probe("other", ServiceState::Installed)}},
      {"lines outside blocks are ignored", "top\n@@END x\n@@HEALTH_EXIT 0\nafter\n", {}},
      {"markers only at the very start", " @@BEGIN a\n@@BEGIN\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_probe_output(c.out, list), c.want) << c.what;
}

TEST(ProbeScript, BlocksAreMatchedByIdNotByCount) {
  std::vector<ServiceRecipe> list = {recipe("a"), recipe("it's"), recipe("c")};
  // As many blocks as recipes, but one is a forgery and one lost its quote: both of those recipes
  // must be probed on their own, and the stray block dropped.
  std::vector<ServiceProbe> parsed = {probe("c", ServiceState::Healthy), probe("its", ServiceState::Installed),
                                      probe("ghost", ServiceState::Installed)};
  auto m = match_probes(parsed, list);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_FALSE(m[0]);
  EXPECT_FALSE(m[1]);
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
  const Case cases[] = {{"  v1\r\nv2\n", "e", "v1"}, {" \n\t", "  err one\nerr two", "err one"}, {"", "", ""},
                        {"only\r", "", "only"}, {"a\r\r\nb", "", "a\r"}};
  for (const auto& c : cases) EXPECT_EQ(pick_output_line(c.out, c.err), c.want) << c.out;
}
