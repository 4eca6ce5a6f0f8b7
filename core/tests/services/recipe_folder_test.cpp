// The recipe loader over a temporary recipes folder, the catalogue records, and the stored packages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "recipe_support.hpp"
#include "services/packages.hpp"
#include "services/recipe_loader.hpp"

using namespace kavrin;
using namespace kavrin::recipes;
using namespace kavrin::testing;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

// Keeps the order of the input, so comparing the result with a plain id list checks the
// catalogue's order as well as its content.
std::vector<std::string> ids_of(const std::vector<RecipeInfo>& infos) {
  std::vector<std::string> out;
  for (auto& i : infos) out.push_back(i.id);
  return out;
}

// The result refers into `infos`, so the vector must outlive it. An absent id throws, which fails
// the test with that id in the message.
const RecipeInfo& info(const std::vector<RecipeInfo>& infos, const std::string& id) {
  for (auto& i : infos)
    if (i.id == id) return i;
  throw std::runtime_error("no recipe " + id);
}

// In the order the catalogue lists them, sorted by id. Tests compare the whole vector, and one
// inserts ids at places counted from its end, so a new built-in must go in its sorted place.
const std::vector<std::string> kBuiltinIds = {"certbot", "docker",   "fail2ban", "nginx", "node",
                                              "postgresql", "python", "redis",    "ufw"};

}  // namespace

TEST(RecipeLoader, AnEmptyFolderListsTheNineBuiltIns) {
  RecipesFolder dir;
  auto list = catalogue();
  EXPECT_EQ(ids_of(list), kBuiltinIds);
  for (auto& i : list) {
    EXPECT_FALSE(i.external) << i.id;
    EXPECT_TRUE(i.has_install) << i.id;
    EXPECT_TRUE(i.has_uninstall) << i.id;
    EXPECT_FALSE(i.has_panel) << i.id;
  }
  auto nginx = info(list, "nginx").to_json();
  EXPECT_EQ(nginx, Json::parse(R"({"id":"nginx","name":"Nginx","version":1,"summary":"Reverse proxy and static web server",
    "category":"web","ports":[80,443],"configPaths":["/etc/nginx/nginx.conf","/etc/nginx/sites-available",
    "/etc/nginx/sites-enabled"],"hasInstall":true,"hasUninstall":true,"external":false,"hasPanel":false})"));
  // Keys in the contract's order.
  std::vector<std::string> keys;
  // Iteration yields the keys in their stored order, so a reordering is caught here whatever
  // object equality makes of it.
  for (auto it = nginx.begin(); it != nginx.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "version", "summary", "category", "ports", "configPaths",
                                            "hasInstall", "hasUninstall", "external", "hasPanel"}));
}

TEST(RecipeLoader, FolderFilesReplaceAddAndArePassedOver) {
  RecipesFolder dir;
  // The id inside the text, not the file's name, decides which built-in is replaced. Extensions
  // match whatever their case, as here and in Extra.Yaml.
  dir.put("a-redis.YML", minimal_recipe("redis"));                 // replaces the built-in
  dir.put("one.yaml", minimal_recipe("twin", "summary2: one\n"));  // two files, one id: the later name wins
  dir.put("two.yaml", "id: twin\nname: From two\nversion: 2\nsummary: S\ndetect: d\n");
  dir.put("Extra.Yaml", minimal_recipe("zz-extra", "install: [{name: i, run: 'true'}]\n"));
  // This text and the next two are broken YAML: if the loader read one of them, catalogue() would
  // throw, so a successful load proves they were skipped.
  dir.put("notes.txt", "not: [a recipe");
  dir.put("README", "not: [a recipe");
  dir.put(".yaml", "not: [a recipe");  // a leading dot only: no extension
  // Not a regular file: passed over, and reading it never blocks (no writer will ever come).
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.yaml").c_str(), 0644), 0);
  // Pages are matched by recipe id: docker.html goes with a built-in, zz-extra.html with the
  // recipe that Extra.Yaml declares.
  fs::create_directories(dir.path() / "panels");
  write_file(dir.path() / "panels" / "docker.html", "<p>docker</p>");
  write_file(dir.path() / "panels" / "zz-extra.html", "<p>x</p>");
  fs::create_directories(dir.path() / "panels" / "nginx.html");  // a folder is no page

  auto list = catalogue();
  auto ids = ids_of(list);
  std::vector<std::string> want = kBuiltinIds;
  // The place before "ufw", since redis < twin < ufw, while "zz-extra" sorts after it. The
  // replaced redis keeps its one entry, so nothing is inserted for it.
  want.insert(want.end() - 1, "twin");
  want.push_back("zz-extra");
  EXPECT_EQ(ids, want);
  EXPECT_TRUE(info(list, "redis").external);
  EXPECT_EQ(info(list, "redis").name, "N redis");
  // A folder recipe replaces the built-in whole: minimal_recipe has no install steps, and those of
  // the built-in redis are not merged in.
  EXPECT_FALSE(info(list, "redis").has_install);
  EXPECT_EQ(info(list, "twin").name, "From two");
  EXPECT_EQ(info(list, "twin").version, 2u);
  EXPECT_TRUE(info(list, "docker").has_panel);
  // A page in the folder does not make a built-in external; that takes a recipe file.
  EXPECT_FALSE(info(list, "docker").external);
  EXPECT_TRUE(info(list, "zz-extra").has_panel);
  EXPECT_TRUE(info(list, "zz-extra").has_install);
  EXPECT_FALSE(info(list, "zz-extra").has_uninstall);
  EXPECT_FALSE(info(list, "nginx").has_panel);

  EXPECT_EQ(find_recipe("twin").name, "From two");
  // The id is matched with its case, so "Redis" is unknown although "redis" is listed.
  EXPECT_EQ(refusal([] { find_recipe("Redis"); }), "Unknown service recipe: Redis");
}

