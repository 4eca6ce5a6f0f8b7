// Shared by the host-services suites: one sshd with the fake tools per suite, kavrin-ipc sessions
// for the test users, processes started as a given user, and unit files under a fixed name prefix
// in the real /etc/systemd/system, removed also when a test fails.
#pragma once
#include <grp.h>
#include <pwd.h>

#include "../../../testenv/fakes.hpp"
#include "../ssh/ssh_support.hpp"
#include "../support/ipc_client.hpp"

namespace kavrin::testing {

namespace te = kavrin::testenv;

struct TestUser {
  const char* name;
  const char* password;
};
// gtest names the parameter by this in test names and messages.
inline void PrintTo(const TestUser& u, std::ostream* os) { *os << u.name; }
inline const TestUser kBash{te::kBashUser, te::kBashPassword};
inline const TestUser kDash{te::kDashUser, te::kDashPassword};
inline const TestUser kPlain{te::kPlainUser, te::kPlainPassword};

inline unsigned uid_of(const std::string& user) {
  auto* pw = ::getpwnam(user.c_str());
  return pw ? pw->pw_uid : ~0u;
}

// The unit files a test writes into /etc/systemd/system: every name starts with prefix(), and the
// guard removes them (and their drop-in folders) when it goes.
class SystemUnitGuard {
 public:
  SystemUnitGuard() : prefix_("kvtest-" + std::to_string(::getpid()) + "-") { sweep(); }
  ~SystemUnitGuard() { sweep(); }
  const std::string& prefix() const { return prefix_; }
  std::filesystem::path path(const std::string& name) const { return "/etc/systemd/system/" + prefix_ + name; }

 private:
  void sweep() const {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/etc/systemd/system", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with(prefix_)) std::filesystem::remove_all(it->path(), ec);
  }
  std::string prefix_;
};

// A process of `user` (its uid and gid), in a process group of its own; killed and reaped with the
// object.
class UserProcess {
 public:
  UserProcess(const std::string& user, std::vector<std::string> argv) {
    auto* pw = ::getpwnam(user.c_str());
    if (!pw) throw std::runtime_error("no user " + user);
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::setgroups(0, nullptr);
      if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~UserProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // Whether it still runs (not ended, not a zombie).
  bool alive() const {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
    std::string stat = te::slurp("/proc/" + std::to_string(pid_) + "/stat");
    auto rp = stat.rfind(')');
    return rp != std::string::npos && stat[rp + 2] != 'Z';
  }
  // Its nice value from /proc (the 19th field).
  int nice() const {
    std::string stat = te::slurp("/proc/" + std::to_string(pid_) + "/stat");
    std::istringstream ss(stat.substr(stat.rfind(')') + 2));
    std::string f;
    for (int i = 0; i < 17; ++i) ss >> f;
    return std::stoi(f);
  }

 private:
  pid_t pid_ = -1;
};

// A kavrin-ipc process with helpers for one suite's server.
class ServicesIpc : public IpcClient {
 public:
  ServicesIpc(const TempDir& home, const te::Sshd& sshd) : IpcClient(home, {"PATH=/usr/bin:/bin"}), sshd_(sshd) {
    Json rec = {{"host", "127.0.0.1"},
                {"port", sshd.port()},
                {"keyType", "ssh-ed25519"},
                {"fingerprint", sshd.host_fingerprint()},
                {"acceptedAt", "2026-01-01T00:00:00+00:00"}};
    auto a = call("known_hosts_trust", {{"record", rec}});
    EXPECT_TRUE(a.contains("ok")) << a.dump();
  }
  // A new session of `user`; its id.
  std::string connect(const TestUser& user) {
    auto a = call("ssh_connect", {{"request", request_for(sshd_, user.name, password_creds(user.password))}},
                  std::chrono::seconds(30));
    if (!a.contains("ok")) throw std::runtime_error("connect failed: " + a.dump());
    return a["ok"]["id"];
  }
  // The answer's value; a failure fails the test with its text.
  Json ok(const std::string& cmd, Json args) {
    auto a = call(cmd, std::move(args), std::chrono::seconds(30));
    EXPECT_TRUE(a.contains("ok")) << cmd << ": " << a.dump();
    return a.contains("ok") ? a["ok"] : Json();
  }
  // The error's message; a success fails the test.
  std::string fails(const std::string& cmd, Json args) {
    auto a = call(cmd, std::move(args), std::chrono::seconds(30));
    EXPECT_TRUE(a.contains("err")) << cmd << " succeeded: " << a.dump();
    if (!a.contains("err")) return "";
    EXPECT_EQ(a["err"]["kind"], "invalid") << a.dump();
    return a["err"]["message"];
  }

 private:
  const te::Sshd& sshd_;
};

// One sshd with the fake tools for a whole suite.
struct FakeServer {
  te::FakeTools fakes;
  std::unique_ptr<te::Sshd> sshd;
  // `remember`: the fakes answer repeated pure calls without starting Python (FakeTools::remember_answers).
  explicit FakeServer(bool remember = false) {
    if (remember) fakes.remember_answers();
    te::SshdOptions o;
    o.extra = fakes.sshd_lines();
    sshd = std::make_unique<te::Sshd>(o);
  }
};

// A suite with one fake server for all its tests, run for each test user, with the secret watcher
// on everything a test does.
class FakeServerSuite : public ::testing::TestWithParam<TestUser> {
 protected:
  static void SetUpTestSuite() { server_ = new FakeServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    fakes().clear_log();
    watch_ = std::make_unique<te::SecretWatcher>(GetParam().password);
  }
  void TearDown() override {
    EXPECT_GT(watch_->passes(), 0u);
    EXPECT_EQ(watch_->stop(), std::vector<std::string>{});
  }
  te::FakeTools& fakes() { return server_->fakes; }
  // A tool's logged calls as "uid sudoUser argv…" ("-" when not run through sudo).
  std::vector<std::string> calls_of(const std::string& tool) {
    std::vector<std::string> out;
    for (auto& c : fakes().calls(tool)) {
      std::string line = std::to_string(c.uid) + " " + (c.sudo_user.empty() ? "-" : c.sudo_user);
      for (auto& a : c.argv) line += " " + a;
      out.push_back(line);
    }
    return out;
  }
  // The parameter user's prefix in calls_of, as itself and as root through sudo.
  std::string me() { return std::to_string(uid_of(GetParam().name)) + " -"; }
  std::string root() { return std::string("0 ") + GetParam().name; }

  static inline FakeServer* server_ = nullptr;
  std::unique_ptr<te::SecretWatcher> watch_;
  TempDir home_;
};

inline std::string user_name(const ::testing::TestParamInfo<TestUser>& info) { return info.param.name; }

}  // namespace kavrin::testing
