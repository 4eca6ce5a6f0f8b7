// The fake server tools (testenv/fakes/fake_tool.py, installed as /usr/local/sbin/{systemctl,
// journalctl,docker,apt-get}) seen from a test: a folder of scenario files and the log of every call,
// the sshd lines that put the fakes on the test users' PATH, and a watcher that reports any process
// whose command line holds a secret. testenv/README describes the mechanism.
#pragma once
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "ssh_env.hpp"

namespace kavrin::testenv {

// The search path of the test users' exec channels: /usr/local/sbin first, as in sudo's secure_path.
inline constexpr const char* kFakePath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// One call of a fake, as it logged it.
struct FakeCall {
  std::string tool;
  std::vector<std::string> argv;
  unsigned uid = 0;
  std::string sudo_user;  // empty when not run through sudo
  std::string cwd;
  std::string stdin_text;
  bool has(const std::string& word) const {
    for (auto& a : argv)
      if (a == word) return true;
    return false;
  }
};

// A harness folder: scenario files <tool>.json and log.jsonl. Any process whose environment, or an
// ancestor's, holds KAVRIN_FAKE_HOME=<folder> is answered by the fakes from it.
class FakeTools {
 public:
  using json = nlohmann::json;

  FakeTools() {
    ensure_users();  // installs the fakes too
    char tmpl[] = "/tmp/kavrin-fakes-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0777);  // root and the test users both write the log and the state
  }
  ~FakeTools() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  const fs::path& dir() const { return dir_; }

  // sshd_config lines (for SshdOptions::extra) that give the test users' exec channels the fakes'
  // PATH and this folder. A Match block, so it must come last in the config.
  std::string sshd_lines() const {
    return std::string("Match User ") + kBashUser + "," + kDashUser + "," + kPlainUser + "," + kNopwUser +
           "\n  SetEnv PATH=" + first_path_ +
           kFakePath + " KAVRIN_FAKE_HOME=" + dir_.string() + "\n";
  }

  // Replaces a tool's scenario (and with it the state the fake keeps there).
  void scenario(const std::string& tool, const json& j) const {
    auto tmp = dir_ / (tool + ".json.new");
    spit(tmp, j.dump(1), 0666);
    fs::rename(tmp, dir_ / (tool + ".json"));
  }
  // Lets the fakes give a pure answer again without starting Python (fakes/front.c): the same tool,
  // arguments, caller and scenario bytes get the same answer and the same log line, only cheaper.
  // The test users' channels then find this checkout's fakes first on their PATH, copied into the
  // folder, so that another checkout's install of the shared ones cannot swap them during the run
  // (sudo's secure_path still reaches the shared ones). Call before sshd_lines().
  void remember_answers() {
    fs::create_directory(dir_ / "answers");
    ::chmod((dir_ / "answers").c_str(), 0777);
    const auto source = fs::path(kMakeUsers).parent_path() / "fakes";
    const auto lib = dir_ / "fakes", sbin = dir_ / "sbin";
    fs::create_directories(lib / "models");
    fs::create_directories(sbin);
    std::vector<std::string> tools = {"systemctl", "journalctl", "docker", "apt-get"};
    for (auto& e : fs::directory_iterator(source / "models")) {
      if (e.path().extension() != ".py") continue;
      fs::copy_file(e.path(), lib / "models" / e.path().filename(), fs::copy_options::overwrite_existing);
      tools.push_back(e.path().stem().string());
    }
    std::string text = slurp(source / "fake_tool.py");
    const char* front = "/usr/local/lib/kavrin-fakes/front";  // built by install, which ensure_users ran
    if (::access(front, X_OK) == 0) text = std::string("#!") + front + text.substr(text.find('\n'));
    spit(lib / "fake_tool.py", text, 0755);
    for (auto& t : tools) fs::create_symlink(lib / "fake_tool.py", sbin / t);
    for (auto& d : {dir_ / "fakes", lib / "models", sbin}) ::chmod(d.c_str(), 0755);
    first_path_ = sbin.string() + ":";
  }
  // The tool's scenario file as the fake left it.
  json state(const std::string& tool) const {
    auto text = slurp(dir_ / (tool + ".json"));
    return text.empty() ? json::object() : json::parse(text);
  }

  // Every logged call, oldest first; with `tool`, only that tool's.
  std::vector<FakeCall> calls(const std::string& tool = {}) const {
    std::vector<FakeCall> out;
    std::istringstream ss(slurp(dir_ / "log.jsonl"));
    std::string line;
    while (std::getline(ss, line)) {
      if (line.empty()) continue;
      auto j = json::parse(line);
      if (!tool.empty() && j["tool"] != tool) continue;
      FakeCall c;
      c.tool = j["tool"];
      c.argv = j["argv"].get<std::vector<std::string>>();
      c.uid = j["uid"];
      if (j["sudoUser"].is_string()) c.sudo_user = j["sudoUser"];
      c.cwd = j["cwd"];
      c.stdin_text = j["stdin"];
      out.push_back(std::move(c));
    }
    return out;
  }
  void clear_log() const { fs::remove(dir_ / "log.jsonl"); }

 private:
  fs::path dir_;
  std::string first_path_;  // the copied fakes' folder, with remember_answers()
};

// Samples every /proc/*/cmdline (and /proc/*/environ) while it lives and keeps each one that holds
// the secret: a password passed in argv or the environment of a server-side command shows up here.
class SecretWatcher {
 public:
  explicit SecretWatcher(std::string secret) : secret_(std::move(secret)) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        scan();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  }
  ~SecretWatcher() { stop(); }

  // Stops sampling (after one last pass) and answers the offending lines, "pid: cmdline".
  std::vector<std::string> stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
      scan();
    }
    std::lock_guard lk(mu_);
    return {hits_.begin(), hits_.end()};
  }
  // How many passes over /proc were made, so a test can tell it really watched.
  size_t passes() const { return passes_.load(); }

 private:
  void scan() {
    pid_t self = ::getpid();
    DIR* d = ::opendir("/proc");
    if (!d) return;
    while (auto* e = ::readdir(d)) {
      pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
      if (p <= 0 || p == self) continue;
      for (const char* what : {"cmdline", "environ"}) {
        std::string text = slurp(fs::path("/proc") / e->d_name / what);
        if (text.find(secret_) == std::string::npos) continue;
        for (auto& ch : text)
          if (ch == '\0') ch = ' ';
        std::lock_guard lk(mu_);
        hits_.insert(std::to_string(p) + " " + what + ": " + text);
      }
    }
    ::closedir(d);
    passes_++;
  }

  std::string secret_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> passes_{0};
  std::mutex mu_;
  std::set<std::string> hits_;
  std::thread thread_;
};

}  // namespace kavrin::testenv
