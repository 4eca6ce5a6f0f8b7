// The PuTTY reader on registry exports in the encodings regedit and editors write (UTF-16LE with
// its mark, UTF-8 with CR LF, UTF-8 with a mark), and convert_ppk with the real puttygen on keys
// made here and with stand-ins on PATH (one that hangs, one that reports what it was given).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "../../testenv/ssh_env.hpp"
#include "../support/test_support.hpp"
#include "import/putty.hpp"
#include "import_support.hpp"

using namespace kavrin;
using namespace kavrin::imports;
using namespace std::chrono_literals;
using kavrin::testing::aliases;
using kavrin::testing::crlf;
using kavrin::testing::EnvGuard;
using kavrin::testing::error_of;
using kavrin::testing::forwards_json;
using kavrin::testing::host_named;
using kavrin::testing::TempDir;
using kavrin::testing::utf16le_with_bom;
using kavrin::testing::write_file;
namespace fs = std::filesystem;

namespace {

const std::string kSessions = "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\";

// A .ppk made from a fresh OpenSSH key by the real puttygen.
fs::path make_ppk(const fs::path& dir, const std::string& name, const std::string& passphrase = "") {
  auto key = testenv::make_key(dir, name, "ed25519");
  fs::path ppk = dir / (name + ".ppk");
  std::vector<std::string> argv = {"puttygen", key.path.string(), "-O", "private", "-o", ppk.string()};
  if (!passphrase.empty()) {
    testenv::spit(dir / "pass", passphrase + "\n");
    argv.insert(argv.end(), {"--new-passphrase", (dir / "pass").string()});
  }
  if (testenv::run(argv) != 0) throw std::runtime_error("puttygen could not write " + ppk.string());
  return ppk;
}

void write_script(const fs::path& p, const std::string& body) { testenv::spit(p, "#!/bin/sh\n" + body, 0755); }

std::vector<std::string> export_lines() {
  return {
      "Windows Registry Editor Version 5.00",
      "",
      "; values outside any session are nobody's",
      "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY]",
      "\"HostName\"=\"outside\"",
      "",
      kSessions + "Default%20Settings]",
      "\"HostName\"=\"defaults\"",
      "",
      kSessions + "My%20Server]",
      "\"HostName\"=\" 10.0.0.5 \"",
      "\"PortNumber\"=dword:00000016",
      "\"UserName\"=\"deploy\"",
      "\"Protocol\"=\"ssh\"",
      "\"PublicKeyFile\"=\"C:\\\\Users\\\\me\\\\key.ppk\"",
      "\"PortForwardings\"=\"L8080=localhost:80,R9000=8000,D1080,4L2222=db:22, ,x1=a:1,L9=nowhere,Rbad=a:1\"",
      "",
      kSessions + "caf%C3%A9%20100%]",
      "\"HostName\"=\"cafe\"",
      "\"PortNumber\"=dword:0000ffff",
      "\"UserName\"=\"\"",
      "\"Protocol\"=\"SSH\"",
      "\"TerminalType\"=\"xterm\"",
      "\"Colour0\"=hex:00,01",
      "",
      "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\sessions\\lower]",
      "\"HostName\"=\"lower.example\"",
      "\"PortNumber\"=dword:00010000",
      "\"Protocol\"=\"2\"",
      "",
      kSessions + "telnet]",
      "\"HostName\"=\"t.example\"",
      "\"Protocol\"=\"telnet\"",
      "",
      kSessions + "no-host]",
      "\"HostName\"=\"  \"",
      "",
      kSessions + "escapes]",
      "\"HostName\"=\"e.example\"",
      "\"UserName\"=\"say \\\"hi\\\" \\\\o/\"",
      "\"PortNumber\"=dword:",
      "broken line without an equals sign",
      "",
      kSessions + "My%20Server]",
      "\"HostName\"=\"again.example\"",
  };
}

}  // namespace