TEST(RecipeLoader, OneBadFileFailsEveryLoad) {
  struct Case {
    std::string name, text, message;
    bool prefix;
  };
  // Messages name the file without its extension. The id in blank.yml is two quoted spaces. The
  // lone 0xE9 byte in latin.yaml is not valid UTF-8, and is reported as a reading error rather
  // than as an invalid recipe.
  const Case cases[] = {
      {"broken.yaml", "id: [unclosed\n", "Recipe broken is invalid: ", true},
      {"blank.yml", minimal_recipe("'  '"), "Recipe blank is missing an id", false},
      {"two.yaml", minimal_recipe("a") + "---\n" + minimal_recipe("b"), "Recipe two is invalid: ", true},
      {"latin.yaml", minimal_recipe("x", "summary2: caf\xe9\n"), "Reading ", true},
  };
  for (const auto& c : cases) {
    // Each case gets its own folder, because a bad file left over from one case would fail the
    // next one's load too.
    RecipesFolder dir;
    dir.put("fine.yaml", minimal_recipe("fine"));
    dir.put(c.name, c.text);
    auto msg = refusal([] { catalogue(); });
    if (c.prefix)
      EXPECT_THAT(msg, StartsWith(c.message)) << c.name;
    else
      EXPECT_EQ(msg, c.message) << c.name;
    // Both entry points must refuse with the same text, whole message included, even where the
    // table gives only its start.
    EXPECT_EQ(refusal([] { load_recipe_list(); }), msg);
  }
  {
    RecipesFolder dir;
    // Unlike the pipe in the earlier test, a folder with a recipe extension is not passed over:
    // trying to read it fails the load.
    fs::create_directories(dir.path() / "folder.yaml");
    EXPECT_EQ(refusal([] { catalogue(); }),
              "Reading " + (dir.path() / "folder.yaml").string() + ": Is a directory");
  }
  {
    RecipesFolder dir;
    // The 0xE9 byte makes the file's name invalid UTF-8, so the message carries the label
    // "external" in place of the name.
    std::string bad = "caf\xe9.yaml";
    dir.put(bad, "id: [x\n");
    EXPECT_THAT(refusal([] { catalogue(); }), StartsWith("Recipe external is invalid: "));
  }
}

