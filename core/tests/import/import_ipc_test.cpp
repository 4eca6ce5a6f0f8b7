// The four import commands through kavrin-ipc with the environment of a user: a temporary HOME with
// an OpenSSH config naming a real key, USER and USERNAME variations, a UTF-16 PuTTY export with a
// .ppk that the real puttygen converts, a MobaXterm file, and the errors as the interface gets them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "../../testenv/ssh_env.hpp"
#include "../support/ipc_client.hpp"
#include "import_support.hpp"

using kavrin::Json;
using kavrin::testing::crlf;
using kavrin::testing::IpcClient;
using kavrin::testing::IpcOptions;
using kavrin::testing::TempDir;
using kavrin::testing::utf16le_with_bom;
using kavrin::testing::write_file;
namespace fs = std::filesystem;
namespace testenv = kavrin::testenv;
using namespace std::chrono_literals;

namespace {

std::map<int, Json> run_ipc(const TempDir& home, std::vector<std::string> env, const std::vector<Json>& calls) {
  IpcClient ipc(home, IpcOptions{std::move(env), {}, "/", {}});
  for (const auto& c : calls) ipc.send(c[0].get<std::string>(), c[1]);
  EXPECT_EQ(ipc.finish(30s), 0);
  EXPECT_EQ(ipc.answers().size(), calls.size());
  return ipc.answers();
}

}  // namespace

TEST(ImportIpc, OpenSshConfigFromHome) {
  TempDir home;
  fs::create_directories(home / ".ssh");
  auto key = testenv::make_key(home / ".ssh", "id_ed25519", "ed25519");
  write_file(home / ".ssh" / "config",
             "\xEF\xBB\xBFHost bastion\n  HostName 127.0.0.1\n  Port 2200\n  User ops\n"
             "Host inner !skip *.lan\n  HostName 10.0.0.7\n  ProxyJump bastion\n  IdentityFile ~/.ssh/id_ed25519\n"
             "  LocalForward 15432 db:5432\n");
  const std::string h = home.path().string();
  auto r = run_ipc(home, {"PATH=/usr/bin:/bin", "USERNAME=win-user"},
                   {{"ssh_config_import", Json::object()}, {"ssh_config_import", {{"path", nullptr}}}});
  Json want = {
      {"source", "ssh_config"},
      {"path", h + "/.ssh/config"},
      {"hosts",
       {{{"alias", "bastion"}, {"host", "127.0.0.1"}, {"port", 2200}, {"username", "ops"}, {"identityFile", nullptr},
         {"privateKey", nullptr}, {"proxyJump", nullptr}, {"forwards", Json::array()}, {"proxyNote", nullptr},
         {"hostNote", nullptr}},
        {{"alias", "inner"},
         {"host", "10.0.0.7"},
         {"port", 22},
         {"username", "win-user"},
         {"identityFile", h + "/.ssh/id_ed25519"},
         {"privateKey", key.private_text()},
         {"proxyJump", "bastion"},
         {"forwards",
          {{{"kind", "local"}, {"bindHost", "127.0.0.1"}, {"bindPort", 15432}, {"targetHost", "db"}, {"targetPort", 5432}}}},
         {"proxyNote", nullptr},
         {"hostNote", nullptr}}}},
  };
  EXPECT_EQ(r[1]["ok"], want);
  EXPECT_EQ(r[2]["ok"], want);
  EXPECT_EQ(r[1]["ok"].dump(), want.dump()) << "keys out of the contract's order";

  // Without the file: the default path in the message.
  fs::remove(home / ".ssh" / "config");
  auto e = run_ipc(home, {"PATH=/usr/bin:/bin"}, {{"ssh_config_import", Json::object()}});
  EXPECT_EQ(e[1]["err"]["kind"], "io");
  EXPECT_EQ(e[1]["err"]["message"], "could not read " + h + "/.ssh/config: No such file or directory (os error 2)");
}

