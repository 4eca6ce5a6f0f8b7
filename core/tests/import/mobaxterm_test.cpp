// The MobaXterm reader on session lines in both forms (the one-"=" lines real files hold and the
// two-"=" form), with its field rules, the jump-host search and a Windows-1252 file.
#include <gtest/gtest.h>

#include "../../testenv/ssh_env.hpp"
#include "../support/test_support.hpp"
#include "import/mobaxterm.hpp"
#include "import_support.hpp"

using namespace kavrin;
using namespace kavrin::imports;
using kavrin::testing::aliases;
using kavrin::testing::crlf;
using kavrin::testing::TempDir;
using kavrin::testing::write_file;

TEST(MobaxtermImport, SessionLines) {
  TempDir dir;
  auto key = testenv::make_key(dir.path(), "id", "ed25519");
  const std::string k = key.path.string();
  write_file(dir / "s.mxtsessions",
             crlf({
                 "[Bookmarks]",
                 "SubRep=",
                 "ImgNum=42",
                 "; a comment=x=#109#0%comment%22%u",
                 "web=#109#0%10.0.0.5%2222%deploy%%-1%-1%%%22%%0%0%0%%%-1%0%0%0%%1080%%0%0%1#MobaFont%10%0%0%-1%15%236,236,236#0# #-1",
                 "x=two=#109#0%two.example%22%%%%0%-1%22%10.0.0.9%",
                 "x=old=#98#0%old.example%abc%ann%%",
                 "both=#98#0%wrong%1%x#109#0%right%70000%bob%%" + k + "%bob@gw.example:2200%later.example",
                 "none=0%nomarker%22%u",
                 "nohost=#109#0% %22%u",
                 "ppk=#109#0%p.example%22%u%%C:\\Keys\\ID.PPK%",
                 "pathlike=#109#0%q.example%22%u%%%_ProfileDir_\\keys\\id.pem%C:\\x\\key.ppk%/home/me/id.key%id_rsa.pub%gw.example",
                 "readable=#109#0%r.example%22%u%%" + k + "%0%-1%22",
                 "=#109#0%noname.example%22%u",
                 "web=#109#0%again.example%22%u",
             }));
  auto got = mobaxterm_import((dir / "s.mxtsessions").string());
  EXPECT_EQ(got.source, "mobaxterm");
  EXPECT_EQ(aliases(got), (std::vector<std::string>{"web", "two", "old", "both", "ppk", "pathlike", "readable", "web"}));
  struct Want {
    std::string host;
    uint16_t port;
    std::string user;
    std::optional<std::string> file, key, jump;
  };
  const Want want[] = {
      {"10.0.0.5", 2222, "deploy", std::nullopt, std::nullopt, std::nullopt},  // fields "-1", "0", "1080": no jump host
      {"two.example", 22, "root", std::nullopt, std::nullopt, "10.0.0.9"},
      {"old.example", 22, "ann", std::nullopt, std::nullopt, std::nullopt},
      {"right", 22, "bob", k, key.private_text(), "bob@gw.example:2200"},
      {"p.example", 22, "u", "C:\\Keys\\ID.PPK", std::nullopt, std::nullopt},
      {"q.example", 22, "u", std::nullopt, std::nullopt, "gw.example"},  // paths are never the jump host
      {"r.example", 22, "u", k, key.private_text(), std::nullopt},
      {"again.example", 22, "u", std::nullopt, std::nullopt, std::nullopt},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& h = got.hosts[i];
    SCOPED_TRACE(h.alias);
    EXPECT_EQ(h.host, want[i].host);
    EXPECT_EQ(h.port, want[i].port);
    EXPECT_EQ(h.username, want[i].user);
    EXPECT_EQ(h.identity_file, want[i].file);
    EXPECT_EQ(h.private_key, want[i].key);
    EXPECT_EQ(h.proxy_jump, want[i].jump);
    EXPECT_TRUE(h.forwards.empty());
  }
}

TEST(MobaxtermImport, Encodings) {
  TempDir dir;
  // MobaXterm writes its files in the Windows code page: é is 0xE9, € is 0x80.
  write_file(dir / "cp1252.mxtsessions", "[Bookmarks]\r\nCaf\xE9 \x80=#109#0%c.example%22%Jos\xE9%\r\n");
  auto got = mobaxterm_import((dir / "cp1252.mxtsessions").string());
  ASSERT_EQ(got.hosts.size(), 1u);
  EXPECT_EQ(got.hosts[0].alias, "Café €");
  EXPECT_EQ(got.hosts[0].username, "José");
  // UTF-8 (with or without its mark) is read as UTF-8.
  write_file(dir / "utf8.ini", "\xEF\xBB\xBF" "Café=#109#0%c.example%22%José%\n");
  got = mobaxterm_import((dir / "utf8.ini").string());
  ASSERT_EQ(got.hosts.size(), 1u);
  EXPECT_EQ(got.hosts[0].alias, "Café");
  EXPECT_EQ(got.hosts[0].username, "José");
  auto [kind, message] = kavrin::testing::error_of([&] { mobaxterm_import((dir / "missing").string()); });
  EXPECT_EQ(kind, "io");
  EXPECT_EQ(message, "could not read " + (dir / "missing").string() + ": No such file or directory (os error 2)");
}