TEST(RecipeLoader, NamesSortByTheirBytes) {
  RecipesFolder dir;
  // Byte order: "B.yaml" < "a.b.yaml" < "a.yaml" < "\xc3\xa9.yaml"; the last file of one id wins.
  dir.put("a.yaml", "id: same\nname: from a\nversion: 1\nsummary: s\ndetect: d\n");
  dir.put("B.yaml", "id: same\nname: from B\nversion: 1\nsummary: s\ndetect: d\n");
  dir.put("a.b.yaml", "id: same\nname: from a.b\nversion: 1\nsummary: s\ndetect: d\n");
  dir.put("\xc3\xa9.yaml", "id: same\nname: from e-acute\nversion: 1\nsummary: s\ndetect: d\n");
  // 0xC3 is above every ASCII byte, so this file comes last. Comparing the names as signed chars
  // would put it first.
  EXPECT_EQ(find_recipe("same").name, "from e-acute");
  fs::remove(dir.path() / "\xc3\xa9.yaml");
  // The names "a.yaml" and "a.b.yaml" first differ at the third byte, where 'y' (0x79) is above
  // 'b' (0x62). The lookup sees the removal at once, so the folder is read again for it.
  EXPECT_EQ(find_recipe("same").name, "from a");
  fs::remove(dir.path() / "a.yaml");
  // 'a' (0x61) is above 'B' (0x42). An order that ignored case would let B.yaml win here.
  EXPECT_EQ(find_recipe("same").name, "from a.b");
}

TEST(RecipeLoader, AFolderThatIsMissingOrAFileGivesTheBuiltIns) {
  TempDir t;
  set_external_dir(t.path() / "missing");
  EXPECT_EQ(load_recipe_list().size(), 9u);
  write_file(t.path() / "file", "x");
  set_external_dir(t.path() / "file");
  EXPECT_EQ(load_recipe_list().size(), 9u);
  // The setting is process-wide, so without this reset later tests would inherit a path inside a
  // deleted folder.
  set_external_dir({});
}

TEST(RecipePackages, InstallListReadAndRemove) {
  RecipesFolder dir;
  // The declared id differs from the package id "grafana" used below, which shows which of the two
  // each call goes by.
  std::string body = minimal_recipe("other-id");
  std::string digest = sha256_hex(body);
  std::string upper = digest;
  // std::toupper is undefined for negative values, hence the cast through unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The id, the digest and the page all carry surrounding white space, and the digest is in upper
  // case. The install accepts them, trimming the id and the page.
  auto p = install_package("  grafana \t", body, upper + "\n", std::string("  <h1>Hi</h1>\n "));
  EXPECT_EQ(p.to_json(), (Json{{"recipeId", "grafana"}, {"hasPanel", true},
                               {"yamlPath", (dir.path() / "grafana.yaml").string()}}));
  EXPECT_EQ(read_file(dir.path() / "grafana.yaml"), body);
  EXPECT_EQ(panel_html(" grafana "), "<h1>Hi</h1>");
  // Listed under the file's name, loaded under the declared id.
  EXPECT_EQ(find_recipe("other-id").name, "N other-id");

  // Again without a panel: the page goes.
  EXPECT_FALSE(install_package("grafana", body, digest, std::nullopt).has_panel);
  EXPECT_FALSE(fs::exists(dir.path() / "panels" / "grafana.html"));
  EXPECT_EQ(panel_html("grafana"), std::nullopt);
  // A page of nothing but white space counts as no page.
  EXPECT_FALSE(install_package("grafana", body, digest, std::string(" \n\t")).has_panel);

  // A changed body with the old digest writes nothing.
  EXPECT_EQ(refusal([&] { install_package("fresh", body + "#", digest, std::nullopt); }),
            "Recipe SHA-256 does not match the catalogue entry.");
  // The digest is checked before anything is stored, so a refusal leaves no file behind.
  EXPECT_FALSE(fs::exists(dir.path() / "fresh.yaml"));

  // Not a recipe at all: stored, and from then on every load fails on it.
  install_package("junk", "id: [", sha256_hex("id: ["), std::nullopt);
  EXPECT_THAT(refusal([] { catalogue(); }), StartsWith("Recipe junk is invalid: "));
  // Removal goes by file name and works although the stored text cannot be parsed, which makes it
  // the way out of a folder that no longer loads.
  remove_package("junk");

  dir.put("a.YML", minimal_recipe("a"));
  dir.put("c.txt", "x");
  dir.put("b.yaml", minimal_recipe("b"));
  install_package("b", minimal_recipe("b"), sha256_hex(minimal_recipe("b")), std::string("<p>b</p>"));
  std::vector<std::string> listed;
  // The listing takes its ids from file names and sorts them: "grafana" appears, not "other-id",
  // and c.txt is left out.
  for (auto& i : list_installed()) listed.push_back(i.recipe_id + (i.has_panel ? "+panel" : ""));
  EXPECT_EQ(listed, (std::vector<std::string>{"a", "b+panel", "grafana"}));

  remove_package("b");
  EXPECT_FALSE(fs::exists(dir.path() / "b.yaml"));
  EXPECT_FALSE(fs::exists(dir.path() / "panels" / "b.html"));
  remove_package("never-installed");  // no files: no error
}

