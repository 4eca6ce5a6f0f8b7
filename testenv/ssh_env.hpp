// Test servers for the SSH tests and benchmarks: OpenSSH sshd on 127.0.0.1 (free ports, temporary
// folders, own host keys and config), test users, keys made by ssh-keygen and an ssh-agent. Every
// process is started by the test itself and stopped by its pid, also when the test fails.
//
// Header-only so the test binary and the benchmarks can both include it.
#pragma once
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// The test users (kBashUser, kDashUser and their passwords, from testenv/users.json) and kMakeUsers,
// the script that creates them.
#include "testenv_users.hpp"

extern char** environ;

namespace kavrin::testenv {

namespace fs = std::filesystem;

// Runs argv without a shell; answers the exit status, stdout in `out` (and stderr too with `err`).
inline int run(const std::vector<std::string>& argv, std::string* out = nullptr, const std::string& input = {},
               const std::vector<std::string>& env = {}, bool err = false) {
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    if (!out) ::dup2(devnull, 1);
    ::dup2(out && err ? 1 : devnull, 2);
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

// Who listens on a port: the kernel's table of TCP sockets (/proc/net/tcp) names each listening
// socket's inode, and a process holds the socket when one of its descriptors links to
// "socket:[inode]". This asks the kernel directly, needs nothing from the server (a pid file says
// only that a server started, and a banner does not say whose it is), and works for any server.
inline std::vector<unsigned long> listening_inodes(uint16_t port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);  // the header
  std::vector<unsigned long> out;
  while (std::getline(f, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    std::istringstream ss(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(ss >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    auto colon = local.find(':');
    if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) out.push_back(inode);
  }
  return out;
}

inline bool holds_socket(pid_t pid, unsigned long inode) {
  auto dir = fs::path("/proc") / std::to_string(pid) / "fd";
  std::string want = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code lec;
    if (fs::read_symlink(it->path(), lec).string() == want) return true;
  }
  return false;
}

enum class Listening { ours, taken, exited, timed_out };

// Waits until the server `pid` (our child, which binds `port` itself) listens there, or until the
// port turns out taken by someone else, or the child exits (and is reaped).
inline Listening await_listener(pid_t pid, uint16_t port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto inodes = listening_inodes(port);
    bool all_ours = !inodes.empty();
    for (auto inode : inodes) all_ours = all_ours && holds_socket(pid, inode);
    if (all_ours) return Listening::ours;
    if (!inodes.empty()) return Listening::taken;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return Listening::exited;
    if (std::chrono::steady_clock::now() >= end) return Listening::timed_out;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Creates the test users once per process (testenv/make-users is idempotent and locks against
// parallel test processes).
inline void ensure_users() {
  static bool done = false;
  if (done) return;
  std::string out;
  if (int rc = run({kMakeUsers}, &out, {}, {}, true); rc != 0)
    throw std::runtime_error("testenv/make-users failed (" + std::to_string(rc) + "): " + out);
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
  // Each start attempt's port (the harness's own test hands out taken ones).
  std::function<uint16_t()> pick_port = free_port;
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
  void authorize(const std::string& user, const Key& key) { authorize(user, key.public_line()); }
  // The same for a public key line as ssh-keygen writes it.
  void authorize(const std::string& user, std::string public_line) {
    if (public_line.empty() || public_line.back() != '\n') public_line += '\n';
    auto p = dir_ / "keys" / user;
    std::ofstream(p, std::ios::app) << public_line;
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

  // Starts sshd on a free port. Another test may bind the port between our pick and sshd's own bind
  // (ctest runs them in parallel); sshd then exits, or listens beside the other socket, and is tried
  // again on a fresh port. It counts as started once every socket listening on the port is its own.
  void start() {
    std::string attempts;
    for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
      port_ = opts_.pick_port();
      write_config();
      auto log = dir_ / "sshd.log";
      size_t from = slurp(log).size();  // this attempt's lines follow
      pid_ = spawn_sshd(log);
      auto outcome = await_listener(pid_, port_, std::chrono::seconds(20));
      if (outcome == Listening::ours) return;
      if (outcome != Listening::exited) {
        kill_connections();
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
      pid_ = -1;
      std::string text = slurp(log);
      text.erase(0, std::min(from, text.size()));
      bool bind_failed = text.find("Address already in use") != std::string::npos;
      attempts += "attempt " + std::to_string(attempt) + " on port " + std::to_string(port_) + ": " +
                  (outcome == Listening::taken       ? "another process listens there"
                   : outcome == Listening::timed_out ? "not listening after 20 s"
                                                     : "sshd exited") +
                  "\n" + text;
      if (outcome == Listening::timed_out || (outcome == Listening::exited && !bind_failed)) break;
    }
    throw std::runtime_error("sshd did not start:\n" + attempts);
  }

 private:
  // posix_spawn returns once the child has run exec (glibc waits for it), so from then on the
  // child's descriptors are sshd's own and none of ours it held between fork and exec.
  pid_t spawn_sshd(const fs::path& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::string config = (dir_ / "sshd_config").string();
    std::vector<std::string> argv = {"/usr/sbin/sshd", "-D", "-e", "-f", config};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start /usr/sbin/sshd: " + std::string(std::strerror(rc)));
    return pid;
  }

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

  static constexpr int kStartAttempts = 5;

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
