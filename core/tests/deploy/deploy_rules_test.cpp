// The deploy engine's pure parts: pattern rules, the exclude list, here-document lists,
// the readers of the remote scripts' output, the request record, command lists and release names.
#include <gtest/gtest.h>

#include "base/json_strict.hpp"
#include "deploy/compare.hpp"
#include "deploy/patterns.hpp"
#include "deploy/pipeline.hpp"
#include "deploy/releases.hpp"
#include "deploy/upload.hpp"

using namespace kavrin;
using namespace kavrin::deploy;
using Json = nlohmann::ordered_json;

namespace {

// Splits at every slash and keeps empty pieces, so "/build" gives "" and "build", "a//b" gives
// three pieces, and an empty string gives one empty piece. The views point into the caller's text,
// which must outlive them; the string literals used below do.
std::vector<std::string_view> parts(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find('/', start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

}  // namespace

TEST(DeployRules, WildcardMatch) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  for (auto c : std::vector<Case>{
           {"*.log", "a.log", true},       {"*.log", "a.log.gz", false}, {"?.txt", "ä.txt", true},
           {"??.txt", "ä.txt", false},      {"a*b*c", "axxbyyc", true},    {"a*b*c", "axxbyy", false},
           {"*", "", true},                {"", "", true},               {"**", "", true},
           {"?", "", false},               {"a*", "a/b", true},          {"A", "a", false},
           {"*x*y", "axbxcy", true},       {"a?c", "abc", true},         {"[ab]", "a", false},
           {"\\*", "\\x", true},
       })
    EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
}

TEST(DeployRules, GlobComponents) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  for (auto c : std::vector<Case>{
           {"src/gen/*", "src/gen/a.c", true},  {"src/gen/*", "src/gen/x/a.c", false}, {"**/cache", "cache", true},
           {"**/cache", "a/b/cache", true},      {"**/cache", "a/cache/x", false},      {"a/**", "a", true},
           {"a/**/b", "a/x/y/b", true},          {"a/**/b", "a/b", true},               {"/build", "build", false},
           {"a//b", "a/b", false},
       })
    EXPECT_EQ(glob_match_components(parts(c.pattern), parts(c.path)), c.match) << c.pattern << " vs " << c.path;
}

TEST(DeployRules, PathMatchesPatterns) {
  struct Case {
    std::vector<std::string> patterns;
    const char* relative;
    bool excluded;
  };
  for (const auto& c : std::vector<Case>{
           {{"*.log"}, "deep/dir/a.log", true},
           {{"logs/*.log"}, "logs/x.log", true},
           {{"logs/*.log"}, "sub/logs/x.log", false},
           {{"**/tmp"}, "a/tmp", true},
           {{"/build"}, "build", false},
           {{"build"}, "src/build", true},
           {{"build/"}, "x/build", true},
           {{"docs/"}, "docs", true},
           {{"./docs/api"}, "docs/api", true},
           {{"  ", "", "/"}, "anything", false},
           {{"node_modules"}, "web/node_modules/x.js", true},
       }) {
    std::string rel = c.relative;
    // The matcher takes the last component as a separate argument: "src/build" passes "build", and
    // a path without a slash passes itself.
    auto slash = rel.rfind('/');
    std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    EXPECT_EQ(path_matches_patterns(rel, name, c.patterns), c.excluded) << c.relative;
  }
}

TEST(DeployRules, ExcludeListKeepsTheUsersPlaceAndAddsTheDefaultsOnce) {
  auto list = excluded_names({" .git ", "", "build", "build"});
  // The sixteen defaults already hold ".git", so the user's list adds only "build" to the count.
  // The blank entry and the second "build" are dropped.
  ASSERT_EQ(list.size(), 17u);
  EXPECT_EQ(list[0], ".git");
  EXPECT_EQ(list[1], "build");
  EXPECT_EQ(list[2], "node_modules");
  EXPECT_EQ(list.back(), ".kavrin-setup");
  EXPECT_EQ(excluded_names({}), default_excludes());
}

