// Test servers for the SSH tests and benchmarks: OpenSSH sshd on 127.0.0.1 (free ports, temporary
// folders, own host keys and config), test users, keys made by ssh-keygen and an ssh-agent. Every
// process is started by the test itself and stopped by its pid, also when the test fails.
//
// Header-only so the test binary and the benchmarks can both include it.
#pragma once
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kavrin::testenv {

namespace fs = std::filesystem;

// Test users: one with bash and one with dash as login shell, each with a password; sudo for the
// bash user asks for the password (default timestamp settings).
inline constexpr const char* kBashUser = "kvbash";
inline constexpr const char* kBashPassword = "kv-bash pw'1";
inline constexpr const char* kDashUser = "kvdash";
inline constexpr const char* kDashPassword = "kv-dash-pw";

// Runs argv without a shell; answers the exit status, stdout in `out`.
inline int run(const std::vector<std::string>& argv, std::string* out = nullptr, const std::string& input = {},
               const std::vector<std::string>& env = {}) {
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    if (!out) ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    for (auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (!input.empty()) [[maybe_unused]] auto n = ::write(in_pipe[1], input.data(), input.size());
  ::close(in_pipe[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out_pipe[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out_pipe[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (out) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void spit(const fs::path& p, const std::string& text, unsigned mode = 0644) {
  std::ofstream(p) << text;
  ::chmod(p.c_str(), mode);
}

inline uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool port_open(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Creates the test users once per machine (idempotent; safe from parallel test processes).
inline void ensure_users() {
  static bool done = false;
  if (done) return;
  // One process at a time edits the user database.
  int lock = ::open("/tmp/kavrin-testenv-users.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ::lockf(lock, F_LOCK, 0);
  struct U {
    const char* name;
    const char* shell;
    const char* pw;
  };
  for (auto u : {U{kBashUser, "/bin/bash", kBashPassword}, U{kDashUser, "/bin/sh", kDashPassword}}) {
    if (run({"id", "-u", u.name}) != 0) run({"useradd", "-m", "-s", u.shell, u.name});
    run({"chpasswd"}, nullptr, std::string(u.name) + ":" + u.pw + "\n");
  }
  fs::path sudoers = "/etc/sudoers.d/kavrin-test";
  std::string rule = std::string(kBashUser) + " ALL=(ALL) ALL\n";
  if (!fs::exists(sudoers) || slurp(sudoers) != rule) spit(sudoers, rule, 0440);
  fs::create_directories("/run/sshd");
  ::lockf(lock, F_ULOCK, 0);
  ::close(lock);
  done = true;
}

// A temporary folder removed with the object.
struct TempDirGuard {
  fs::path path;
  TempDirGuard() {
    char tmpl[] = "/tmp/kavrin-keys-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDirGuard() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

struct Key {
  fs::path path;  // private key; path + ".pub" the public one
  std::string passphrase;
  std::string private_text() const { return slurp(path); }
  std::string public_line() const { return slurp(path.string() + ".pub"); }
};

inline Key make_key(const fs::path& dir, const std::string& name, const std::string& type,
                    const std::string& passphrase = "", bool pem = false) {
  Key k{dir / name, passphrase};
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", name, "-f", k.path.string()};
  if (type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
  if (pem) argv.insert(argv.end(), {"-m", "PEM"});
  if (run(argv) != 0) throw std::runtime_error("ssh-keygen failed for " + name);
  return k;
}

// The SHA256 fingerprint ssh-keygen prints for a public key file.
inline std::string fingerprint_of(const fs::path& pub) {
  std::string out;
  run({"ssh-keygen", "-lf", pub.string()}, &out);
  std::istringstream ss(out);
  std::string bits, fp;
  ss >> bits >> fp;
  return fp;
}

struct SshdOptions {
  unsigned max_sessions = 10;
  std::string banner;  // shown before authentication when not empty
  bool password_auth = true;
  std::string extra;   // more sshd_config lines
};

// One OpenSSH server.
class Sshd {
 public:
  using Options = SshdOptions;

  explicit Sshd(Options o = Options()) : opts_(std::move(o)) {
    ensure_users();
    char tmpl[] = "/tmp/kavrin-sshd-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ / "keys");
    ::chmod(dir_.c_str(), 0755);
    ::chmod((dir_ / "keys").c_str(), 0755);
    host_key_ = make_key(dir_, "host_ed25519", "ed25519");
    write_config();
    start();
  }
  ~Sshd() {
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  uint16_t port() const { return port_; }
  const fs::path& dir() const { return dir_; }
  pid_t pid() const { return pid_; }
  std::string host_fingerprint() const { return fingerprint_of(host_key_.path.string() + ".pub"); }

  // Lets `key` log in as `user`.
  void authorize(const std::string& user, const Key& key) {
    auto p = dir_ / "keys" / user;
    std::ofstream(p, std::ios::app) << key.public_line();
    ::chmod(p.c_str(), 0644);
  }

  // Replaces the host key (the next connection presents a different one); restarts the server.
  void rotate_host_key() {
    stop();
    fs::remove(host_key_.path);
    fs::remove(host_key_.path.string() + ".pub");
    host_key_ = make_key(dir_, "host_ed25519", "ed25519");
    start();
  }

  // Ends every client connection by killing the per-connection server processes (and what they
  // run: a frozen sftp-server would outlive its connection).
  void kill_connections() { signal_descendants(pid_, SIGKILL); }

  // Stops every per-connection server process: the connections stay up and nothing answers.
  void freeze_connections() { signal_descendants(pid_, SIGSTOP); }

  void stop() {
    if (pid_ <= 0) return;
    kill_connections();
    ::kill(pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

  void start() {
    port_ = free_port();
    write_config();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      int log = ::open((dir_ / "sshd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(log, 2);
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").c_str(), (char*)nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 400; ++i) {
      if (port_open(port_)) return;
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("sshd exited: " + slurp(dir_ / "sshd.log"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("sshd did not start listening");
  }

 private:
  // Deepest first, so a parent never sees a child of its end.
  static void signal_descendants(pid_t parent, int sig) {
    for (pid_t child : children_of(parent)) {
      signal_descendants(child, sig);
      ::kill(child, sig);
    }
  }

  static std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (auto* e = ::readdir(d)) {
      pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
      if (p <= 0) continue;
      std::string stat = slurp(fs::path("/proc") / e->d_name / "stat");
      auto rp = stat.rfind(')');
      if (rp == std::string::npos) continue;
      std::istringstream ss(stat.substr(rp + 2));
      char state;
      pid_t ppid;
      ss >> state >> ppid;
      if (ppid == parent) out.push_back(p);
    }
    ::closedir(d);
    return out;
  }

  void write_config() {
    std::ostringstream c;
    c << "Port " << port_ << "\n"
      << "ListenAddress 127.0.0.1\n"
      << "HostKey " << host_key_.path.string() << "\n"
      << "PidFile " << (dir_ / "sshd.pid").string() << "\n"
      << "UsePAM yes\n"
      << "PasswordAuthentication " << (opts_.password_auth ? "yes" : "no") << "\n"
      << "KbdInteractiveAuthentication yes\n"
      << "PubkeyAuthentication yes\n"
      << "AuthorizedKeysFile " << (dir_ / "keys").string() << "/%u\n"
      << "StrictModes no\n"
      << "AllowTcpForwarding yes\n"
      << "PermitRootLogin no\n"
      << "UseDNS no\n"
      << "LogLevel ERROR\n"
      << "MaxSessions " << opts_.max_sessions << "\n"
      << "MaxStartups 200\n"
      << "PrintMotd no\n"
      << "Subsystem sftp internal-sftp\n";
    if (!opts_.banner.empty()) {
      spit(dir_ / "banner.txt", opts_.banner);
      c << "Banner " << (dir_ / "banner.txt").string() << "\n";
    }
    c << opts_.extra;
    spit(dir_ / "sshd_config", c.str());
  }

  Options opts_;
  fs::path dir_;
  Key host_key_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Starts argv (looked up on PATH) in a process group of its own, its input and output on /dev/null;
// answers its pid.
inline pid_t spawn_quiet(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Ends a child started with spawn_quiet and reaps it.
inline void stop_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int st;
  ::waitpid(pid, &st, 0);
}

// An ssh-agent on its own socket with the given keys loaded.
class Agent {
 public:
  explicit Agent(const std::vector<Key>& keys) {
    char tmpl[] = "/tmp/kavrin-agent-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    sock_ = dir_ / "agent.sock";
    pid_ = spawn_quiet({"ssh-agent", "-D", "-a", sock_.string()});
    for (int i = 0; i < 300 && !fs::exists(sock_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (auto& k : keys) run({"ssh-add", k.path.string()}, nullptr, {}, {"SSH_AUTH_SOCK=" + sock_.string()});
  }
  ~Agent() {
    stop_child(pid_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& socket() const { return sock_; }

 private:
  fs::path dir_, sock_;
  pid_t pid_ = -1;
};

}  // namespace kavrin::testenv
