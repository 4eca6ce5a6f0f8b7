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

TEST(IpcTool, LinesOfTheWrongShapeAreAnsweredNotFatal) {
  // Each line gets its error answer and the tool goes on: a line nested 50,000 levels deep (it used to
  // overflow the stack in a copy), lines that are not objects, a `cmd` that is not a text.
  kavrin::testing::TempDir home;
  struct Recording : IpcClient {
    using IpcClient::IpcClient;
    std::vector<Json> seen;  // answers in arrival order, also those without a number
    void observe(const Json& j) override {
      if (!j.contains("event")) seen.push_back(j);
    }
  } ipc(home, std::vector<std::string>{"PATH=/usr/bin:/bin"});
  auto& seen = ipc.seen;
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  const std::string shape = "kavrin-ipc: bad input line: not of the form {id, cmd, args}";
  struct Case {
    std::string line;
    Json id;
    std::string err;
  };
  const Case cases[] = {
      {R"({"id":1,"cmd":"device_hostname","args":)" + deep + "}", nullptr,
       "kavrin-ipc: bad input line: nested more than 256 levels deep"},
      {"[1,2,3]", nullptr, shape},
      {R"("device_hostname")", nullptr, shape},
      {R"({"id":4,"cmd":5,"args":{}})", 4, shape},
      {R"({"id":5,"cmd":["device_hostname"]})", 5, shape},
  };
  for (const auto& c : cases) ipc.send_line(c.line);
  Json alive = ipc.call("device_hostname", Json::object());
  EXPECT_TRUE(alive["ok"].is_string()) << alive;
  ASSERT_EQ(seen.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(seen[i]["id"], cases[i].id) << i;
    EXPECT_EQ(seen[i]["err"], cases[i].err) << i;
  }
  EXPECT_EQ(ipc.finish(30s), 0);
}
