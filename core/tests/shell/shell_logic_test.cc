// The shell's pure logic: asset lookup and serving, the grant table and the opener's scopes, the
// bridge's caller checks, the store file and the single-instance hand-over.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "shell/acl.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/single_instance.hpp"
#include "shell/store.hpp"
#include "../support/test_support.hpp"

namespace kavrin::shell {
namespace {

using kavrin::testing::TempDir;

// A small table built the way tools/embed_assets builds the real one.
struct TestTable {
  // Keys and packed values lie back to back in this one string, and each record holds offsets into
  // it. Offsets rather than pointers let the string grow while the table is being built.
  std::string blob;
  std::vector<AssetRecord> records;
  std::vector<std::string> hash_text;
  // These views point into hash_text, so they are taken in a second loop once that vector has
  // stopped growing. A reallocation would move its strings and could leave earlier views dangling.
  std::vector<std::string_view> hashes;
  AssetTable table{};

  explicit TestTable(std::vector<std::pair<std::string, std::string>> files) {
    // Sorting by key gives the order that the exact lookup needs. It also fixes the order of the
    // script hashes, which the policy test compares literally.
    std::sort(files.begin(), files.end());
    for (auto& [key, raw] : files) {
      // out_size goes into the encoder as the room available and comes out as the length written.
      // The resize below then cuts the unused tail, which would otherwise count as part of the
      // value.
      size_t out_size = BrotliEncoderMaxCompressedSize(raw.size()) + 16;
      std::string packed(out_size, '\0');
      BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                            reinterpret_cast<const uint8_t*>(raw.data()), &out_size,
                            reinterpret_cast<uint8_t*>(packed.data()));
      packed.resize(out_size);
      // The value's offset is not known until the key has been appended, so it starts at 0 and is
      // filled in two lines below. With ui(), the first key is /assets/chunk-a1b2c3d4.js, 25 bytes
      // long: its record has key offset 0, key size 25 and value offset 25.
      AssetRecord r{blob.size(), key.size(), 0, packed.size()};
      blob += key;
      r.value_offset = blob.size();
      blob += packed;
      records.push_back(r);
      // The hash text is made from the key instead of a digest of the script, so a test can write
      // down the expected policy by hand.
      if (key.ends_with(".js")) hash_text.push_back("'sha256-" + key + "'");
    }
    for (auto& h : hash_text) hashes.push_back(h);
    // The table borrows from the members above and owns nothing, so it is filled in last and is
    // usable just as long as this object lives.
    table = AssetTable{blob.data(), records.data(), records.size(), hashes.data(), hashes.size(), false};
  }
};

const std::string kPage = "<!doctype html><html><head><title>Kavrin</title></head><body></body></html>";

// The files are listed out of key order on purpose of the sort above. The font's length is given
// explicitly because its bytes contain a NUL: without the 6, the string would end after the first
// four bytes.
TestTable ui() {
  return TestTable({{"/index.html", kPage},
                    {"/assets/index-BhAAtnul.js", "console.log(1)"},
                    {"/assets/chunk-a1b2c3d4.js", "export const a = 1;"},
                    {"/assets/index-xeJoKIdx.css", "body{}"},
                    {"/assets/font-latin-400.woff2", std::string("wOF2\0\1", 6)}});
}

// An unknown path still gets an answer, the page, so a successful lookup proves little by itself.
// Each case therefore compares the key of the record that was served.
TEST(Assets, PathsAnswerTheRightRecord) {
  TestTable t = ui();
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/index-BhAAtnul.js", "/assets/index-BhAAtnul.js"},
      {"/assets/index-BhAAtnul.js/", "/assets/index-BhAAtnul.js"},  // one trailing slash is dropped
      {"/assets/index%2DBhAAtnul.js", "/assets/index-BhAAtnul.js"},  // percent escapes are decoded
      {"/settings", "/index.html"},                                   // unknown paths answer the page
      {"/ASSETS/INDEX-BHAATNUL.JS", "/index.html"},                   // keys are case-sensitive
      {"/assets/../index.html", "/index.html"},
  };
  for (const auto& c : cases) {
    auto served = serve_asset(t.table, c.path);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
  }
}

