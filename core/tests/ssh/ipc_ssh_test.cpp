// The SSH commands through the kavrin-ipc tool: a real core process, two jump hosts, each answer
// read before the next call goes out.
#include <gtest/gtest.h>

#include <fstream>

#include "../support/ipc_client.hpp"
#include "ssh_support.hpp"

using namespace kavrin;
using namespace kavrin::testing;
namespace te = kavrin::testenv;

TEST(SshIpc, ConnectThroughTwoJumpsExecAndDisconnect) {
  te::Sshd a, b, target;
  TempDir home;
  IpcClient ipc(home, {"PATH=/usr/bin:/bin"});
  auto limit = std::chrono::seconds(60);  // a connect through two jumps on a busy machine
  auto hop = [](const te::Sshd& s) {
    return Json{{"host", "127.0.0.1"}, {"port", s.port()}, {"username", te::kDashUser},
                {"credentials", password_creds(te::kDashPassword)}};
  };
  Json req = request_for(target, te::kBashUser, password_creds(te::kBashPassword));
  req["jumps"] = {hop(a), hop(b)};

  // Each unknown key is refused in turn; the interface retries with the fingerprint added.
  std::vector<std::string> accepted;
  Json answer;
  for (int attempt = 0; attempt < 4; ++attempt) {
    req["acceptFingerprints"] = accepted;
    answer = ipc.call("ssh_connect", {{"request", req}}, limit);
    if (answer.contains("ok")) break;
    ASSERT_EQ(answer["err"]["kind"], "host_key_unknown") << answer.dump();
    accepted.push_back(answer["err"]["data"]["fingerprint"]);
  }
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(accepted, (std::vector<std::string>{a.host_fingerprint(), b.host_fingerprint(), target.host_fingerprint()}));
  auto snap = answer["ok"];
  EXPECT_EQ(snap["jumpCount"], 2);
  EXPECT_EQ(snap["username"], te::kBashUser);
  std::string bash_home = std::string("/home/") + te::kBashUser;
  EXPECT_EQ(snap["environment"]["homeDir"], bash_home);
  EXPECT_EQ(snap["environment"]["shell"], "/bin/bash");
  std::string id = snap["id"];

  auto exec = ipc.call("ssh_exec", {{"sessionId", id}, {"command", "echo hi; exit 3"}}, limit);
  EXPECT_EQ(exec["ok"], Json({{"stdout", "hi\n"}, {"stderr", ""}, {"exitCode", 3}}));
  // The file commands answer on the same session, through both jumps.
  EXPECT_EQ(ipc.call("sftp_home", {{"sessionId", id}}, limit)["ok"], bash_home);
  auto listing = ipc.call("sftp_list", {{"sessionId", id}, {"path", ""}}, limit);
  EXPECT_EQ(listing["ok"]["path"], bash_home) << listing.dump();
  auto list = ipc.call("ssh_sessions", Json::object());
  ASSERT_EQ(list["ok"].size(), 1u);
  EXPECT_EQ(list["ok"][0]["id"], id);
  EXPECT_EQ(ipc.call("known_hosts_list", Json::object())["ok"].size(), 3u);
  EXPECT_TRUE(ipc.call("ssh_disconnect", {{"sessionId", id}}, limit)["ok"].is_null());
  EXPECT_EQ(ipc.call("ssh_sessions", Json::object())["ok"].size(), 0u);
  EXPECT_EQ(ipc.call("ssh_exec", {{"sessionId", id}, {"command", "true"}})["err"]["kind"], "session_not_found");
  EXPECT_TRUE(ipc.events_named("session://disconnected").empty());
}

namespace {
// The process's peak resident memory, in bytes (VmHWM of /proc/<pid>/status).
[[maybe_unused]] size_t peak_memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}
}  // namespace

TEST(SshIpc, ACommandsOutputHasACeiling) {
  te::Sshd target;
  TempDir home;
  IpcClient ipc(home, {"PATH=/usr/bin:/bin"});
  auto limit = std::chrono::seconds(60);
  Json req = request_for(target, te::kBashUser, password_creds(te::kBashPassword));
  req["acceptFingerprints"] = {target.host_fingerprint()};
  auto connected = ipc.call("ssh_connect", {{"request", req}}, limit);
  ASSERT_TRUE(connected.contains("ok")) << connected.dump();
  std::string id = connected["ok"]["id"];
  const std::string ceiling = "SSH protocol error: the command printed more than 16 MiB, the most kept of one command; it was ended";

  // 128 MiB is refused at the limit, and the core never holds it: it used to answer it whole at
  // several times its size in memory.
  auto flood = ipc.call("ssh_exec", {{"sessionId", id}, {"command", "head -c 134217728 /dev/zero"}}, limit);
  EXPECT_EQ(flood["err"]["kind"], "ssh") << flood.dump().substr(0, 200);
  EXPECT_EQ(flood["err"]["message"], ceiling);
#ifndef __SANITIZE_ADDRESS__  // AddressSanitizer's quarantine keeps up to 256 MiB of freed blocks resident
  EXPECT_LT(peak_memory(ipc.pid()), size_t(100) << 20);
#endif

  // The limit counts both outputs together; output up to it is answered whole, and the session
  // goes on after a refusal.
  struct Case {
    const char* command;
    bool answered;
  };
  const Case cases[] = {
      {"head -c 8388608 /dev/zero; head -c 8388608 /dev/zero >&2", true},
      {"head -c 8388608 /dev/zero; head -c 8388609 /dev/zero >&2", false},
      {"echo still here", true},
  };
  for (const auto& c : cases) {
    auto a = ipc.call("ssh_exec", {{"sessionId", id}, {"command", c.command}}, limit);
    if (c.answered) {
      ASSERT_TRUE(a.contains("ok")) << c.command << ": " << a.dump().substr(0, 200);
      EXPECT_EQ(a["ok"]["exitCode"], 0) << c.command;
    } else {
      EXPECT_EQ(a["err"]["message"], ceiling) << c.command;
    }
  }
}