TEST(RecipePackages, AnOlderVersionNeverReplacesTheStoredRecipe) {
  RecipesFolder dir;
  auto body = [](int version) {
    return "id: grafana\nname: Grafana\nversion: " + std::to_string(version) + "\nsummary: S\ndetect: exit 1\n";
  };
  // The digest is computed from the very text installed, so it matches every time and a refusal
  // can only come from a later check.
  auto install = [&](const std::string& text) { return install_package("grafana", text, sha256_hex(text), std::nullopt); };
  install(body(3));
  EXPECT_EQ(refusal([&] { install(body(2)); }), "Recipe grafana version 2 is older than the installed version 3.");
  EXPECT_EQ(read_file(dir.path() / "grafana.yaml"), body(3));
  install(body(3));  // the same version installs again
  install(body(4));
  EXPECT_EQ(read_file(dir.path() / "grafana.yaml"), body(4));
  // A stored file that is not a readable recipe is replaced whatever the version.
  write_file(dir.path() / "grafana.yaml", "id: [");
  // Version 1 is below the 4 stored earlier, yet it is accepted: the broken text holds no version
  // to compare with.
  install(body(1));
  EXPECT_EQ(read_file(dir.path() / "grafana.yaml"), body(1));
}

TEST(RecipePackages, OneIdCheckForEveryCommand) {
  RecipesFolder dir;
  // Real files for "x", so an id cut short at its NUL byte would find something to overwrite,
  // remove or read.
  dir.put("x.yaml", minimal_recipe("x"));
  fs::create_directories(dir.path() / "panels");
  write_file(dir.path() / "panels" / "x.html", "page");
  // The explicit lengths keep the NUL: built from the bare literal, both strings would stop there
  // and become the valid id "x". The length 7 covers 'x', the NUL and ".yaml".
  const std::string bad[] = {"", "   ", "a/b", "/etc/passwd", "a\\b", "..", "a..b", "../x", std::string("x\0.yaml", 7),
                             std::string("x\0", 2)};
  std::string body = minimal_recipe("x");
  for (const auto& id : bad) {
    SCOPED_TRACE(::testing::PrintToString(id));
    // Body and digest are valid and match, which leaves the id as the sole reason to refuse.
    EXPECT_EQ(refusal([&] { install_package(id, body, sha256_hex(body), std::nullopt); }), "Invalid recipe id.");
    EXPECT_EQ(refusal([&] { remove_package(id); }), "Invalid recipe id.");
    EXPECT_EQ(refusal([&] { panel_html(id); }), "Invalid recipe id.");
  }
  // Nothing was touched by the refused ids, the NUL ones included.
  EXPECT_TRUE(fs::exists(dir.path() / "x.yaml"));
  EXPECT_EQ(panel_html("x"), "page");
}

TEST(RecipePackages, FileSystemFailuresAreIoErrors) {
  // A file where a folder should be fails for root too (the tests run as root).
  TempDir t;
  write_file(t.path() / "file", "x");
  // The parent of this path is a plain file, so the folder cannot be created. Listing the same
  // path gives an empty result instead of an error.
  set_catalogue_dir(t.path() / "file" / "recipes");
  std::string body = minimal_recipe("x");
  EXPECT_THAT(refusal([&] { install_package("x", body, sha256_hex(body), std::nullopt); }, ErrorKind::Io),
              StartsWith("Creating recipes dir: "));
  EXPECT_TRUE(list_installed().empty());
  set_catalogue_dir(t.path());
  // A folder now stands where the recipe file should go, so the recipes folder itself is fine and
  // the write is what fails.
  fs::create_directories(t.path() / "x.yaml");
  EXPECT_THAT(refusal([&] { install_package("x", body, sha256_hex(body), std::nullopt); }, ErrorKind::Io),
              StartsWith("Writing recipe YAML: "));
  write_file(t.path() / "panels", "a file");
  EXPECT_THAT(refusal([&] { install_package("y", body, sha256_hex(body), std::string("<p>")); }, ErrorKind::Io),
              StartsWith("Creating panels dir: "));
  // The recipe is written before the panels folder is created, so a failure at the page leaves the
  // new recipe in place.
  EXPECT_TRUE(fs::exists(t.path() / "y.yaml"));  // nothing is rolled back
  set_catalogue_dir({});
}