TEST(PuttyImport, ReadsTheExportInEveryEncoding) {
  TempDir dir;
  EnvGuard env({{"USER", "alice"}});
  const auto lines = export_lines();
  std::string utf8;
  for (const auto& l : lines) utf8 += l + "\n";
  const std::pair<const char*, std::string> files[] = {
      {"utf16le.reg", utf16le_with_bom(crlf(lines))},
      {"crlf.reg", crlf(lines)},
      {"bom.reg", "\xEF\xBB\xBF" + utf8},
  };
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    write_file(dir / name, bytes);
    auto got = putty_import((dir / name).string());
    EXPECT_EQ(got.source, "putty");
    EXPECT_EQ(got.path, (dir / name).string());
    EXPECT_EQ(aliases(got), (std::vector<std::string>{"My Server", "café 100%", "lower", "escapes", "My Server"}));
    const auto& my = got.hosts[0];
    EXPECT_EQ(my.host, "10.0.0.5");
    EXPECT_EQ(my.port, 22);
    EXPECT_EQ(my.username, "deploy");
    EXPECT_EQ(my.identity_file, "C:\\Users\\me\\key.ppk");  // a .ppk not on this machine: kept, not converted
    EXPECT_EQ(my.private_key, std::nullopt);
    EXPECT_EQ(forwards_json(my), Json::parse(R"([
      {"kind":"local","bindHost":"127.0.0.1","bindPort":8080,"targetHost":"localhost","targetPort":80},
      {"kind":"remote","bindHost":"127.0.0.1","bindPort":9000,"targetHost":"127.0.0.1","targetPort":8000},
      {"kind":"dynamic","bindHost":"127.0.0.1","bindPort":1080,"targetHost":null,"targetPort":null}
    ])"));
    const auto& cafe = got.hosts[1];
    EXPECT_EQ(cafe.port, 65535);
    EXPECT_EQ(cafe.username, "alice");
    EXPECT_EQ(cafe.identity_file, std::nullopt);
    EXPECT_EQ(got.hosts[2].host, "lower.example");
    EXPECT_EQ(got.hosts[2].port, 22);
    EXPECT_EQ(got.hosts[3].username, "say \"hi\" \\o/");
    EXPECT_EQ(got.hosts[3].port, 22);
    EXPECT_EQ(got.hosts[4].host, "again.example");
  }
}

TEST(PuttyImport, ProxyMethods) {
  TempDir dir;
  struct Case {
    std::string method;
    std::string user;
    std::string port;
    std::optional<std::string> jump;
    std::optional<std::string> note;
  };
  const Case cases[] = {
      {"dword:00000000", "bob", "dword:00000016", std::nullopt, std::nullopt},
      {"dword:00000001", "bob", "dword:00000438", std::nullopt, "SOCKS 4 proxy gw:1080 not imported"},
      {"dword:00000002", "", "dword:00000438", std::nullopt, "SOCKS 5 proxy gw:1080 not imported"},
      {"dword:00000003", "", "dword:00000c38", std::nullopt, "HTTP proxy gw:3128 not imported"},
      {"dword:00000004", "", "dword:00000017", std::nullopt, "Telnet proxy gw:23 not imported"},
      {"dword:00000005", "", "", std::nullopt, "Local command proxy not imported"},
      {"dword:00000006", "bob", "dword:00000016", "bob@gw", std::nullopt},
      {"dword:00000007", "bob", "dword:000008ae", "bob@gw:2222", std::nullopt},
      {"dword:00000008", " ", "dword:00000016", "gw", std::nullopt},
      {"dword:00000006", "", "", "gw", std::nullopt},
      {"dword:00000009", "", "", std::nullopt, "Type 9 proxy gw not imported"},
      {"\"ssh\"", "bob", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.port);
    std::vector<std::string> lines = {kSessions + "s]", "\"HostName\"=\"h\"", "\"ProxyHost\"=\"gw\"", "\"ProxyMethod\"=" + c.method};
    if (!c.user.empty()) lines.push_back("\"ProxyUsername\"=\"" + c.user + "\"");
    if (!c.port.empty()) lines.push_back("\"ProxyPort\"=" + c.port);
    write_file(dir / "p.reg", crlf(lines));
    auto got = putty_import((dir / "p.reg").string());
    ASSERT_EQ(got.hosts.size(), 1u);
    EXPECT_EQ(got.hosts[0].proxy_jump, c.jump);
    EXPECT_EQ(got.hosts[0].proxy_note, c.note);
  }
  // An SSH proxy without a proxy host is no jump host.
  write_file(dir / "p.reg", crlf({kSessions + "s]", "\"HostName\"=\"h\"", "\"ProxyHost\"=\"\"", "\"ProxyMethod\"=dword:00000006"}));
  EXPECT_EQ(putty_import((dir / "p.reg").string()).hosts[0].proxy_jump, std::nullopt);
}

