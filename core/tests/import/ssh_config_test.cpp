// The OpenSSH config reader on fixture files: Host blocks and their patterns, keyword forms, the
// port and user rules, IdentityFile forms with real keys, forwards, and the read failures.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "../../testenv/ssh_env.hpp"
#include "../support/test_support.hpp"
#include "import/ssh_config.hpp"
#include "import_support.hpp"

using namespace kavrin;
using namespace kavrin::imports;
using kavrin::testing::aliases;
using kavrin::testing::EnvGuard;
using kavrin::testing::error_of;
using kavrin::testing::forwards_json;
using kavrin::testing::host_named;
using kavrin::testing::TempDir;
using kavrin::testing::write_file;
namespace fs = std::filesystem;

namespace {

SessionImport parse_text(const TempDir& dir, const std::string& text) {
  write_file(dir / "config", text);
  return parse_ssh_config((dir / "config").string());
}

}  // namespace

TEST(SshConfigImport, BlocksPatternsAndKeywordForms) {
  TempDir dir;
  EnvGuard env({{"USER", "alice"}});
  auto got = parse_text(dir, R"(# settings before the first Host line are nobody's
User early
Port 1

Host *
  User star
  Port 99
Host web db !bad *.lan h?st
  HostName=10.0.0.5
  PORT 2222
  ProxyJump bob@gw:2200
Host
  HostName ignored
Host quoted
  hostname = "h q"
  Port 70000
  User first
  User second
  HostName second-hostname
Host zero letters
  Port 0
  Match host foo
  User after-match
  Include other.conf
Host letters
  Port abc
  User
Host !only-negated
  HostName x
Host web
  HostName second-web
)");
  EXPECT_EQ(aliases(got), (std::vector<std::string>{"web", "db", "quoted", "zero", "letters", "letters", "web"}));
  EXPECT_EQ(got.source, "ssh_config");
  EXPECT_EQ(got.path, (dir / "config").string());
  struct Want {
    size_t index;
    std::string host;
    uint16_t port;
    std::string user;
    std::optional<std::string> jump;
  };
  const Want want[] = {
      {0, "10.0.0.5", 2222, "alice", "bob@gw:2200"},  // the * block reaches nobody
      {1, "10.0.0.5", 2222, "alice", "bob@gw:2200"},
      {2, "\"h q\"", 22, "first", std::nullopt},  // quotes kept, 70000 invalid, first values count
      {3, "zero", 0, "after-match", std::nullopt},  // port 0 is valid; after Match stays in the block
      {4, "letters", 0, "after-match", std::nullopt},
      {5, "letters", 22, "", std::nullopt},  // a User without value is the empty name
      {6, "second-web", 22, "alice", std::nullopt},
  };
  for (const auto& w : want) {
    const auto& h = got.hosts[w.index];
    SCOPED_TRACE(h.alias + " #" + std::to_string(w.index));
    EXPECT_EQ(h.host, w.host);
    EXPECT_EQ(h.port, w.port);
    EXPECT_EQ(h.username, w.user);
    EXPECT_EQ(h.proxy_jump, w.jump);
    EXPECT_EQ(h.identity_file, std::nullopt);
    EXPECT_EQ(h.private_key, std::nullopt);
    EXPECT_TRUE(h.forwards.empty());
    EXPECT_EQ(h.proxy_note, std::nullopt);
    EXPECT_EQ(h.host_note, std::nullopt);
  }
}