TEST(Assets, PageCarriesThePolicyWithEveryScriptHash) {
  TestTable t = ui();
  // /settings is no file in the table. Asking for it shows that the fallback answer has the same
  // body, type and policy as the page under its own name.
  auto page = serve_asset(t.table, "/settings");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, kPage);
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  // The hashes appear in table order, so chunk comes before index although ui() lists them the
  // other way round. The stylesheet and the font add none.
  EXPECT_EQ(page->csp, std::string(kContentSecurityPolicy) +
                           "; script-src 'self' 'sha256-/assets/chunk-a1b2c3d4.js' 'sha256-/assets/index-BhAAtnul.js'");
  auto script = serve_asset(t.table, "/assets/index-BhAAtnul.js");
  EXPECT_EQ(script->body, "console.log(1)");
  EXPECT_EQ(script->content_type, "text/javascript; charset=utf-8");
  // The policy belongs to the page; a script is answered with an empty one.
  EXPECT_TRUE(script->csp.empty());
  EXPECT_EQ(serve_asset(t.table, "/assets/font-latin-400.woff2")->content_type, "font/woff2");
  EXPECT_EQ(serve_asset(t.table, "/assets/index-xeJoKIdx.css")->content_type, "text/css; charset=utf-8");
}

TEST(Assets, PanelHostPageHasItsOwnSandboxedPolicy) {
  // Even with no assets at all: the page is the shell's own, never a file of the interface.
  TestTable t(std::vector<std::pair<std::string, std::string>>{{"/assets/a.js", "1"}});
  // This table has no /index.html, so the answer cannot come from the page fallback. That is also
  // why the longer path at the end of the test finds nothing.
  auto frame = serve_asset(t.table, "/panel-frame.html");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->content_type, "text/html; charset=utf-8");
  // Searching backwards from position 0 can match at the very start and nowhere else, which makes
  // this a prefix test. The policy may go on after these directives.
  EXPECT_EQ(frame->csp.rfind("sandbox allow-scripts; default-src 'none'; script-src 'unsafe-inline';", 0), 0u) << frame->csp;
  EXPECT_NE(frame->body.find("e.source!==parent"), std::string::npos);
  // Only that exact path; the page's policy is untouched for everything else.
  EXPECT_FALSE(serve_asset(t.table, "/panel-frame.html/x"));
}

// The fallback depends on /index.html being in the table. Without it an unknown path has no
// answer, while an exact key is still found.
TEST(Assets, WithoutAPageNothingIsServed) {
  TestTable t(std::vector<std::pair<std::string, std::string>>{{"/assets/a.js", "1"}});
  EXPECT_FALSE(serve_asset(t.table, "/missing"));
  EXPECT_TRUE(serve_asset(t.table, "/assets/a.js"));
}

TEST(Assets, EmbeddedTableServesThePageWithOneHashPerScript) {
  const AssetTable& t = embedded_assets();
  auto page = serve_asset(t, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->key, "/index.html");
  size_t scripts = 0;
  // One pass counts the scripts and compares each key with the one before it. The comparison is
  // strict, so a duplicate key fails just as a misplaced one does; the first key has no
  // predecessor and is skipped.
  for (size_t i = 0; i < t.record_count; ++i) {
    if (t.key(i).ends_with(".js")) ++scripts;
    if (i) {
      EXPECT_LT(t.key(i - 1), t.key(i)) << "the table must stay sorted for the exact lookup";
    }
  }
  size_t listed = 0;
  // Each hash opens with this quoted prefix, so counting the prefixes counts the hashes. Searching
  // on from p + 1 steps past the match just found; from p the loop would find it again without
  // end.
  for (size_t p = page->csp.find("'sha256-"); p != std::string::npos; p = page->csp.find("'sha256-", p + 1)) ++listed;
  EXPECT_EQ(listed, scripts);
}

// The second argument adds sources for scripts and the third for styles. 'self' is put first in
// script-src when missing and is not repeated when style-src has it already. With nothing to add,
// the policy comes back unchanged and gains no script-src.
TEST(Policy, NoncesAndHashesFollowSelf) {
  EXPECT_EQ(page_policy("default-src 'self'; script-src https://x", {"'nonce-1'", "'sha256-a'"}, {}),
            "default-src 'self'; script-src 'self' https://x 'nonce-1' 'sha256-a'");
  EXPECT_EQ(page_policy("default-src 'self'", {}, {}), "default-src 'self'");
  EXPECT_EQ(page_policy("style-src 'self' 'unsafe-inline'", {}, {"'nonce-2'"}),
            "style-src 'self' 'unsafe-inline' 'nonce-2'");
}

