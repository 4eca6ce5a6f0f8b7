// The recipe format: what a recipe text reads as, and every kind of refusal, by table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recipe_support.hpp"
#include "services/recipe.hpp"

using namespace kavrin;
using namespace kavrin::recipes;
using namespace kavrin::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const std::string kBase = "id: web\nname: Web\nversion: 3\nsummary: A web server\ndetect: command -v web\n";

// The label "t" stands where the loader puts a file's name, so messages here begin with "Recipe
// t".
ServiceRecipe parse(const std::string& text) { return parse_recipe("t", text); }

}  // namespace

TEST(RecipeFormat, AMinimalRecipeTakesEveryDefault) {
  auto r = parse(kBase);
  EXPECT_EQ(r.id, "web");
  EXPECT_EQ(r.name, "Web");
  EXPECT_EQ(r.version, 3u);
  EXPECT_EQ(r.summary, "A web server");
  EXPECT_EQ(r.detect, "command -v web");
  EXPECT_EQ(r.category, "");
  EXPECT_TRUE(r.ports.empty());
  EXPECT_TRUE(r.config_paths.empty());
  // An absent health or panel is an empty optional, not an empty string or an empty panel;
  // EquivalentTexts checks where the two differ.
  EXPECT_FALSE(r.health);
  EXPECT_FALSE(r.panel);
  EXPECT_TRUE(r.install.empty());
  EXPECT_TRUE(r.uninstall.empty());
}

TEST(RecipeFormat, FullRecipeWithAnchorsBlockScalarsAndUnknownKeys) {
  // The values sit on the edges of their types: 4294967295 is the largest u32, and 0 and 65535
  // bound u16. The unknown `future` key holds nested collections, a null-free mapping and a tagged
  // scalar, all of which must be read past without an error. Anchors are set in one field and used
  // in another, even across two steps.
  auto r = parse(R"(id: "  spaced id "
name: Full
version: 4294967295
summary: '1'
category: web
ports: [80, 443, 0, 65535]
config_paths: [/etc/a, "/etc/b"]
detect: &probe |
  if true; then
    echo "v1"
  fi
health: *probe
future: {deep: [1, {x: [y]}], other: !!binary aGk=}
install:
  - name: One
    run: &body |
      echo one
      echo two
    when: test -d /
    required: False
    hint: ignored
  - name: Two
    run: *body
    when: ~
    required: TRUE
uninstall:
  - {name: Three, run: "exit 0"}
panel: {entry: index.html, size: 3}
)");
  // Blank ids are refused, but an id with other text in it is not trimmed.
  EXPECT_EQ(r.id, "  spaced id ");  // kept as written
  EXPECT_EQ(r.version, 4294967295u);
  // The quotes make '1' a string; the same quoting is refused for a number such as version.
  EXPECT_EQ(r.summary, "1");
  EXPECT_EQ(r.ports, (std::vector<uint16_t>{80, 443, 0, 65535}));
  EXPECT_EQ(r.config_paths, (std::vector<std::string>{"/etc/a", "/etc/b"}));
  // The block scalar loses its two spaces of common indentation, so the echo line keeps two of its
  // four, and the final line break stays.
  EXPECT_EQ(r.detect, "if true; then\n  echo \"v1\"\nfi\n");
  // The alias yields the anchor's text in full, line breaks included.
  EXPECT_EQ(r.health, r.detect);
  ASSERT_EQ(r.install.size(), 2u);
  // An unquoted False is read as a boolean, and the unknown `hint` key leaves no trace in the
  // step.
  EXPECT_EQ(r.install[0], (RecipeStep{"One", "echo one\necho two\n", "test -d /", false}));
  // The alias brings over only the `run` text: `when` here is null and so absent, and does not
  // fall back to the first step's check.
  EXPECT_EQ(r.install[1], (RecipeStep{"Two", "echo one\necho two\n", std::nullopt, true}));
  ASSERT_EQ(r.uninstall.size(), 1u);
  // With no `required` key a step is required. The quoted text has no line break at its end,
  // unlike the block scalars above.
  EXPECT_EQ(r.uninstall[0], (RecipeStep{"Three", "exit 0", std::nullopt, true}));
  // The unknown `size` key is dropped from the panel as well.
  EXPECT_EQ(r.panel, RecipePanel{"index.html"});
}