TEST(ImportIpc, PuttyAndMobaxtermFiles) {
  TempDir home;
  auto key = testenv::make_key(home.path(), "id", "ed25519");
  fs::path ppk = home / "id.ppk";
  ASSERT_EQ(testenv::run({"puttygen", key.path.string(), "-O", "private", "-o", ppk.string()}), 0);
  write_file(home / "sessions.reg",
             utf16le_with_bom(crlf({"Windows Registry Editor Version 5.00", "",
                                    "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\Web%20One]",
                                    "\"HostName\"=\"10.0.0.5\"", "\"PublicKeyFile\"=\"" + ppk.string() + "\"",
                                    "\"ProxyHost\"=\"gw\"", "\"ProxyMethod\"=dword:00000002", "\"ProxyPort\"=dword:00000438"})));
  write_file(home / "s.mxtsessions", "[Bookmarks]\r\nbox=#109#0%box.example%2222%%%-1%0%gw.example\r\n");
  auto r = run_ipc(home, {"PATH=/usr/bin:/bin", "USER=alice", "USERNAME=bob"},
                   {{"putty_import", {{"path", (home / "sessions.reg").string()}}},
                    {"mobaxterm_import", {{"path", (home / "s.mxtsessions").string()}}},
                    {"putty_convert_ppk", {{"path", ppk.string()}}},
                    {"putty_convert_ppk", {{"path", (home / "id").string()}}},
                    {"putty_import", {{"path", (home / "nope.reg").string()}}},
                    {"putty_import", Json::object()}});
  const Json& putty = r[1]["ok"];
  EXPECT_EQ(putty["source"], "putty");
  ASSERT_EQ(putty["hosts"].size(), 1u);
  const Json& web = putty["hosts"][0];
  EXPECT_EQ(web["alias"], "Web One");
  EXPECT_EQ(web["username"], "alice");
  EXPECT_EQ(web["identityFile"], ppk.string());
  ASSERT_TRUE(web["privateKey"].is_string());
  EXPECT_TRUE(web["privateKey"].get<std::string>().starts_with("-----BEGIN OPENSSH PRIVATE KEY-----"));
  EXPECT_EQ(web["proxyJump"], nullptr);
  EXPECT_EQ(web["proxyNote"], "SOCKS 5 proxy gw:1080 not imported");

  const Json& moba = r[2]["ok"];
  EXPECT_EQ(moba["source"], "mobaxterm");
  ASSERT_EQ(moba["hosts"].size(), 1u);
  EXPECT_EQ(moba["hosts"][0]["host"], "box.example");
  EXPECT_EQ(moba["hosts"][0]["port"], 2222);
  EXPECT_EQ(moba["hosts"][0]["username"], "root");
  EXPECT_EQ(moba["hosts"][0]["proxyJump"], "gw.example");

  // The same key; the format's check words are random, so only the shape is the same.
  ASSERT_TRUE(r[3]["ok"].is_string());
  EXPECT_TRUE(r[3]["ok"].get<std::string>().starts_with("-----BEGIN OPENSSH PRIVATE KEY-----"));
  EXPECT_EQ(r[3]["ok"].get<std::string>().size(), web["privateKey"].get<std::string>().size());
  EXPECT_EQ(r[4]["err"], (Json{{"data", nullptr}, {"kind", "invalid"}, {"message", "Expected a .ppk private key file."}}));
  EXPECT_EQ(r[5]["err"]["kind"], "io");
  EXPECT_EQ(r[5]["err"]["message"], "could not read " + (home / "nope.reg").string() + ": No such file or directory (os error 2)");
  ASSERT_TRUE(r[6]["err"].is_string()) << r[6];
  EXPECT_NE(r[6]["err"].get<std::string>().find("missing required key path"), std::string::npos) << r[6];

  // Without puttygen on the search path the import still answers, without the key.
  auto n = run_ipc(home, {"PATH=" + (home / "no-bin").string()},
                   {{"putty_import", {{"path", (home / "sessions.reg").string()}}},
                    {"putty_convert_ppk", {{"path", ppk.string()}}}});
  EXPECT_EQ(n[1]["ok"]["hosts"][0]["privateKey"], nullptr);
  EXPECT_EQ(n[1]["ok"]["hosts"][0]["username"], "root");
  EXPECT_EQ(n[2]["err"]["message"], "Could not convert .ppk — install puttygen (PuTTY) or use the SSH agent.");
}