TEST(Grants, TheMainWindowGetsWhatTheTableGrants) {
  struct Case {
    const char* service;
    const char* command;
    bool allowed;
  } cases[] = {
      {"process", "restart", true},   {"process", "exit", false},      {"window", "minimize", true},
      {"window", "toggle_maximize", true}, {"window", "close", true},  {"window", "destroy", true},
      {"window", "set_title", false}, {"window", "show", false},       {"window", "hide", false},
      {"window", "maximize", false},  {"os", "hostname", false},       {"os", "platform", true},
      {"store", "load", true},        {"dialog", "open", true},        {"opener", "open_path", true},
      {"app", "app_hide", false},     {"webview", "print", false},     {"updater", "check", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_acl(c.service, c.command, "main", true).allowed, c.allowed) << c.service << "|" << c.command;
  }
  // os|platform is granted in the table above, so these two refusals can come only from the window
  // name and from the content not being local.
  EXPECT_FALSE(check_acl("os", "platform", "other", true).allowed) << "only window main";
  EXPECT_FALSE(check_acl("os", "platform", "main", false).allowed) << "only local content";
  EXPECT_EQ(acl_refusal("plugin:process|exit"), "Command plugin:process|exit not allowed by ACL");
  EXPECT_EQ(plugin_not_found("nope"), "plugin nope not found");
  EXPECT_TRUE(is_known_service("window-state"));
  EXPECT_FALSE(is_known_service("shell"));
}

TEST(Grants, OpenerAddressScope) {
  // The scopes are taken from the grant itself, so the addresses are judged by the rules the shell
  // applies and not by a set made up for the test.
  ScopeSet s = check_acl("opener", "open_url", "main", true).scopes;
  // The scheme is compared without regard to case. A permitted scheme is not enough: an https
  // address with an empty host or with a space in it is refused.
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.com/a", true}, {"http://example.com", true}, {"mailto:a@b.c", true},
      {"tel:+123", true},              {"HTTPS://example.com", true}, {"file:///etc/passwd", false},
      {"ftp://example.com/x", false},  {"javascript:alert(1)", false}, {"https:///nohost", false},
      {"https://a b", false},          {"", false},                    {"kavrin://app/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_in_scope(c.url, s), c.allowed) << c.url;
}

TEST(Grants, OpenerPathScopeCannotBeEscaped) {
  // The folder has to exist on disk, because the link case depends on resolving a real symbolic
  // link. docs/a.txt is never created, so a path to a missing file inside the home folder must be
  // accepted too.
  TempDir home;
  std::filesystem::create_directories(home / "docs");
  std::filesystem::create_symlink("/etc", home / "link-out");
  ScopeSet s = check_acl("opener", "open_path", "main", true).scopes;
  std::string h = home.path().string();
  // Paths are judged by where they lead. /docs/../docs/a.txt ends up inside and passes, while
  // /docs/../../x climbs one level above the home folder and is refused. The home folder itself is
  // outside the scope, which covers what lies below it.
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {h + "/docs/a.txt", true},
      {h + "/docs/../docs/a.txt", true},
      {h + "/../../etc/passwd", false},
      {h + "/docs/../../x", false},
      {h, false},
      {h + "/link-out/passwd", false},  // a link inside the home folder that leads out of it
      {"relative/path", false},
      {"/etc/passwd", false},
      {h + "x/file", false},  // a sibling whose name starts like the home folder
  };
  for (const auto& c : cases) EXPECT_EQ(path_in_scope(c.path, s, home.path()), c.allowed) << c.path;
}

TEST(Bridge, CallerChecks) {
  const std::string token = new_launch_token();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_NE(token, new_launch_token());
  BridgeCall call{"device_hostname", Json::object(), token, 1};
  // check_caller returns the reason for a refusal, so an empty result means the call may go on.
  EXPECT_FALSE(check_caller(call, token, {"main", "kavrin://app/"}));
  // The last digit changed, whatever it was.
  const std::string wrong = token.substr(0, 63) + (token.back() == '0' ? "1" : "0");
  // Each row changes one thing about the accepted call above, so a refusal can be traced to that
  // one check.
  struct Case {
    std::string token;
    std::string window;
    std::string uri;
    const char* why;
  } refused[] = {
      {"", "main", "kavrin://app/", "no token"},
      {wrong, "main", "kavrin://app/", "a wrong token"},
      {token, "other", "kavrin://app/", "another window"},
      {token, "main", "https://evil.example/", "another origin"},
      {token, "main", "about:blank", "a blank page"},
      {token, "main", "kavrinx://app/", "a look-alike scheme"},
  };
  for (const auto& c : refused) {
    BridgeCall bad{"device_hostname", Json::object(), c.token, 1};
    auto r = check_caller(bad, token, {c.window, c.uri});
    ASSERT_TRUE(r) << c.why;
    EXPECT_TRUE(r->starts_with("Command device_hostname not allowed: ")) << *r;
  }
  // A message without a command is no call at all. Missing or null arguments are milder: they
  // become an empty object, so that handlers can look up members without testing for null first.
  EXPECT_FALSE(parse_call(Json::parse(R"({"args":{}})")));
  auto p = parse_call(Json::parse(R"({"cmd":"x","args":null,"token":"t"})"));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->args.is_object());
  EXPECT_FALSE(p->id);  // without its number a call cannot be answered
  auto numbered = parse_call(Json::parse(R"({"cmd":"x","token":"t","id":42})"));
  ASSERT_TRUE(numbered && numbered->id);
  EXPECT_EQ(*numbered->id, 42u);
  // A negative number is dropped, but the call itself still parses; it is then treated like a call
  // that came without a number.
  EXPECT_FALSE(parse_call(Json::parse(R"({"cmd":"x","id":-1})"))->id);
  // The service name ends at the bar, so its hyphen stays part of it. A name without the plugin
  // prefix is not split and gives an empty result.
  auto name = split_plugin_name("plugin:window-state|save_window_state");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->service, "window-state");
  EXPECT_EQ(name->command, "save_window_state");
  EXPECT_FALSE(split_plugin_name("ssh_exec"));
}