TEST(DeployRules, HereDocumentListsLeaveOutWhatCannotBeALine) {
  // A name holding a newline would read as two entries, so it is left out along with the empty
  // one. Each name kept ends in its own newline, the last one too.
  EXPECT_EQ(heredoc_path_list({"a", "", "two\nlines", "KAVRIN_PATHS", "b c"}), "a\nKAVRIN_PATHS\nb c\n");
}

TEST(DeployRules, ScriptOutputReaders) {
  using namespace std::string_literals;
  std::string h(64, 'a');
  // Needs at least one token, since pop_back on an empty string is undefined. Dropping the final
  // NUL makes the reader cope with output that stops before its terminator.
  auto nul_joined = [](std::vector<std::string> tokens) {
    std::string out;
    for (auto& t : tokens) out += t + '\0';
    out.pop_back();  // the last record is cut short
    return out;
  };
  // The folder's word, then records of size and name and digests, in any order. A name is read
  // from its place in a record only: one that looks like a digest line or a record's tag is a name.
  auto a = parse_size_answer(nul_joined(
      {"hashed", "P", " 12", "./a b", "junk", "P", "+7", "././c", h + "  ./a b", "P", "x1", "d", "P", "64",
       h + "  ./forged", "short  ./z", "P", "1", "P", "P", h + "  ./size", "f", "P", "99999999999999999999", "e", "P",
       "0", "./", "", "P", "3", "a b", "P", " 5"}));
  EXPECT_EQ(a.word, "hashed");
  // A size that is not a number ("x1") or does not fit 64 bits becomes 0, but the file stays
  // listed. Repeated names are kept in order, so "a b" appears with 12 and with 3. The record
  // named "./" has nothing left once its prefix is gone, and the final "P", " 5" has no name; both
  // are dropped.
  EXPECT_EQ(a.sizes, (std::vector<std::pair<std::string, uint64_t>>{
                         {"a b", 12}, {"c", 7}, {"d", 0}, {h + "  ./forged", 64}, {"P", 1}, {"f", 0}, {"e", 0}, {"a b", 3}}));
  // Only one digest line stands outside a record. The "forged" line was used up as a name and the
  // "size" line as an unreadable size, while "short" is not 64 hex digits.
  EXPECT_EQ(a.digests, (std::vector<std::pair<std::string, std::string>>{{"a b", h}}));
  EXPECT_FALSE(a.empty);
  EXPECT_EQ(parse_size_answer(nul_joined({"missing", ""})).word, "missing");
  EXPECT_TRUE(parse_size_answer(nul_joined({"size", "empty", ""})).empty);
  // NUL ends each path, so a name with a newline can be sent here, unlike in the here-document
  // list. The "./" prefix keeps "-rf" from being read as an option.
  EXPECT_EQ(path_input({"a", "", "two\nlines", "-rf"}, "./"), "./a\0./two\nlines\0./-rf\0"s);

  std::vector<std::pair<std::string, std::string>> digests;
  // The s suffix keeps the embedded NULs, where a plain C string would end. Both the two-space and
  // the " *" separator are accepted, and the backslash and carriage return stay in the name. A
  // digest with "G" in it is not hex and is skipped.
  parse_digests(h + "  ./x\\y\r\0"s + h + " *./bin\0short  ./z\0"s + std::string(64, 'G') + "  ./w\0"s, digests);
  EXPECT_EQ(digests, (std::vector<std::pair<std::string, std::string>>{{"x\\y\r", h}, {"bin", h}}));

  // Stale paths: not trimmed, excluded or locally present ones left out, sorted and once each.
  auto stale = parse_stale("./b\0./ a\0./keep\0./x/cache/y\0./n.pyc\0./a\0./b\0./x/cachet\0"s, excluded_names({"**/cache"}),
                           {"keep"});
  EXPECT_EQ(stale, (std::vector<std::string>{" a", "a", "b", "x/cachet"}));
}

