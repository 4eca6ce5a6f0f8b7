// The local commands end to end through kavrin-ipc: argument decoding, the blocking pool and the
// error objects.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "../support/ipc_client.hpp"

using kavrin::Json;
using kavrin::testing::IpcClient;
using kavrin::testing::IpcOptions;
using kavrin::testing::read_file;
using kavrin::testing::TempDir;
using kavrin::testing::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
// One run of the tool on a batch of calls, from the root folder: all of them are sent before the end
// of the input, as a file on its standard input would be.
std::map<int, Json> run_ipc(const TempDir& home, const std::vector<Json>& calls) {
  IpcClient ipc(home, IpcOptions{{"PATH=/usr/bin:/bin"}, {}, "/", {}});
  for (const auto& c : calls) ipc.send(c[0].get<std::string>(), c[1]);
  EXPECT_EQ(ipc.finish(30s), 0);
  EXPECT_EQ(ipc.answers().size(), calls.size());
  return ipc.answers();
}
}  // namespace

TEST(LocalIpc, CommandsEndToEnd) {
  // The tool runs the calls of one input at once, so each batch holds calls that do not depend on
  // each other.
  TempDir home;
  std::string dir = (home / "work dir").string();
  std::string odd = dir + "/-it's \"odd\"\nname.txt";
  auto w = run_ipc(home, {{"local_write_text", {{"path", odd}, {"contents", "a\r\nb"}}}});
  EXPECT_EQ(w[1]["ok"], nullptr);

  auto r = run_ipc(home, {
                             {"local_home", Json::object()},
                             {"local_read_text", {{"path", odd}}},
                             {"local_sniff", {{"path", odd}}},
                             {"local_copy", {{"from", odd}, {"to", dir + "/copy"}}},
                             {"local_list", {{"path", "  "}}},
                             {"local_create_directory", {{"path", dir}}},
                         });
  EXPECT_EQ(r[1]["ok"], home.path().string());
  EXPECT_EQ(r[2]["ok"], (Json{{"text", "a\r\nb"}, {"invalidUtf8", false}}));
  EXPECT_EQ(r[3]["ok"], (Json{{"text", true}}));
  EXPECT_EQ(r[4]["ok"], nullptr);
  EXPECT_EQ(read_file(dir + "/copy"), "a\r\nb");
  EXPECT_EQ(r[5]["ok"]["path"], fs::canonical(home.path()).string());
  bool listed = false;
  for (const auto& e : r[5]["ok"]["entries"]) listed |= e["name"] == "work dir" && e["kind"] == "directory";
  EXPECT_TRUE(listed);
  EXPECT_EQ(r[6]["err"]["kind"], "io");
  EXPECT_EQ(r[6]["err"]["message"], "File exists (os error 17)");

  auto f = run_ipc(home, {
                             {"local_rename", {{"from", odd}, {"to", dir + "/copy"}}},
                             {"local_remove", {{"path", dir + "/nope"}, {"recursive", false}}},
                             {"local_remove", {{"path", dir}}},
                             {"files_place_on_desktop", {{"paths", Json::array()}}},
                             {"files_open_with", {{"path", dir + "/gone"}, {"application", nullptr}}},
                         });
  EXPECT_EQ(f[1]["err"], (Json{{"data", nullptr}, {"kind", "invalid"}, {"message", dir + "/copy already exists."}}));
  EXPECT_EQ(f[2]["err"]["message"], "No such file or directory (os error 2)");
  EXPECT_EQ(f[3]["err"],
            "invalid args `recursive` for command `local_remove`: command local_remove missing required key recursive");
  EXPECT_EQ(f[4]["err"]["message"], "Nothing to save.");
  EXPECT_EQ(f[5]["err"]["message"], dir + "/gone does not exist.");

  auto g = run_ipc(home, {{"local_remove", {{"path", dir}, {"recursive", true}}}});
  EXPECT_EQ(g[1]["ok"], nullptr);
  EXPECT_FALSE(fs::exists(dir));
}

TEST(LocalIpc, DesktopAndInvalidUtf8) {
  TempDir home;
  write_file(home / "latin1.txt", "caf\xE9");
  auto r = run_ipc(home, {
                             {"local_read_text", {{"path", (home / "latin1.txt").string()}}},
                             {"files_place_on_desktop", {{"paths", {(home / "latin1.txt").string()}}}},
                         });
  EXPECT_EQ(r[1]["ok"], (Json{{"text", "caf\xEF\xBF\xBD"}, {"invalidUtf8", true}}));
  EXPECT_EQ(r[2]["ok"], (Json::array({(home / "Desktop" / "latin1.txt").string()})));
  EXPECT_EQ(read_file(home / "Desktop" / "latin1.txt"), "caf\xE9");
}