// The page puts the large text back where the field says; whatever the shape, that gives the answer.
TEST(Bridge, AnswersCarryOneLargeTextBesideTheirJsonText) {
  // Exactly the limit counts as large; the case one character shorter shows that smaller texts
  // stay in the JSON.
  const std::string big(kLargeAnswerText, 'x');
  // Quotes, a backslash and a two-byte character would all change or need care under JSON
  // escaping. They must arrive unaltered when the text travels beside the JSON.
  const std::string big_quoted = "\"quoted\" \\ " + big + " \u00e9";
  struct Case {
    const char* why;
    Json envelope;
    // Three states: no value means nothing was taken out, an empty name means the whole answer is
    // the text, and any other name is the member it was taken from.
    std::optional<std::string> field;
    Json page_sees = nullptr;  // when not the envelope itself
  };
  const Case cases[] = {
      {"a saved store value", Json{{"ok", big}}, ""},
      {"a cloud answer's body", Json{{"ok", Json{{"status", 200}, {"body", big_quoted}}}}, "body"},
      {"the first large field only", Json{{"ok", Json{{"a", "small"}, {"b", big}, {"c", big}}}}, "b"},
      {"a refusal with a large text", Json{{"err", Json{{"kind", "io"}, {"message", big}}}}, "message"},
      {"small texts stay inside", Json{{"ok", Json{{"status", 200}, {"body", "{}"}}}}, std::nullopt},
      {"just under the size", Json{{"ok", std::string(kLargeAnswerText - 1, 'y')}}, std::nullopt},
      {"invalid UTF-8 stays, mended as every answer's text is", Json{{"ok", big + "\xff"}}, std::nullopt,
       Json{{"ok", big + "\xef\xbf\xbd"}}},
      {"a NUL cannot cross as a GVariant string", Json{{"ok", big + std::string(1, '\0')}}, std::nullopt},
      {"a large text in a list stays", Json{{"ok", Json::array({big})}}, std::nullopt},
      {"null", Json{{"ok", nullptr}}, std::nullopt},
  };
  for (const auto& c : cases) {
    AnswerParts parts = split_answer(c.envelope);
    EXPECT_EQ(parts.field, c.field) << c.why;
    Json back = Json::parse(parts.text);
    // Taking the text out trades its two quotes for the four letters of null, which is where the 2
    // comes from. For {"ok":"..."} with n plain characters, the envelope is n + 9 bytes, and the
    // remaining text of 11 bytes plus the value is n + 11.
    if (parts.field) {
      // Not in the text as well: its place there holds null.
      EXPECT_LE(parts.text.size() + parts.value.size(), c.envelope.dump().size() + 2) << c.why;
      // The envelope has a single member, ok or err, so its first value is the answer whichever of
      // the two it is. This puts the text back as the page would.
      Json& inner = back.begin().value();
      if (parts.field->empty()) inner = parts.value;
      else inner[*parts.field] = parts.value;
    }
    EXPECT_EQ(back, c.page_sees.is_null() ? c.envelope : c.page_sees) << c.why;
  }
}

