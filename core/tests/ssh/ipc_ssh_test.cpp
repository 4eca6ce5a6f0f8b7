// The SSH commands through the kavrin-ipc tool: a real core process, two jump hosts, each answer
// read before the next call goes out.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "ssh_support.hpp"

using namespace kavrin;
using namespace kavrin::testing;
namespace te = kavrin::testenv;

namespace {

class IpcProcess {
 public:
  explicit IpcProcess(const std::filesystem::path& home) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::string h = "HOME=" + home.string();
      char* env[] = {const_cast<char*>("PATH=/usr/bin:/bin"), h.data(), nullptr};
      ::execle(KAVRIN_IPC_BIN, KAVRIN_IPC_BIN, (char*)nullptr, env);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~IpcProcess() {
    if (to_) ::fclose(to_);
    int st;
    ::waitpid(pid_, &st, 0);
    if (from_) ::fclose(from_);
  }

  // Sends one call and answers its reply line; events on the way are kept.
  Json call(const std::string& cmd, const Json& args) {
    int id = ++next_;
    std::string line = Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    std::fputs(line.c_str(), to_);
    std::fflush(to_);
    char* buf = nullptr;
    size_t cap = 0;
    for (;;) {
      if (::getline(&buf, &cap, from_) <= 0) break;
      auto j = Json::parse(buf);
      if (j.contains("event")) {
        events.push_back(j);
        continue;
      }
      if (j["id"] == id) {
        std::free(buf);
        return j;
      }
    }
    std::free(buf);
    return Json();
  }

  std::vector<Json> events;

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  int next_ = 0;
};

}  // namespace

TEST(SshIpc, ConnectThroughTwoJumpsExecAndDisconnect) {
  te::Sshd a, b, target;
  TempDir home;
  IpcProcess ipc(home.path());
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
    answer = ipc.call("ssh_connect", {{"request", req}});
    if (answer.contains("ok")) break;
    ASSERT_EQ(answer["err"]["kind"], "host_key_unknown") << answer.dump();
    accepted.push_back(answer["err"]["data"]["fingerprint"]);
  }
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(accepted, (std::vector<std::string>{a.host_fingerprint(), b.host_fingerprint(), target.host_fingerprint()}));
  auto snap = answer["ok"];
  EXPECT_EQ(snap["jumpCount"], 2);
  EXPECT_EQ(snap["username"], te::kBashUser);
  EXPECT_EQ(snap["environment"]["homeDir"], "/home/kvbash");
  EXPECT_EQ(snap["environment"]["shell"], "/bin/bash");
  std::string id = snap["id"];

  auto exec = ipc.call("ssh_exec", {{"sessionId", id}, {"command", "echo hi; exit 3"}});
  EXPECT_EQ(exec["ok"], Json({{"stdout", "hi\n"}, {"stderr", ""}, {"exitCode", 3}}));
  // The file commands answer on the same session, through both jumps.
  EXPECT_EQ(ipc.call("sftp_home", {{"sessionId", id}})["ok"], "/home/kvbash");
  auto listing = ipc.call("sftp_list", {{"sessionId", id}, {"path", ""}});
  EXPECT_EQ(listing["ok"]["path"], "/home/kvbash") << listing.dump();
  auto list = ipc.call("ssh_sessions", Json::object());
  ASSERT_EQ(list["ok"].size(), 1u);
  EXPECT_EQ(list["ok"][0]["id"], id);
  EXPECT_EQ(ipc.call("known_hosts_list", Json::object())["ok"].size(), 3u);
  EXPECT_TRUE(ipc.call("ssh_disconnect", {{"sessionId", id}})["ok"].is_null());
  EXPECT_EQ(ipc.call("ssh_sessions", Json::object())["ok"].size(), 0u);
  EXPECT_EQ(ipc.call("ssh_exec", {{"sessionId", id}, {"command", "true"}})["err"]["kind"], "session_not_found");
  for (auto& e : ipc.events) EXPECT_NE(e["event"], "session://disconnected");
}