TEST(DeployRules, StaleFindCommandFromTheDefaults) {
  // The quote in the path is written by closing the string, adding an escaped quote and reopening
  // it. A failed cd exits 3, so find never runs in another folder. Plain names are pruned with all
  // below them, while the two wildcard defaults only filter files. The NUL-ended output is the
  // form parse_stale reads.
  EXPECT_EQ(stale_find_command("/srv/it's", default_excludes()),
            "cd '/srv/it'\\''s' 2>/dev/null || exit 3; find . \\( -name '.git' -o -name 'node_modules' -o -name "
            "'.DS_Store' -o -name '__MACOSX' -o -name '.venv' -o -name 'venv' -o -name 'virtualenv' -o -name "
            "'.virtualenv' -o -name '__pycache__' -o -name '.mypy_cache' -o -name '.pytest_cache' -o -name 'dist' -o "
            "-name 'site-packages' -o -name '.kavrin-setup' \\) -prune -o -type f ! -name '._*' ! -name '*.pyc' "
            "-print0");
}

TEST(DeployRules, RequestDefaultsAndRefusals) {
  auto r = DeployRequest::from_json(Json{{"localPath", "/l"}, {"remotePath", "/r"}, {"unknown", 1}});
  EXPECT_TRUE(r.excludes.empty());
  EXPECT_FALSE(r.releases);
  EXPECT_EQ(r.keep_releases, 5u);
  EXPECT_FALSE(r.delete_removed || r.list_removed || r.run_setup || r.restart_unit);
  EXPECT_FALSE(r.sudo_password || r.target_id || r.post_command);
  EXPECT_TRUE(r.systemd_units.empty() && r.post_commands.empty());

  auto units = DeployRequest::from_json(Json::parse(
      R"({"localPath":"/l","remotePath":"/r","systemdUnits":[{"unit":" a "},{"unit":"b","restart":false},)"
      R"({"unit":"c","scope":" user "},{"unit":"  "}],"systemdUnit":"old","restartUnit":true})"));
  auto list = restart_list(units);
  // Of four entries, "b" opts out of the restart and the blank one is skipped. A missing "restart"
  // means yes. The single "systemdUnit" is ignored when the list is given; the next request shows
  // it used alone.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].unit, "a");
  EXPECT_FALSE(list[0].user);
  EXPECT_EQ(list[1].unit, "c");
  EXPECT_TRUE(list[1].user);
  auto older = DeployRequest::from_json(
      Json{{"localPath", "/l"}, {"remotePath", "/r"}, {"systemdUnit", " api "}, {"restartUnit", true}, {"systemdScope", "user"}});
  ASSERT_EQ(restart_list(older).size(), 1u);
  EXPECT_TRUE(restart_list(older)[0].user);

  struct Refusal {
    Json request;
    std::string reason;
  };
  // 4294967296 is one more than a u32 can hold. Values out of range or of the wrong type are
  // refused with an exact message, not clamped or converted.
  for (const auto& c : std::vector<Refusal>{
           {Json{{"remotePath", "/r"}}, "missing field `localPath`"},
           {Json{{"localPath", "/l"}, {"remotePath", "/r"}, {"keepReleases", 4294967296ull}},
            "invalid value: integer `4294967296`, expected u32"},
           {Json{{"localPath", "/l"}, {"remotePath", "/r"}, {"keepReleases", -1}}, "invalid value: integer `-1`, expected u32"},
           {Json{{"localPath", "/l"}, {"remotePath", 5}}, "invalid type: integer `5`, expected a string"},
           {Json{{"localPath", "/l"}, {"remotePath", "/r"}, {"systemdUnits", Json::array({Json{{"scope", "user"}}})}},
            "missing field `unit`"},
       }) {
    try {
      DeployRequest::from_json(c.request);
      ADD_FAILURE() << c.request.dump();
    } catch (const DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.reason);
    }
  }
}