TEST(Store, DamagedFileIsMovedAsideNotOverwritten) {
  TempDir dir;
  auto file = dir / "kavrin.json";
  kavrin::testing::write_file(file, "{\"kavrin.settings\": \"x\", broken");
  KvStore s(file);
  // load returns the path a damaged file was moved to, and an empty result when nothing had to be
  // moved. The store then starts empty and its own file name is free for the next save.
  auto moved = s.load();
  ASSERT_TRUE(moved);
  EXPECT_EQ(kavrin::testing::read_file(*moved), "{\"kavrin.settings\": \"x\", broken");
  EXPECT_EQ(s.length(), 0u);
  s.set("k", "v");
  // save reports failure as text, so an empty string means success.
  ASSERT_EQ(s.save(), "");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask removes the file type from the mode. What is left must be read and write for the
  // owner and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second store on the same file shows that the value reached the disk and was not just
  // remembered by the first.
  KvStore again(file);
  EXPECT_FALSE(again.load());
  EXPECT_EQ(again.get("k"), "v");
  EXPECT_TRUE(again.get("missing").is_null());
}

TEST(Store, NamesStayInsideTheDataFolder) {
  std::filesystem::path data = "/data";
  EXPECT_EQ(StoreRegistry::resolve(data, "kavrin.json"), data / "kavrin.json");
  // The rule is stricter than staying inside the folder: ./x would stay inside and is refused as
  // well. An empty name is refused too.
  for (const char* bad : {"", "/etc/passwd", "../x.json", "a/../../x", "./x"})
    EXPECT_FALSE(StoreRegistry::resolve(data, bad)) << bad;
}

TEST(Store, AKillDuringSaveLeavesTheOldOrTheNewFileWhole) {
  TempDir dir;
  auto file = dir / "kavrin.json";
  // The large value makes each save take longer, which gives the kill a better chance of landing
  // in the middle of one.
  const std::string big(200000, 'a');
  for (int round = 0; round < 5; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      KvStore s(file);
      // The child saves in an endless loop and ends only by being killed, so it never returns into
      // the test framework. The file outlives the rounds, so later kills also strike while an
      // existing file is being replaced.
      for (int i = 0;; ++i) {
        s.set("n", i);
        s.set("pad", big);
        s.save();
      }
    }
    // The delay grows from 20 to 72 ms in steps of 13, so the kills fall at different points of
    // the save. Waiting for the child afterwards makes sure it has stopped writing before the file
    // is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + round * 13));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    KvStore check(file);
    EXPECT_FALSE(check.load()) << "the file was damaged in round " << round;
    // A child killed before its first save has finished may leave no file, which is a valid
    // outcome. If the value is there, it must be complete.
    if (check.has("pad")) {
      EXPECT_EQ(check.get("pad"), big);
    }
  }
}

TEST(SingleInstance, SecondLaunchHandsOverAndTheLockFollowsTheProcess) {
  TempDir dir;
  std::atomic<int> calls{0};
  std::vector<std::string> got_args;
  std::string got_cwd;
  std::mutex mu;
  // The callback runs on the listener's thread, hence the lock around the strings. The counter
  // goes up last, after both strings have been stored.
  auto [role, first] = SingleInstance::acquire(dir.path(), "app.test", {}, "/", [&](auto args, auto cwd) {
    std::lock_guard lk(mu);
    got_args = std::move(args);
    got_cwd = std::move(cwd);
    ++calls;
  });
  ASSERT_EQ(role, SingleInstance::Role::Primary);
  // The same folder and name lead this call to the running instance. It passes on its arguments
  // and working folder and gets no instance of its own. The ü shows that text beyond ASCII
  // survives the trip.
  auto [role2, second] = SingleInstance::acquire(dir.path(), "app.test", {"--x", "ü"}, "/tmp/elsewhere", nullptr);
  EXPECT_EQ(role2, SingleInstance::Role::HandedOver);
  EXPECT_EQ(second, nullptr);
  // The running instance takes the hand-over on its own listener thread: wait for it, briefly.
  for (int i = 0; i < 500 && calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(calls.load(), 1);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(got_args, (std::vector<std::string>{"--x", "ü"}));
    EXPECT_EQ(got_cwd, "/tmp/elsewhere");
  }
  struct stat st{};
  ASSERT_EQ(::stat((dir / "app.test.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the socket is private";
  // The first instance has to be gone before the next acquire; while it lived, that call would be
  // handed over like the second.
  first.reset();
  auto [role3, third] = SingleInstance::acquire(dir.path(), "app.test", {}, "/", nullptr);
  EXPECT_EQ(role3, SingleInstance::Role::Primary) << "the lock goes with the instance that held it";
}

}  // namespace
}  // namespace kavrin::shell
