/*
 * Starts programs with posix_spawnp in two ways. run_capture blocks: it drains both output pipes,
 * then reaps the child and reports its status. spawn_quiet returns a process id at once, which the
 * caller passes to try_wait until that gives a result, or to kill_and_reap. A child must not be
 * signalled once it is reaped, since its id may then belong to another process.
 */
#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>

extern char** environ;

namespace kavrin::process {

std::optional<Output> run_capture(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) return std::nullopt;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // dup2 leaves close-on-exec off on the copies, so the child keeps 1 and 2 while the pipes' own
  // descriptors close at exec.
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (options.new_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  // The parent must close its write ends after this, or the reads below would not see the end of
  // the output.
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return std::nullopt;
  }
  Output o;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[8192];
  using Clock = std::chrono::steady_clock;
  const bool limited = options.time_limit.has_value();
  const auto deadline = Clock::now() + options.time_limit.value_or(std::chrono::milliseconds(0));
  // Both pipes are drained together; reading one to its end first could block forever against a
  // child stuck writing to the other, full one.
  while (open_fds > 0) {
    int wait_ms = -1;
    if (limited) {
      // Rounded up, so 0.4 ms left becomes a wait of 1 ms and not an early kill.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        // A new session is also a process group of its own, so its children go too; they could
        // otherwise hold the pipes open.
        ::kill(options.new_session ? -pid : pid, SIGKILL);
        o.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left);
    }
    int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? o.out : o.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, as do the check above and the closing loop below.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  // A program may close its outputs and still run; under a time limit the wait is bounded too.
  while (limited && !o.timed_out) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) break;
    if (Clock::now() >= deadline) {
      ::kill(options.new_session ? -pid : pid, SIGKILL);
      o.timed_out = true;
      break;
    }
    ::usleep(2000);
  }
  // A killed child still has to be reaped; one that SIGKILL ended reports 128 + 9 = 137.
  if (!limited || o.timed_out) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (WIFEXITED(status))
    o.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    o.status = 128 + WTERMSIG(status);
  return o;
}

int spawn_quiet(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 stands for a new group with the child's own id, which lets kill_and_reap signal it as
  // -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // posix_spawnp returns its error instead of setting errno; it is stored after the destroy
    // calls, which might change errno.
    errno = rc;
    return -1;
  }
  return pid;
}

std::optional<int> try_wait(int pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  if (r < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void kill_and_reap(int pid) {
  // With 0 the calls below would hit the caller's own group, and with spawn_quiet's failure value
  // -1 every process the caller may signal.
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace kavrin::process