TEST(DeployRules, StrictParserNamesTheDuplicateAndWhereItIs) {
  auto r = json::parse_strict_detailed(R"({"args":{"request":{"localPath":"/a","localPath":"/b"}},"id":1})");
  EXPECT_FALSE(r.value);
  EXPECT_EQ(r.error, "duplicate field `localPath`");
  // The path names the object that holds the repeated key, without the key itself. List positions
  // are left out, so the second element of "a" below reports just "a".
  EXPECT_EQ(r.duplicate_path, (std::vector<std::string>{"args", "request"}));
  auto in_list = json::parse_strict_detailed(R"({"a":[{"k":1},{"k":2,"k":3}]})");
  EXPECT_EQ(in_list.duplicate_path, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(json::parse_strict_detailed(R"({"a":{"k":1},"b":{"k":2}})").value);
}

TEST(DeployRules, CommandListsLabelsAndRecords) {
  // Trimming comes before the comment test, so the indented "  #x" is dropped as well.
  EXPECT_EQ(filter_commands({"  a ", "", "# note", "  #x", "b"}), (std::vector<std::string>{"a", "b"}));
  DeployRequest r;
  r.post_command = "one\n\n# skip\ntwo";
  EXPECT_EQ(post_list(r), (std::vector<std::string>{"one", "two"}));
  r.post_commands = {"new"};
  r.post_once_commands = {"once"};
  // The list replaces the older multi-line text instead of adding to it. The once-only commands
  // wait for run_setup and then go first.
  EXPECT_EQ(post_list(r), (std::vector<std::string>{"new"}));
  r.run_setup = true;
  EXPECT_EQ(post_list(r), (std::vector<std::string>{"once", "new"}));

  EXPECT_EQ(run_label("/Users/me/site/"), "site");
  EXPECT_EQ(run_label("C:\\work\\app"), "app");
  EXPECT_EQ(run_label("/"), "/");

  DeployRun run;
  auto keys = run.to_json();
  std::vector<std::string> names;
  for (auto it = keys.begin(); it != keys.end(); ++it) names.push_back(it.key());
  // A run with nothing filled in still writes all its keys, so adding or removing a field changes
  // this count. The keys keep the order they were written in; sorted, "finishedAt" would come
  // before "id".
  EXPECT_EQ(names.size(), 28u);
  EXPECT_EQ(names.front(), "id");
  EXPECT_EQ(names.back(), "finishedAt");
  EXPECT_EQ(keys["status"], "preparing");
}

TEST(DeployRules, ReleaseNamesAndTheirTimes) {
  for (const char* ok : {"20250102T030405Z", "20250102T030405Z-2"}) EXPECT_TRUE(is_release_name(ok)) << ok;
  // The whole name must fit: eight digits, T, six digits, Z, then optionally a dash and digits.
  // Anything before or after is refused, which keeps path parts such as "/.." out.
  for (const char* bad : {"", ".", "..", "../x", "20250102T030405Z-", "20250102T030405", "2025010T030405Z",
                          "20250102T030405Z/..", "x20250102T030405Z", "20250102T030405Z-2a"})
    EXPECT_FALSE(is_release_name(bad)) << bad;
  EXPECT_EQ(release_time("20250102T030405Z"), "2025-01-02T03:04:05+00:00");
  EXPECT_EQ(release_time("20250230T000000Z"), std::nullopt);

  auto list = parse_releases("20250102T030405Z\n20240101T000000Z\nnot a release\n20250102T030405Z\n20250102T030405Z-2\n",
                             "/srv/app");
  // The first line names the live release and the rest is the folder listing, so five lines give
  // three releases. They come newest first, with "-2" ahead of the plain name from the same
  // second.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "20250102T030405Z-2");
  EXPECT_EQ(list[1].path, "/srv/app/releases/20250102T030405Z");
  EXPECT_TRUE(list[1].is_current);
  EXPECT_FALSE(list[0].is_current);
  EXPECT_EQ(list[2].created_at, "2024-01-01T00:00:00+00:00");
}

TEST(DeployRules, UploadFolderOrders) {
  // Parents come before children here, the order needed to create folders. The stale list below
  // puts deeper folders first, so "x/y" is gone before "x" is tried.
  EXPECT_EQ(ancestor_folders({"a/b/c.txt", "a/d.txt", "top.txt"}), (std::vector<std::string>{"a", "a/b"}));
  EXPECT_EQ(stale_folders({"x/y/z.txt", "x/w.txt", "b/q.txt"}), (std::vector<std::string>{"x/y", "b", "x"}));
}