TEST(PuttyImport, ConvertsAndInlinesKeys) {
  TempDir dir;
  auto plain = make_ppk(dir.path(), "plain");
  auto locked = make_ppk(dir.path(), "locked", "secret");
  auto openssh = testenv::make_key(dir.path(), "openssh", "ed25519");
  write_file(dir / "k.reg", crlf({
                                    kSessions + "plain]", "\"HostName\"=\"a\"", "\"PublicKeyFile\"=\"" + plain.string() + "\"",
                                    kSessions + "locked]", "\"HostName\"=\"b\"", "\"PublicKeyFile\"=\"" + locked.string() + "\"",
                                    kSessions + "openssh]", "\"HostName\"=\"c\"", "\"PublicKeyFile\"=\"" + openssh.path.string() + "\"",
                                    kSessions + "public]", "\"HostName\"=\"d\"", "\"PublicKeyFile\"=\"" + openssh.path.string() + ".pub\"",
                                }));
  auto got = putty_import((dir / "k.reg").string());
  ASSERT_EQ(got.hosts.size(), 4u);
  ASSERT_TRUE(got.hosts[0].private_key);
  EXPECT_TRUE(got.hosts[0].private_key->starts_with("-----BEGIN OPENSSH PRIVATE KEY-----")) << *got.hosts[0].private_key;
  // The converted key is the same key: ssh-keygen derives the same public key from it.
  write_file(dir / "converted", *got.hosts[0].private_key);
  fs::permissions(dir / "converted", fs::perms::owner_read | fs::perms::owner_write);
  std::string derived;
  ASSERT_EQ(testenv::run({"ssh-keygen", "-y", "-f", (dir / "converted").string()}, &derived), 0);
  EXPECT_EQ(derived.substr(0, 80), testenv::slurp(dir / "plain.pub").substr(0, 80));
  EXPECT_EQ(got.hosts[1].identity_file, locked.string());
  EXPECT_EQ(got.hosts[1].private_key, std::nullopt);
  EXPECT_EQ(got.hosts[2].private_key, openssh.private_text());
  EXPECT_EQ(got.hosts[3].private_key, std::nullopt);
}

TEST(PuttyConvertPpk, Refusals) {
  TempDir dir;
  auto ppk = make_ppk(dir.path(), "k");
  auto locked = make_ppk(dir.path(), "locked", "secret");
  write_file(dir / "key.txt", "x");
  write_file(dir / ".ppk", "x");
  fs::create_directories(dir / "folder.ppk");
  const std::string d = dir.path().string();
  using E = std::pair<std::string, std::string>;
  EXPECT_EQ(error_of([&] { convert_ppk(d + "/key.txt"); }), E("invalid", "Expected a .ppk private key file."));
  EXPECT_EQ(error_of([&] { convert_ppk(d + "/.ppk"); }), E("invalid", "Expected a .ppk private key file."));
  EXPECT_EQ(error_of([&] { convert_ppk(d + "/gone.PPK"); }), E("io", "Key file not found: " + d + "/gone.PPK"));
  EXPECT_EQ(error_of([&] { convert_ppk(d + "/folder.ppk"); }), E("io", "Key file not found: " + d + "/folder.ppk"));
  // A passphrase cannot be asked for: a clear failure, at once.
  auto t0 = std::chrono::steady_clock::now();
  auto [kind, message] = error_of([&] { convert_ppk(locked.string()); });
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(kind, "key");
  EXPECT_EQ(message,
            "Invalid private key: puttygen failed: the key is protected by a passphrase. Use the SSH agent, or remove the "
            "passphrase in PuTTYgen and import again.");
  {
    EnvGuard env({{"PATH", d + "/empty-bin"}});
    EXPECT_EQ(error_of([&] { convert_ppk(ppk.string()); }),
              E("invalid", "Could not convert .ppk — install puttygen (PuTTY) or use the SSH agent."));
  }
}