TEST(SshConfigImport, HostNameTokens) {
  // %h is the alias each host was asked for and %% a percent sign, as OpenSSH expands them; any
  // other token leaves the value as written and marks the host, which then is not importable.
  TempDir dir;
  struct Case {
    const char* hostname;
    const char* alias;
    std::string host;
    std::optional<std::string> note;
  };
  const Case cases[] = {
      {"10.0.0.%h", "7", "10.0.0.7", std::nullopt},
      {"%h.internal.lan", "db", "db.internal.lan", std::nullopt},
      {"%h-%h", "a", "a-a", std::nullopt},
      {"100%%.example", "p", "100%.example", std::nullopt},
      {"%%h", "q", "%h", std::nullopt},  // the escape comes first: a literal "%h"
      {"plain.example", "r", "plain.example", std::nullopt},
      {"10.0.0.%p", "s", "10.0.0.%p", "HostName 10.0.0.%p holds %p, which cannot be expanded here"},
      {"%h.%r", "t", "%h.%r", "HostName %h.%r holds %r, which cannot be expanded here"},
      {"host%", "u", "host%", "HostName host% holds %, which cannot be expanded here"},
  };
  std::string text;
  for (const auto& c : cases) text += std::string("Host ") + c.alias + "\n  HostName " + c.hostname + "\n";
  // One block, two aliases: each gets its own expansion.
  text += "Host web1 web2\n  HostName %h.example\n";
  auto got = parse_text(dir, text);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hostname);
    const auto& h = host_named(got, c.alias);
    EXPECT_EQ(h.host, c.host);
    EXPECT_EQ(h.host_note, c.note);
  }
  EXPECT_EQ(host_named(got, "web1").host, "web1.example");
  EXPECT_EQ(host_named(got, "web2").host, "web2.example");
  EXPECT_EQ(host_named(got, "t").to_json()["hostNote"], "HostName %h.%r holds %r, which cannot be expanded here");
  EXPECT_TRUE(host_named(got, "7").to_json()["hostNote"].is_null());
}

TEST(SshConfigImport, ByteOrderMarkAndLineEndings) {
  TempDir dir;
  // A UTF-8 mark does not hide the first Host line; CR LF and Unicode blanks are trimmed.
  auto bom = parse_text(dir, "\xEF\xBB\xBFHost first\r\n\xC2\xA0 HostName a.example\r\n");
  ASSERT_EQ(aliases(bom), std::vector<std::string>{"first"});
  EXPECT_EQ(bom.hosts[0].host, "a.example");
  // Written as UTF-16 by a Windows editor.
  write_file(dir / "config16", kavrin::testing::utf16le_with_bom("Host w16\r\n  HostName b.example\r\n"));
  auto wide = parse_ssh_config((dir / "config16").string());
  ASSERT_EQ(aliases(wide), std::vector<std::string>{"w16"});
  EXPECT_EQ(wide.hosts[0].host, "b.example");
  EXPECT_TRUE(parse_text(dir, "# only a comment\n\n   # another\n").hosts.empty());
}

TEST(SshConfigImport, UserFallbackFromTheEnvironment) {
  TempDir dir;
  struct Case {
    std::optional<std::string> user, username;
    std::string want;
  };
  const Case cases[] = {
      {"alice", "bob", "alice"},
      {std::nullopt, "bob", "bob"},
      {std::nullopt, std::nullopt, "root"},
      {"", "bob", ""},  // set but empty still counts
      {std::string("\xFF"), "bob", "bob"},  // not text
  };
  for (const auto& c : cases) {
    EnvGuard env({{"USER", c.user}, {"USERNAME", c.username}});
    auto got = parse_text(dir, "Host h\n  HostName x\n");
    ASSERT_EQ(got.hosts.size(), 1u);
    EXPECT_EQ(got.hosts[0].username, c.want);
  }
}

TEST(SshConfigImport, IdentityFileForms) {
  TempDir home;
  EnvGuard env({{"HOME", home.path().string()}});
  fs::create_directories(home / ".ssh");
  auto key = testenv::make_key(home / ".ssh", "id_ed25519", "ed25519");
  auto pem = testenv::make_key(home / ".ssh", "id_rsa", "rsa", "", /*pem=*/true);
  fs::create_directories(home / "conf" / "keys");
  testenv::make_key(home / "conf" / "keys", "id", "ed25519");
  fs::copy_file(key.path, home / ".ssh" / "a=b");
  write_file(home / "conf" / "config", R"(Host tilde
  IdentityFile ~/.ssh/id_ed25519
  IdentityFile ~/.ssh/id_rsa
Host pem
  IdentityFile ~/.ssh/id_rsa
Host public
  IdentityFile ~/.ssh/id_ed25519.pub
Host missing
  IdentityFile ~/.ssh/nope
Host relative
  IdentityFile keys/id
Host quoted
  IdentityFile "~/.ssh/id_ed25519"
Host equals
  IdentityFile ~/.ssh/a=b
Host tilde-only
  IdentityFile ~
)");
  auto got = parse_ssh_config((home / "conf" / "config").string());
  const std::string h = home.path().string();
  struct Want {
    const char* alias;
    std::string file;
    std::optional<std::string> key;
  };
  const Want want[] = {
      {"tilde", h + "/.ssh/id_ed25519", key.private_text()},  // only the first IdentityFile counts
      {"pem", h + "/.ssh/id_rsa", pem.private_text()},
      {"public", h + "/.ssh/id_ed25519.pub", std::nullopt},
      {"missing", h + "/.ssh/nope", std::nullopt},
      {"relative", "keys/id", testenv::slurp(home / "conf" / "keys" / "id")},  // read beside the config
      {"quoted", "\"~/.ssh/id_ed25519\"", std::nullopt},
      {"equals", h + "/.ssh/a=b", key.private_text()},  // "=" inside a value is the value's
      {"tilde-only", "~", std::nullopt},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.alias);
    const auto& got_host = host_named(got, w.alias);
    EXPECT_EQ(got_host.identity_file, w.file);
    EXPECT_EQ(got_host.private_key, w.key);
  }
}

