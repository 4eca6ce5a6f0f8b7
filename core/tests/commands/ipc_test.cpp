// The IPC tool end to end: a real process, its data folder in a temporary HOME.
#include <gtest/gtest.h>

#include "../support/ipc_client.hpp"

using kavrin::Json;
using kavrin::testing::IpcClient;
using namespace std::chrono_literals;

TEST(IpcTool, AnswersCommandsAndRefusals) {
  // Three lines at once, then the end of the input: every call is answered before the tool exits.
  kavrin::testing::TempDir home;
  IpcClient ipc(home, {"PATH=/usr/bin:/bin"});
  ipc.send("device_hostname", Json::object());
  ipc.send("sftp_lis", Json::object());
  ipc.send("ssh_exec", {{"sessionId", "s"}});
  EXPECT_EQ(ipc.finish(30s), 0);
  auto by_id = ipc.answers();
  ASSERT_EQ(by_id.size(), 3u);
  EXPECT_TRUE(by_id[1]["ok"].is_string());
  EXPECT_FALSE(by_id[1]["ok"].get<std::string>().empty());
  EXPECT_EQ(by_id[2]["err"], "Command sftp_lis not found");
  EXPECT_EQ(by_id[3]["err"],
            "invalid args `command` for command `ssh_exec`: command ssh_exec missing required key command");
  // The data folder follows XDG defaults under HOME.
  EXPECT_TRUE(std::filesystem::is_directory(home / ".local/share/app.kavrin.desktop/recipes"));
}
