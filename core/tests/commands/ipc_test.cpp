// The IPC tool end to end: a real process, its data folder in a temporary HOME.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "base/json.hpp"
#include "../support/test_support.hpp"

using kavrin::Json;

namespace {
std::vector<Json> run_ipc(const kavrin::testing::TempDir& home, const std::string& input) {
  kavrin::testing::write_file(home / "input.jsonl", input);
  std::string cmd = "env -i PATH=/usr/bin:/bin HOME=" + home.path().string() + " " KAVRIN_IPC_BIN " < " +
                    (home / "input.jsonl").string();
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);
  std::vector<Json> lines;
  std::istringstream ss(out);
  std::string line;
  while (std::getline(ss, line)) lines.push_back(Json::parse(line));
  return lines;
}
}  // namespace

TEST(IpcTool, AnswersCommandsAndRefusals) {
  kavrin::testing::TempDir home;
  auto lines = run_ipc(home,
                       R"({"id":1,"cmd":"device_hostname","args":{}})"
                       "\n"
                       R"({"id":2,"cmd":"sftp_lis","args":{}})"
                       "\n"
                       R"({"id":3,"cmd":"ssh_exec","args":{"sessionId":"s"}})"
                       "\n");
  std::map<int, Json> by_id;
  for (auto& l : lines) by_id[l["id"].get<int>()] = l;
  ASSERT_EQ(by_id.size(), 3u);
  EXPECT_TRUE(by_id[1]["ok"].is_string());
  EXPECT_FALSE(by_id[1]["ok"].get<std::string>().empty());
  EXPECT_EQ(by_id[2]["err"], "Command sftp_lis not found");
  EXPECT_EQ(by_id[3]["err"],
            "invalid args `command` for command `ssh_exec`: command ssh_exec missing required key command");
  // The data folder follows XDG defaults under HOME.
  EXPECT_TRUE(std::filesystem::is_directory(home / ".local/share/app.kavrin.desktop/recipes"));
}
