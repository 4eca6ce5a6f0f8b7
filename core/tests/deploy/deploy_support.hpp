// Shared by the deploy suites: one sshd with the fake tools and the full server PATH, one whose
// PATH lacks rsync and sha256sum, remote folders owned by the test user, an in-process core with a
// session of that user, and runs waited for by their record.
#pragma once
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "../../../testenv/fakes.hpp"
#include "../ssh/ssh_support.hpp"
#include "deploy/runs.hpp"

namespace kavrin::testing {

namespace te = kavrin::testenv;
namespace fs = std::filesystem;

struct DeployUser {
  const char* name;
  const char* password;
};
inline void PrintTo(const DeployUser& u, std::ostream* os) { *os << u.name; }
inline const DeployUser kDeployBash{te::kBashUser, te::kBashPassword};
inline const DeployUser kDeployDash{te::kDashUser, te::kDashPassword};
inline std::string deploy_user_name(const ::testing::TestParamInfo<DeployUser>& info) { return info.param.name; }

inline void chown_tree(const fs::path& p, const std::string& user) {
  auto* pw = ::getpwnam(user.c_str());
  if (!pw) throw std::runtime_error("no user " + user);
  (void)::lchown(p.c_str(), pw->pw_uid, pw->pw_gid);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(p))) return;
  for (fs::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec))
    (void)::lchown(it->path().c_str(), pw->pw_uid, pw->pw_gid);
}

// A folder of links to every program of /usr/bin and /bin except `left_out`, for a server PATH
// without those tools.
class CuratedPath {
 public:
  explicit CuratedPath(const std::set<std::string>& left_out) {
    char tmpl[] = "/tmp/kavrin-path-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0755);
    for (const char* from : {"/usr/local/sbin", "/usr/bin", "/bin", "/usr/sbin"}) {
      std::error_code ec;
      for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (left_out.count(name) || fs::exists(fs::symlink_status(dir_ / name))) continue;
        fs::create_symlink(it->path(), dir_ / name, ec);
      }
    }
  }
  ~CuratedPath() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// Two servers for a suite: the full one (fakes first on PATH) and a bare one.
struct DeployServers {
  te::FakeTools fakes;
  CuratedPath bare_path{{"rsync", "sha256sum"}};
  std::unique_ptr<te::Sshd> full, bare;
  DeployServers() {
    te::SshdOptions o;
    o.extra = fakes.sshd_lines();
    full = std::make_unique<te::Sshd>(o);
    te::SshdOptions b;
    b.extra = std::string("Match User ") + te::kBashUser + "," + te::kDashUser + "\n  SetEnv PATH=" +
              bare_path.dir().string() + " KAVRIN_FAKE_HOME=" + fakes.dir().string() + "\n";
    bare = std::make_unique<te::Sshd>(b);
  }
};

// A folder under /tmp that the user owns: the server side of a test.
class RemoteDir {
 public:
  explicit RemoteDir(std::string user) : user_(std::move(user)) {
    char tmpl[] = "/tmp/kavrin-remote-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0755);
    chown_tree(dir_, user_);
  }
  ~RemoteDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return dir_; }
  fs::path operator/(const std::string& s) const { return dir_ / s; }
  std::string str() const { return dir_.string(); }
  // Writes a file (and its folders) as the user's own.
  void put(const std::string& rel, const std::string& text) const {
    auto p = dir_ / rel;
    fs::create_directories(p.parent_path());
    te::spit(p, text);
    chown_tree(dir_, user_);
  }
  void own() const { chown_tree(dir_, user_); }

 private:
  std::string user_;
  fs::path dir_;
};

// An in-process core with one session of the user on `sshd`, and deploy events recorded.
class DeployCore {
 public:
  DeployCore(const te::Sshd& sshd, const DeployUser& user) {
    core.app->listen("deploy://update", [this](const Json& j) {
      std::lock_guard lk(mu);
      updates.push_back(j);
    });
    core.trust(sshd);
    auto a = core.call("ssh_connect", {{"request", request_for(sshd, user.name, password_creds(user.password))}});
    if (!a.ok) throw std::runtime_error("connect failed: " + a.value.dump());
    id = a.value["id"];
    session = run(lookup_session(*core.state, id));
  }
  ~DeployCore() {
    session.reset();
    core.shut_down();
  }

  // Starts a run and waits for its end; the final record.
  deploy::DeployRun deploy(const deploy::DeployRequest& r, deploy::DeployOptions o = {}) {
    auto started = deploy::start_deploy(core.state->deploys, session, r, std::move(o));
    return wait_end(started.id);
  }
  deploy::DeployRun wait_end(const std::string& run_id, int ms = 120000) {
    std::optional<deploy::DeployRun> last;
    core.wait_for(
        [&] {
          last = find(run_id);
          return last && !deploy::is_active(last->status);
        },
        ms);
    if (!last) throw std::runtime_error("run " + run_id + " is gone");
    return *last;
  }
  std::optional<deploy::DeployRun> find(const std::string& run_id) {
    for (auto& r : deploy::list_runs(*core.state->deploys))
      if (r.id == run_id) return r;
    return std::nullopt;
  }
  std::vector<Json> updates_of(const std::string& run_id) {
    std::lock_guard lk(mu);
    std::vector<Json> out;
    for (auto& u : updates)
      if (u["id"] == run_id) out.push_back(u);
    return out;
  }

  Core core;
  std::string id;
  std::shared_ptr<SshSession> session;
  std::mutex mu;
  std::vector<Json> updates;
};

inline std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (auto& l : lines) s += l + "\n";
  return s;
}

inline bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace kavrin::testing