TEST(PuttyConvertPpk, RunsPuttygenSafely) {
  TempDir dir;
  auto ppk = make_ppk(dir.path(), "k");
  fs::copy_file(ppk, dir / "-k.ppk");
  // A name that begins with "-" is not taken for an option.
  char old_cwd[4096];
  ASSERT_TRUE(::getcwd(old_cwd, sizeof old_cwd));
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  std::string converted;
  EXPECT_NO_THROW(converted = convert_ppk("-k.ppk"));
  EXPECT_NE(converted.find("OPENSSH PRIVATE KEY"), std::string::npos);

  // A stand-in that reports its arguments, its session and terminal, and its input.
  fs::create_directories(dir / "bin");
  write_script(dir / "bin" / "puttygen",
               "echo '-----BEGIN OPENSSH PRIVATE KEY-----'\n"
               "printf 'args:'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo\n"
               "set -- $(cut -d' ' -f6,7 /proc/$$/stat); echo \"self: $$ session: $1 tty: $2\"\n"
               "echo \"input: $(wc -c)\"\n");
  {
    EnvGuard env({{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}});
    std::string out = convert_ppk("-k.ppk");
    EXPECT_NE(out.find("args: [./-k.ppk] [-O] [private-openssh] [-o] [/dev/stdout]"), std::string::npos) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("self: (\\d+) session: (\\d+) tty: (\\d+)"))) << out;
    EXPECT_EQ(m[1], m[2]) << "not in a session of its own";
    EXPECT_EQ(m[3], "0") << "it has a controlling terminal";
    EXPECT_NE(out.find("input: 0"), std::string::npos) << out;
  }
  EXPECT_EQ(::chdir(old_cwd), 0);

  // Stand-ins for puttygen's failures.
  struct Case {
    const char* what;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"a failure", "echo '  it broke  ' >&2; exit 1", "Invalid private key: puttygen failed: it broke"},
      {"no key in the output", "echo hello", "Invalid private key: puttygen did not produce an OpenSSH private key."},
      {"bytes that are not UTF-8", "printf 'PRIVATE KEY \\377'", "Invalid private key: puttygen returned non-UTF-8 output."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_script(dir / "bin" / "puttygen", c.body + "\n");
    EnvGuard env({{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}});
    EXPECT_EQ(error_of([&] { convert_ppk(ppk.string()); }), std::make_pair(std::string("key"), c.message));
  }
}

TEST(PuttyConvertPpk, AHangingPuttygenIsStoppedAtTheLimit) {
  TempDir dir;
  auto ppk = make_ppk(dir.path(), "k");
  fs::create_directories(dir / "bin");
  // It waits for a passphrase that never comes, through a child that holds its output open.
  write_script(dir / "bin" / "puttygen", "sleep 30 & echo $! > '" + (dir / "pid").string() + "'\nwait\n");
  EnvGuard env({{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}});
  write_file(dir / "s.reg", crlf({kSessions + "s]", "\"HostName\"=\"h\"", "\"PublicKeyFile\"=\"" + ppk.string() + "\""}));
  auto t0 = std::chrono::steady_clock::now();
  auto [kind, message] = error_of([&] { convert_ppk(ppk.string(), 300ms); });
  EXPECT_EQ(kind, "key");
  EXPECT_EQ(message, "Invalid private key: puttygen did not finish within 0.3 seconds.");
  // In an import the key is left out and the host still comes.
  auto got = putty_import((dir / "s.reg").string(), 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_EQ(got.hosts.size(), 1u);
  EXPECT_EQ(got.hosts[0].private_key, std::nullopt);
  EXPECT_EQ(got.hosts[0].identity_file, ppk.string());
  pid_t child = std::stoi(testenv::slurp(dir / "pid"));
  for (int i = 0; i < 200 && ::kill(child, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(child, 0), 0) << "the stand-in's child outlived the limit";
}