TEST(RecipeFormat, EquivalentTexts) {
  struct Case {
    const char* what;
    std::string a, b;
  };
  // Each pair must parse to equal recipes, and the comparison covers the whole record, so a key
  // that leaked into another field would show up too.
  const Case cases[] = {
      {"both spellings of configPaths", kBase + "configPaths: [/x]\n", kBase + "config_paths: [/x]\n"},
      {"a null health is absent", kBase + "health: ~\n", kBase},
      {"an empty health is absent", kBase + "health:\n", kBase},
      {"health: NULL is absent", kBase + "health: NULL\n", kBase},
      {"a null panel is absent", kBase + "panel: null\n", kBase},
      {"unknown keys change nothing", kBase + "extra: [1, {a: b}]\nmore: {x: ~}\n", kBase},
      {"a step without required is required", kBase + "install: [{name: a, run: b}]\n",
       kBase + "install: [{name: a, run: b, required: true}]\n"},
      {"an unknown step key changes nothing", kBase + "install: [{name: a, run: b, x: [1]}]\n",
       kBase + "install: [{name: a, run: b}]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.a), parse(c.b)) << c.what;
  // An empty mapping is a panel that is present with an empty entry, whereas a null panel, in the
  // table above, is no panel at all.
  EXPECT_EQ(parse(kBase + "panel: {}\n").panel, RecipePanel{""});
  // These three spellings, and the three of true below, are the accepted booleans tested; words
  // such as `yes` are refused as strings in the next test.
  for (const char* word : {"false", "False", "FALSE"})
    EXPECT_FALSE(parse(kBase + "install: [{name: a, run: b, required: " + word + "}]\n").install[0].required) << word;
  for (const char* word : {"true", "True", "TRUE"})
    EXPECT_TRUE(parse(kBase + "install: [{name: a, run: b, required: " + word + "}]\n").install[0].required) << word;
}

TEST(RecipeFormat, Refusals) {
  struct Case {
    std::string text;
    std::string message;  // the whole message, or its start when `prefix`
    bool prefix;
  };
  const std::string lead = "Recipe t is invalid: ";
  // Empty text holds no document, while a bare "---" holds one null document and so fails on its
  // first missing field. Both spellings of configPaths count as one field, and a repeated unknown
  // key is refused although a single one is ignored. Number limits are tried one past the edge:
  // 4294967296 is 2^32, one above the largest u32. The last two ids turn out blank after YAML
  // unescaping; U+3000 is a wide space outside ASCII, so the blank test must know more than ASCII
  // white space.
  const Case cases[] = {
      {"", lead + "the text holds no YAML document", false},
      {"# only a comment\n", lead + "the text holds no YAML document", false},
      {kBase + "---\n" + kBase, lead + "the text holds more than one YAML document", false},
      {"---\n", lead + "missing field `id`", false},
      {"name: a\nversion: 1\nsummary: s\ndetect: d\n", lead + "missing field `id`", true},
      {"id: a\nsummary: s\ndetect: d\n", lead + "missing field `name`", true},
      {"id: a\nname: n\nsummary: s\ndetect: d\n", lead + "missing field `version`", true},
      {"id: a\nname: n\nversion: 1\n", lead + "missing field `summary`", true},
      {"id: a\nname: n\nversion: 1\nsummary: s\n", lead + "missing field `detect`", true},
      {kBase + "install: [{run: x}]\n", lead + "missing field `name`", true},
      {kBase + "install: [{name: x}]\n", lead + "missing field `run`", true},
      {kBase + "id: again\n", lead + "duplicate field `id`", true},
      {kBase + "configPaths: [/a]\nconfig_paths: [/a]\n", lead + "duplicate field `configPaths`", true},
      {kBase + "install: [{name: a, run: b, run: c}]\n", lead + "duplicate field `run`", true},
      {kBase + "x: 1\nx: 2\n", lead + "duplicate field `x`", true},
      {"- a\n- b\n", lead + "invalid type: sequence, expected struct ServiceRecipe", true},
      {"word\n", lead + "invalid type: string \"word\", expected struct ServiceRecipe", true},
      {kBase + "install: [word]\n", lead + "invalid type: string \"word\", expected struct RecipeStep", true},
      {kBase + "panel: [a]\n", lead + "invalid type: sequence, expected struct RecipePanel", true},
      {kBase + "install: [{name: a, run: b, required: yes}]\n",
       lead + "invalid type: string \"yes\", expected a boolean", true},
      {kBase + "install: [{name: a, run: b, required: 1}]\n", lead + "invalid type: integer `1`, expected a boolean",
       true},
      {kBase + "install: [{name: a, run: b, required: 'true'}]\n",
       lead + "invalid type: string \"true\", expected a boolean", true},
      {"id: a\nname: n\nversion: '1'\nsummary: s\ndetect: d\n", lead + "invalid type: string \"1\", expected u32",
       true},
      {"id: a\nname: n\nversion: -1\nsummary: s\ndetect: d\n", lead + "invalid value: integer `-1`, expected u32",
       true},
      {"id: a\nname: n\nversion: 4294967296\nsummary: s\ndetect: d\n",
       lead + "invalid value: integer `4294967296`, expected u32", true},
      {"id: a\nname: n\nversion: 1.5\nsummary: s\ndetect: d\n",
       lead + "invalid type: floating point `1.5`, expected u32", true},
      {kBase + "ports: [80, 70000]\n", lead + "invalid value: integer `70000`, expected u16", true},
      {kBase + "ports: 80\n", lead + "invalid type: integer `80`, expected a sequence", true},
      {kBase + "category: [a]\n", lead + "invalid type: sequence, expected a string", true},
      {"id:\nname: n\nversion: 1\nsummary: s\ndetect: d\n", lead + "invalid type: unit, expected a string", true},
      {kBase + "install: [oops\n", lead, true},
      {"id: \"  \"\nname: n\nversion: 1\nsummary: s\ndetect: d\n", "Recipe t is missing an id", false},
      {"id: \"\\u3000\\t\"\nname: n\nversion: 1\nsummary: s\ndetect: d\n", "Recipe t is missing an id", false},
  };
  for (const auto& c : cases) {
    // Besides returning the text, refusal() checks that the error's kind is Invalid, so each row
    // covers the kind as well.
    auto msg = refusal([&] { parse(c.text); });
    // Many messages go on after the tabled text, for instance with a position, so those rows
    // compare only the start. Rows without the flag pin the whole message, which also proves that
    // nothing follows it.
    if (c.prefix)
      EXPECT_THAT(msg, StartsWith(c.message)) << c.text;
    else
      EXPECT_EQ(msg, c.message) << c.text;
  }
  // Positions name where reading stopped.
  EXPECT_THAT(refusal([&] { parse(kBase + "ports: [80, 70000]\n"); }), HasSubstr("at line 6 column"));
}
