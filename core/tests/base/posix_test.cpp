// The POSIX helpers: the descriptor owner, whole writes, errno as CoreError and the home-folder rule.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "base/posix.hpp"

using namespace kavrin;

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

std::pair<int, int> make_pipe() {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  return {p[0], p[1]};
}

// Sets or unsets one variable for the scope of a test.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~EnvVar() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string passwd_home() {
  passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

}  // namespace

TEST(Posix, DescriptorOwnerClosesOnceAndMoves) {
  auto [r, w] = make_pipe();
  {
    posix::Fd a(r);
    posix::Fd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), r);
    posix::Fd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), r);
    EXPECT_TRUE(is_open(r));
  }
  EXPECT_FALSE(is_open(r));  // closed by the last owner only

  posix::Fd kept(w);
  int raw = kept.release();
  EXPECT_FALSE(kept);
  EXPECT_TRUE(is_open(raw));
  kept.reset(raw);
  kept.reset(raw);  // taking the same descriptor again keeps it
  EXPECT_TRUE(is_open(raw));
  kept.reset();
  EXPECT_FALSE(is_open(raw));
}

TEST(Posix, ThrowErrnoIsAnIoError) {
  try {
    posix::throw_errno(ENOENT);
    FAIL();
  } catch (const CoreError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  }
}

// A writer interrupted again and again by a signal (installed without SA_RESTART, so a write returns
// early or fails with EINTR) still delivers every byte in order.
TEST(Posix, WriteAllSurvivesInterruptionsAndShortWrites) {
  struct sigaction quiet {}, old {};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  quiet.sa_flags = 0;
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &old), 0);

  std::string payload(8 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = char((i * 131) >> 7);
  auto [r, w] = make_pipe();
  posix::Fd in(r), out(w);

  std::atomic<bool> done{false};
  int result = -1;
  std::thread writer([&] {
    result = posix::write_all(out.get(), payload);
    done = true;
  });
  pthread_t target = writer.native_handle();
  std::thread nagger([&] {
    while (!done) {
      pthread_kill(target, SIGUSR1);
      std::this_thread::yield();
    }
  });
  std::string got;
  char buf[4096];
  while (got.size() < payload.size()) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    got.append(buf, size_t(n));
  }
  // The nagger stops first: it must never signal a thread that is already joined.
  nagger.join();
  writer.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(got == payload);
}

TEST(Posix, WriteAllAnswersTheErrno) {
  EXPECT_EQ(posix::write_all(-1, "x"), EBADF);
  EXPECT_EQ(posix::write_all(-1, ""), 0);  // nothing to write, nothing asked of the kernel
  // A socket whose peer is gone: EPIPE, and no SIGPIPE ends the test binary.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  posix::Fd mine(sv[0]);
  ::close(sv[1]);
  EXPECT_EQ(posix::write_all(mine.get(), "hello"), EPIPE);
}

TEST(Posix, HomeFolderRule) {
  const std::string from_passwd = passwd_home();
  ASSERT_FALSE(from_passwd.empty());
  struct Case {
    const char* home;
    const char* userprofile;
    std::string want;
  };
  const Case cases[] = {
      {"/h", "/u", "/h"},
      {"", "/u", from_passwd},  // set but empty: as if unset
      {nullptr, "/u", from_passwd},
      {nullptr, nullptr, from_passwd},
  };
  for (const auto& c : cases) {
    EnvVar h("HOME", c.home), u("USERPROFILE", c.userprofile);
    EXPECT_EQ(posix::home_dir(), c.want) << (c.home ? c.home : "(unset)");
  }
}