TEST(SshConfigImport, Forwards) {
  TempDir dir;
  auto got = parse_text(dir, R"(Host f
  DynamicForward 1080
  RemoteForward 9000
  RemoteForward 9001 host-without-port
  RemoteForward [::1]:9002 db:5432
  LocalForward 8080 localhost:80
  LocalForward 0.0.0.0:8081 :81
  LocalForward 8082 localhost:80 extra
  LocalForward 70000 localhost:80
  DynamicForward   localhost:1081
  DynamicForward nope
)");
  ASSERT_EQ(got.hosts.size(), 1u);
  Json want = Json::parse(R"([
    {"kind":"local","bindHost":"127.0.0.1","bindPort":8080,"targetHost":"localhost","targetPort":80},
    {"kind":"local","bindHost":"0.0.0.0","bindPort":8081,"targetHost":"","targetPort":81},
    {"kind":"remote","bindHost":"[::1]","bindPort":9002,"targetHost":"db","targetPort":5432},
    {"kind":"dynamic","bindHost":"127.0.0.1","bindPort":1080,"targetHost":null,"targetPort":null},
    {"kind":"dynamic","bindHost":"localhost","bindPort":1081,"targetHost":null,"targetPort":null}
  ])");
  EXPECT_EQ(forwards_json(got.hosts[0]), want);
}

TEST(SshConfigImport, ReadFailures) {
  TempDir home;
  {
    EnvGuard env({{"HOME", home.path().string()}});
    auto [kind, message] = error_of([] { ssh_config_import(std::nullopt); });
    EXPECT_EQ(kind, "io");
    EXPECT_EQ(message, "could not read " + home.path().string() + "/.ssh/config: No such file or directory (os error 2)");
  }
  {
    // Without HOME the folder is the passwd entry's, as everywhere else in the core; a Windows
    // USERPROFILE means nothing here.
    write_file(home / ".ssh" / "config", "Host from-profile\n");
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_TRUE(pw && pw->pw_dir && *pw->pw_dir);
    const std::string want = (fs::path(pw->pw_dir) / ".ssh" / "config").string();
    for (const char* empty_home : {static_cast<const char*>(nullptr), ""}) {
      EnvGuard env({{"HOME", empty_home ? std::optional<std::string>(empty_home) : std::nullopt},
                    {"USERPROFILE", home.path().string()}});
      std::string read;
      try {
        read = ssh_config_import(std::nullopt).path;
      } catch (const CoreError& e) {
        read = e.message();  // no config in that folder: the message names the path tried
      }
      EXPECT_NE(read.find(want), std::string::npos) << read;
      EXPECT_EQ(read.find(home.path().string()), std::string::npos) << read;
    }
  }
  write_file(home / "latin1", "Host caf\xE9\n");
  EXPECT_EQ(error_of([&] { ssh_config_import((home / "latin1").string()); }).second,
            "could not read " + (home / "latin1").string() + ": stream did not contain valid UTF-8");
  EXPECT_EQ(error_of([&] { ssh_config_import(home.path().string()); }).second,
            "could not read " + home.path().string() + ": Is a directory (os error 21)");
}
