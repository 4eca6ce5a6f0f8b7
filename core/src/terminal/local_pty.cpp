#include "terminal/local_pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/posix.hpp"
#include "util/uuid.hpp"
#include "util/utf8.hpp"
#include "util/process.hpp"
#include "util/time.hpp"

extern char** environ;

namespace kavrin {

static constexpr std::string_view kTarget = "kavrin_lib::local_pty";

// ---- Shell -------------------------------------------------------------------------------------

static bool is_executable_file(const std::string& p) {
  std::error_code ec;
  return !p.empty() && std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

ShellCommand default_shell() {
  ShellCommand c;
  c.args = {"-l"};
  // The passwd entry is the user's login shell; $SHELL only stands in when it names none we can run.
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell && is_executable_file(pw->pw_shell)) {
    c.program = pw->pw_shell;
    return c;
  }
  if (const char* s = std::getenv("SHELL"); s && *s) {
    c.program = s;
    return c;
  }
  for (const char* candidate : {"/bin/zsh", "/bin/bash"}) {
    std::error_code ec;
    if (std::filesystem::exists(candidate, ec)) {
      c.program = candidate;
      return c;
    }
  }
  c.program = "/bin/sh";
  return c;
}

// ---- Child process -----------------------------------------------------------------------------

LocalChild::~LocalChild() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool LocalChild::exited() const {
  pollfd p{pidfd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

bool LocalChild::signal(int signo) const {
  return ::syscall(SYS_pidfd_send_signal, pidfd_, signo, nullptr, 0) == 0;
}

void kill_children(const std::vector<std::shared_ptr<LocalChild>>& children) {
  std::vector<std::shared_ptr<LocalChild>> alive;
  for (const auto& c : children) {
    if (c && c->signal(SIGHUP)) alive.push_back(c);
  }
  for (int check = 0; check < 5 && !alive.empty(); ++check) {
    if (check > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::erase_if(alive, [](const auto& c) { return c->exited(); });
  }
  for (const auto& c : alive) c->signal(SIGKILL);
}

// ---- Terminal pieces ---------------------------------------------------------------------------

namespace {

using posix::Fd;

// The reader thread's end, for the shutdown to wait on.
struct ReaderLink {
  std::mutex mu;
  std::condition_variable done_cv;
  bool thread_done = false;

  void finish_thread() {
    std::lock_guard lk(mu);
    thread_done = true;
    done_cv.notify_all();
  }
  bool wait_thread(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    return done_cv.wait_for(lk, limit, [this] { return thread_done; });
  }
};

// What the reader thread needs to hand its output on itself: a task woken per chunk cost a thread
// hop each. Until the gate opens (the open has answered) the output is kept back.
struct ReaderOutput {
  AppHandle app;
  std::string terminal_id;
  std::shared_ptr<OutputGate> gate;
};

void wake(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(fd, &one, sizeof one);
}

void drain_wake(int fd) {
  uint64_t v;
  [[maybe_unused]] auto r = ::read(fd, &v, sizeof v);
}

// The reader thread: 8192-byte reads, emitted as they come after a quiet spell and, while output
// keeps coming, gathered as kTerminalBatchDelay says. It ends when the shell has exited and its
// output is drained (the end of the pseudo-terminal, a quiet spell, or a bound on background writers
// that keep the slave open), then reaps the shell for its wait status and emits the end.
void read_local_pty(std::shared_ptr<Fd> master, std::shared_ptr<LocalChild> child, std::shared_ptr<Fd> wakefd,
                    std::shared_ptr<TerminalFlow> flow, std::shared_ptr<ReaderLink> link, ReaderOutput out) {
  using SteadyClock = std::chrono::steady_clock;
  ::pthread_setname_np(::pthread_self(), "pty-reader");
  std::vector<char> buf(8192);
  bool master_open = true;
  bool child_gone = false;
  auto drain_deadline = SteadyClock::time_point::max();
  std::string staged;
  SteadyClock::time_point staged_at{}, last_read{};
  size_t burst = 0;  // bytes since the last quiet spell
  auto hand_on = [&] {
    if (staged.empty() || !out.gate->is_open()) return;
    for (size_t at = 0; at < staged.size(); at += kTerminalEventBytes)
      emit_terminal_data(out.app, out.terminal_id, std::string_view(staged).substr(at, kTerminalEventBytes), false);
    staged.clear();
  };
  while (true) {
    pollfd fds[3];
    int n = 0;
    int master_slot = -1, child_slot = -1;
    // Paused by flow control: the kernel's buffer fills and the shell blocks in its writes. Once the
    // shell has exited nothing more is produced, so the rest is read regardless.
    if (master_open && (child_gone || !flow->paused())) {
      master_slot = n;
      fds[n++] = {master->get(), POLLIN, 0};
    }
    if (!child_gone) {
      child_slot = n;
      fds[n++] = {child->pidfd(), POLLIN, 0};
    }
    int wake_slot = n;
    fds[n++] = {wakefd->get(), POLLIN, 0};
    int timeout = -1;
    if (child_gone) {
      if (!master_open || SteadyClock::now() >= drain_deadline) break;
      timeout = 100;
    }
    // Output kept back for the gate waits for the wake-up its opening sends.
    if (!staged.empty() && out.gate->is_open()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(staged_at + kTerminalBatchDelay - SteadyClock::now());
      int ms = static_cast<int>(std::max<int64_t>(left.count(), 0));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    int r = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) {
      if (!staged.empty() && out.gate->is_open()) {
        hand_on();  // its delay is up
        continue;
      }
      break;  // the shell is gone and its terminal has been quiet
    }
    if (fds[wake_slot].revents & POLLIN) {
      drain_wake(wakefd->get());
      hand_on();  // the gate may have opened
    }
    if (child_slot >= 0 && (fds[child_slot].revents & POLLIN)) {
      child_gone = true;
      drain_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }
    if (master_slot >= 0 && fds[master_slot].revents) {
      ssize_t got = ::read(master->get(), buf.data(), buf.size());
      if (got > 0) {
        // Counted as it is taken from the shell, so a pause holds it within one read of the mark.
        flow->sent(static_cast<size_t>(got));
        auto now = SteadyClock::now();
        if (now - last_read > kTerminalBatchDelay) burst = 0;
        last_read = now;
        burst += static_cast<size_t>(got);
        if (staged.empty()) {
          staged.reserve(kTerminalEventBytes);
          staged_at = now;
        }
        staged.append(buf.data(), static_cast<size_t>(got));
        if (staged.size() >= kTerminalEventBytes || burst <= kTerminalBurstFree || flow->paused()) hand_on();
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        master_open = false;  // EIO: every slave descriptor is closed
        hand_on();
      }
    }
    if (!staged.empty() && SteadyClock::now() - staged_at >= kTerminalBatchDelay) hand_on();
  }
  if (!out.gate->is_open()) {
    // The open answers within moments (or opens the gate itself when it fails); a runtime that
    // stopped first never opens it, and the end goes out regardless.
    auto limit = SteadyClock::now() + std::chrono::seconds(2);
    while (!out.gate->is_open() && SteadyClock::now() < limit) {
      pollfd p{wakefd->get(), POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) drain_wake(wakefd->get());
    }
    out.gate->open();
  }
  hand_on();
  if (!child_gone) {
    // The reads ended first; the shell's end follows (it is killed when the terminal goes).
    pollfd p{child->pidfd(), POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }
  int status = 0;
  pid_t w;
  while ((w = ::waitpid(child->pid(), &status, 0)) < 0 && errno == EINTR) {
  }
  std::optional<int32_t> code;
  std::optional<std::string> sig;
  if (w == child->pid() && WIFEXITED(status)) code = WEXITSTATUS(status);
  if (w == child->pid() && WIFSIGNALED(status)) sig = signal_display_name(WTERMSIG(status));
  emit_terminal_closed(out.app, out.terminal_id, code, sig);
  link->finish_thread();
}

// Once the open has answered, the reader thread hands on what it kept back.
Task<void> wake_reader_at_gate(std::shared_ptr<OutputGate> gate, std::shared_ptr<Fd> wakefd) {
  co_await gate->wait();
  wake(wakefd->get());
}

uint16_t pty_size(uint32_t v) { return static_cast<uint16_t>(std::clamp<uint32_t>(v, 1, 65535)); }

struct Spawned {
  std::shared_ptr<Fd> master;
  std::shared_ptr<LocalChild> child;
};

[[noreturn]] void fail_open(std::string what, int err) {
  throw CoreError::invalid(what + ": " + ::strerror(err));
}

// Opens the pair and starts the shell on the slave side as the leader of a new session, so the
// terminal becomes its controlling terminal. posix_spawn (vfork-style) keeps this safe in a process
// full of threads, and every inherited descriptor above the standard three is closed in the child.
Spawned spawn_shell(uint32_t cols, uint32_t rows) {
  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) fail_open("could not open a pseudo-terminal", errno);
  auto master = std::make_shared<Fd>(m);
  if (::grantpt(m) != 0 || ::unlockpt(m) != 0) fail_open("could not unlock the pseudo-terminal", errno);
  char slave[128];
  if (::ptsname_r(m, slave, sizeof slave) != 0) fail_open("could not name the pseudo-terminal", errno);
  winsize ws{pty_size(rows), pty_size(cols), 0, 0};
  if (::ioctl(m, TIOCSWINSZ, &ws) != 0) fail_open("could not size the pseudo-terminal", errno);
  termios tio;
  if (::tcgetattr(m, &tio) == 0) {
    tio.c_iflag |= IUTF8;
    ::tcsetattr(m, TCSANOW, &tio);
  }
  int fl = ::fcntl(m, F_GETFL);
  ::fcntl(m, F_SETFL, fl | O_NONBLOCK);

  ShellCommand shell = default_shell();
  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "TERM=", 5) != 0) env_store.emplace_back(*e);
  }
  env_store.emplace_back("TERM=xterm-256color");
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store{shell.program};
  for (auto& a : shell.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, slave, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&fa, 0, 1);
  posix_spawn_file_actions_adddup2(&fa, 0, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (auto home = posix::home_dir()) {
    std::error_code ec;
    if (std::filesystem::is_directory(*home, ec)) posix_spawn_file_actions_addchdir_np(&fa, home->c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  // The core ignores SIGPIPE and its threads may block signals; the shell starts from the defaults.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, shell.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) fail_open("could not start " + shell.program, rc);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int err = errno;
    ::kill(pid, SIGKILL);
    int st;
    ::waitpid(pid, &st, 0);
    fail_open("could not watch the shell", err);
  }
  return {master, std::make_shared<LocalChild>(pid, pidfd)};
}

}  // namespace

// Blocking-pool jobs as named function objects kept in the awaiting coroutine's frame and handed over
// by pointer (gcc12-coro: what a co_await expression carries owns nothing).
template <typename F>
struct ByRef {
  F* f;
  auto operator()() const { return (*f)(); }
};
template <typename F>
ByRef<F> by_ref(F& f) {
  return ByRef<F>{&f};
}
struct KillChildren {
  std::vector<std::shared_ptr<LocalChild>> children;
  void operator()() const { kill_children(children); }
};
struct WaitReaders {
  std::vector<std::shared_ptr<ReaderLink>> links;
  void operator()() const {
    for (const auto& l : links) l->wait_thread(std::chrono::seconds(3));
  }
};
struct SpawnShell {
  uint32_t cols, rows;
  Spawned operator()() const { return spawn_shell(cols, rows); }
};
std::vector<std::shared_ptr<LocalChild>> one_child(std::shared_ptr<LocalChild> c) {
  std::vector<std::shared_ptr<LocalChild>> v;
  v.push_back(std::move(c));
  return v;
}

struct LocalTerminal {
  std::string id;
  std::shared_ptr<Fd> master;
  AsyncMutex master_lock;
  std::shared_ptr<LocalChild> child;
  AsyncMutex child_lock;
  // Writes run on the terminal's own strand, so a write that waits for room in a full input buffer
  // holds only this terminal's writer lock, and closing the terminal can cancel it.
  AsyncMutex writer_lock;
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<asio::posix::stream_descriptor> writer;
  std::shared_ptr<Fd> wakefd;
  std::shared_ptr<TerminalFlow> flow;
  std::shared_ptr<ReaderLink> link;

  explicit LocalTerminal(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
  // Cancels a write that waits for room; later writes fail.
  void close_writer() {
    if (writer) asio::post(strand, [w = writer] {
        asio::error_code ec;
        w->close(ec);
      });
  }
  ~LocalTerminal() {
    if (flow) flow->on_resume(nullptr);
    close_writer();
  }
};

// Dropping a local session ends its shells, also when a caller only erases it from the map: the
// survivors get SIGHUP at once and the rest of the kill (the checks, SIGKILL) on the blocking pool.
struct LocalSession {
  Json snapshot;
  std::map<std::string, std::shared_ptr<LocalTerminal>> terminals;
  ~LocalSession() {
    std::vector<std::shared_ptr<LocalChild>> alive;
    for (auto& [id, t] : terminals) {
      if (t->child && !t->child->exited()) alive.push_back(t->child);
      t->close_writer();
    }
    if (alive.empty()) return;
    for (auto& c : alive) c->signal(SIGHUP);
    asio::post(Runtime::get().blocking(), KillChildren{std::move(alive)});
  }
};

namespace {

Task<void> write_on_strand(std::shared_ptr<asio::posix::stream_descriptor> w, std::string bytes) {
  co_await asio::async_write(*w, asio::buffer(bytes), asio::use_awaitable);
}

Task<void> write_all(std::shared_ptr<LocalTerminal> t, std::string bytes) {
  co_await asio::co_spawn(t->strand, write_on_strand(t->writer, std::move(bytes)), asio::use_awaitable);
}

// The start-up lines, typed in while the caller's writer guard keeps user input behind them.
Task<void> type_startup_lines(std::shared_ptr<LocalTerminal> t, std::vector<std::string> lines, AsyncMutex::Guard g) {
  for (auto& line : lines) {
    try {
      std::string typed = line + "\n";
      co_await write_all(t, std::move(typed));
    } catch (const std::exception&) {
      // A line that cannot be written is skipped.
    }
  }
  g.release();
}

Json build_local_snapshot() {
  std::string hostname;
  if (auto out = process::run_capture({"hostname"})) hostname = std::string(trim(utf8_lossy(out->out)));
  if (hostname.empty()) hostname = "localhost";
  std::string username;
  if (const char* u = std::getenv("USER"); u) username = u;
  else if (const char* u2 = std::getenv("USERNAME"); u2) username = u2;
  else username = "user";
  uint32_t cores = 0;
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<uint32_t>(CPU_COUNT(&set));
  std::string kernel = "x86_64";
  if (utsname u; ::uname(&u) == 0 && *u.machine) kernel = u.machine;
  Json env = Json::object();
  env["hostname"] = hostname;
  env["os"] = "linux";
  env["kernel"] = kernel;
  env["homeDir"] = posix::home_dir().value_or("");
  env["shell"] = default_shell().program;
  env["cpuCores"] = cores;
  Json s = Json::object();
  s["id"] = new_uuid();
  s["profileId"] = "local";
  s["host"] = hostname;
  s["port"] = 0;
  s["username"] = username;
  s["banner"] = nullptr;
  s["connectedAt"] = timefmt::now_rfc3339();
  s["jumpCount"] = 0;
  s["environment"] = std::move(env);
  return s;
}

}  // namespace

LocalPtyManager::~LocalPtyManager() = default;

Task<Json> LocalPtyManager::open_session() {
  Json snap = co_await Runtime::get().run_blocking(&build_local_snapshot);
  auto session = std::make_shared<LocalSession>();
  session->snapshot = snap;
  {
    auto g = co_await lock_.lock();
    sessions_[snap["id"].get<std::string>()] = std::move(session);
  }
  co_return snap;
}

Task<bool> LocalPtyManager::contains(const std::string& session_id) {
  auto g = co_await lock_.lock();
  co_return sessions_.count(session_id) > 0;
}

Task<std::vector<Json>> LocalPtyManager::snapshots() {
  auto g = co_await lock_.lock();
  std::vector<Json> out;
  for (const auto& [id, s] : sessions_) out.push_back(s->snapshot);
  co_return out;
}

// A one-element list built by a plain function (gcc12-coro: no braced lists in coroutine bodies).
static std::vector<std::shared_ptr<LocalTerminal>> just(std::shared_ptr<LocalTerminal> t) {
  std::vector<std::shared_ptr<LocalTerminal>> v;
  v.push_back(std::move(t));
  return v;
}

static Task<void> kill_terminals(std::vector<std::shared_ptr<LocalTerminal>> terminals) {
  std::vector<std::shared_ptr<LocalChild>> children;
  std::vector<AsyncMutex::Guard> guards;
  for (auto& t : terminals) {
    guards.push_back(co_await t->child_lock.lock());
    children.push_back(t->child);
  }
  KillChildren job{std::move(children)};
  co_await Runtime::get().run_blocking(by_ref(job));
  for (auto& t : terminals) t->close_writer();
}

Task<void> LocalPtyManager::close_session(const std::string& session_id) {
  std::shared_ptr<LocalSession> session;
  {
    auto g = co_await lock_.lock();
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) co_return;
    session = std::move(it->second);
    sessions_.erase(it);
  }
  std::vector<std::shared_ptr<LocalTerminal>> terminals;
  for (auto& [id, t] : session->terminals) terminals.push_back(t);
  co_await kill_terminals(std::move(terminals));
}

Task<void> LocalPtyManager::close_all() {
  std::vector<std::shared_ptr<ReaderLink>> links;
  {
    auto g = co_await lock_.lock();
    std::vector<std::shared_ptr<LocalTerminal>> terminals;
    for (auto& [sid, s] : sessions_) {
      for (auto& [tid, t] : s->terminals) {
        terminals.push_back(t);
        links.push_back(t->link);
      }
    }
    co_await kill_terminals(std::move(terminals));
    sessions_.clear();
  }
  // The reader threads end once their killed shells are reaped; waiting here keeps them from
  // outliving the runtime they hand their output to.
  WaitReaders job{std::move(links)};
  co_await Runtime::get().run_blocking(by_ref(job));
}

Task<std::string> LocalPtyManager::open_terminal(AppHandle app, const std::string& session_id,
                                                 const TerminalOptions& options) {
  {
    auto g = co_await lock_.lock();
    if (!sessions_.count(session_id)) throw CoreError::session_not_found(session_id);
  }
  // The shell starts without the manager's lock: nothing else needs to wait for it.
  uint32_t cols = options.cols, rows = options.rows;
  SpawnShell spawn_job{cols, rows};
  Spawned sp = co_await Runtime::get().run_blocking(by_ref(spawn_job));

  auto t = std::make_shared<LocalTerminal>(Runtime::get().executor());
  t->id = new_uuid();
  t->master = sp.master;
  t->child = sp.child;
  t->link = std::make_shared<ReaderLink>();
  t->flow = std::make_shared<TerminalFlow>(t->id);
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int wfd = ::fcntl(sp.master->get(), F_DUPFD_CLOEXEC, 3);
  if (efd < 0 || wfd < 0) {
    int err = errno;
    if (efd >= 0) ::close(efd);
    if (wfd >= 0) ::close(wfd);
    KillChildren job{one_child(sp.child)};
    co_await Runtime::get().run_blocking(by_ref(job));
    fail_open("could not take the pseudo-terminal's ends", err);
  }
  t->wakefd = std::make_shared<Fd>(efd);
  t->writer = std::make_shared<asio::posix::stream_descriptor>(t->strand, wfd);
  t->flow->on_resume([w = t->wakefd] { wake(w->get()); });

  if (!options.startup_commands.empty()) {
    auto guard = co_await t->writer_lock.lock();
    Runtime::get().spawn(type_startup_lines(t, options.startup_commands, std::move(guard)));
  }

  auto gate = std::make_shared<OutputGate>();
  std::optional<std::string> thread_failure;
  try {
    std::thread(read_local_pty, t->master, t->child, t->wakefd, t->flow, t->link, ReaderOutput{app, t->id, gate})
        .detach();
  } catch (const std::system_error& e) {
    thread_failure = e.what();
  }
  if (thread_failure) {
    KillChildren job{one_child(sp.child)};
    co_await Runtime::get().run_blocking(by_ref(job));
    throw CoreError::invalid("could not start the terminal's reader: " + *thread_failure);
  }
  Runtime::get().spawn(wake_reader_at_gate(gate, t->wakefd));

  bool registered = false;
  {
    auto g = co_await lock_.lock();
    auto it = sessions_.find(session_id);
    if (it != sessions_.end()) {
      it->second->terminals[t->id] = t;
      registered = true;
    }
  }
  if (!registered) {
    // The session was disconnected while the shell started.
    auto one = just(t);
    co_await kill_terminals(std::move(one));
    gate->open();
    throw CoreError::session_not_found(session_id);
  }
  open_gate_after_answer(gate);
  co_return t->id;
}

Task<std::shared_ptr<LocalTerminal>> LocalPtyManager::find_terminal(const std::string& session_id,
                                                                    const std::string& terminal_id) {
  auto g = co_await lock_.lock();
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) throw CoreError::terminal_not_found(terminal_id);
  auto tt = it->second->terminals.find(terminal_id);
  if (tt == it->second->terminals.end()) throw CoreError::terminal_not_found(terminal_id);
  co_return tt->second;
}

Task<void> LocalPtyManager::write(const std::string& session_id, const std::string& terminal_id, std::string bytes) {
  auto t = co_await find_terminal(session_id, terminal_id);
  // Only this terminal's writer lock is held across the write.
  auto g = co_await t->writer_lock.lock();
  std::optional<CoreError> failure;
  try {
    co_await write_all(t, std::move(bytes));
  } catch (const std::system_error& e) {
    failure = CoreError::from_io(e.code());
  }
  if (failure) throw *failure;
}

Task<void> LocalPtyManager::resize(const std::string& session_id, const std::string& terminal_id, uint32_t cols,
                                   uint32_t rows) {
  auto t = co_await find_terminal(session_id, terminal_id);
  auto g = co_await t->master_lock.lock();
  winsize ws{pty_size(rows), pty_size(cols), 0, 0};
  if (::ioctl(t->master->get(), TIOCSWINSZ, &ws) != 0) throw CoreError::invalid(::strerror(errno));
}

Task<void> LocalPtyManager::close_terminal(const std::string& session_id, const std::string& terminal_id) {
  std::shared_ptr<LocalTerminal> t;
  {
    auto g = co_await lock_.lock();
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) throw CoreError::session_not_found(session_id);
    auto tt = it->second->terminals.find(terminal_id);
    if (tt == it->second->terminals.end()) co_return;
    t = std::move(tt->second);
    it->second->terminals.erase(tt);
  }
  auto one = just(t);
    co_await kill_terminals(std::move(one));
}

Task<std::vector<std::string>> LocalPtyManager::terminal_ids(const std::string& session_id) {
  auto g = co_await lock_.lock();
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) throw CoreError::session_not_found(session_id);
  std::vector<std::string> ids;
  for (const auto& [id, t] : it->second->terminals) ids.push_back(id);
  co_return ids;
}

}  // namespace kavrin
