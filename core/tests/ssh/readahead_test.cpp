// Read-ahead on libssh's sockets, driven through its hooks on socket pairs: reads served in order
// from one block, poll answering for buffered bytes, end of stream after them, peeking, and a
// closed descriptor whose number comes back without its old bytes. The suite also runs with
// KAVRIN_READAHEAD=0, where nothing is adopted and every call goes to the kernel as it came.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "ssh/readahead.hpp"

namespace kavrin::testing {
namespace {

namespace ra = kavrin::ssh::readahead;

struct Pair {
  int ours = -1, peer = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = fds[0], peer = fds[1];
    ::fcntl(ours, F_SETFL, ::fcntl(ours, F_GETFL) | O_NONBLOCK);
  }
  ~Pair() {
    if (ours >= 0) ra::hooks::close(ours);
    if (peer >= 0) ::close(peer);
  }
  void send_all(const std::string& s) const {
    size_t at = 0;
    while (at < s.size()) {
      ssize_t n = ::write(peer, s.data() + at, s.size() - at);
      ASSERT_GT(n, 0);
      at += size_t(n);
    }
  }
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + i / 4096) & 0xff);
  return s;
}

// What libssh does: poll for input, then one 4 KiB read, until `want` bytes came or nothing is ready.
std::string read_like_libssh(int fd, size_t want) {
  std::string got;
  char buf[4096];
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (ra::hooks::poll(&p, 1, 1000) != 1 || !(p.revents & POLLIN)) break;
    ssize_t n = ra::hooks::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

bool switched_off() {
  const char* v = std::getenv("KAVRIN_READAHEAD");
  return v && std::string(v) == "0";
}

TEST(Readahead, TheHookIsInPlaceForThisLibsshUnlessSwitchedOff) {
  EXPECT_EQ(ra::installed(), !switched_off());
}

TEST(Readahead, OnlyTheTestedLibsshSeriesIsPatched) {
  struct Case {
    const char* version;
    bool tested;
  };
  const Case cases[] = {
      {"0.10.6/openssl/zlib", true},
      {"0.10.0", true},
      {"0.10.12/gcrypt", true},
      {"0.11.0/openssl/zlib", false},
      {"0.9.8/openssl", false},
      {"1.10.6", false},
      {"0.100.1", false},
      {"0.10", false},
      {"0.10.", false},
      {"0.10.6.1", false},
      {"0.10.6-rc1", false},
      {"v0.10.6", false},
      {" 0.10.6", false},
      {"0.10.99999999999999999999", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ra::tested_libssh(c.version), c.tested) << '"' << c.version << '"';
}

TEST(Readahead, SmallReadsComeInOrderFromFewSystemCalls) {
  Pair p;
  ra::adopt(p.ours);
  const std::string data = pattern(100 * 1024);  // within the pair's buffer
  p.send_all(data);
  auto before = ra::stats();
  EXPECT_EQ(read_like_libssh(p.ours, data.size()), data);
  auto after = ra::stats();
  if (!ra::installed()) {
    // Switched off: the same bytes, every read the kernel's own.
    EXPECT_EQ(after.served, before.served);
    EXPECT_EQ(after.kernel_reads, before.kernel_reads);
    return;
  }
  EXPECT_GE(after.served - before.served, data.size() / 4096);
  // A socket pair hands over what its buffer held per call: a few calls, not fifty.
  EXPECT_LE(after.kernel_reads - before.kernel_reads, 8u);

  // Buffered bytes are readable without the kernel having any.
  p.send_all("abc");
  char c;
  ASSERT_EQ(ra::hooks::recv(p.ours, &c, 1, 0), 1);
  EXPECT_EQ(c, 'a');
  pollfd kernel{p.ours, POLLIN, 0};
  EXPECT_EQ(::poll(&kernel, 1, 0), 0);
  pollfd reader{p.ours, POLLIN, 0};
  EXPECT_EQ(ra::hooks::poll(&reader, 1, 1000), 1);
  EXPECT_EQ(reader.revents, POLLIN);
  // A writer in the same poll is answered by the kernel as well, not kept waiting for the block.
  pollfd mixed[2] = {{p.peer, POLLOUT, 0}, {p.ours, POLLIN | POLLOUT, 0}};
  EXPECT_EQ(ra::hooks::poll(mixed, 2, 1000), 2);
  EXPECT_EQ(mixed[0].revents, POLLOUT);
  EXPECT_EQ(mixed[1].revents, POLLIN | POLLOUT);

  // A peek leaves them in place; read() sees the same stream.
  char two[2];
  ASSERT_EQ(ra::hooks::recv(p.ours, two, 2, MSG_PEEK), 2);
  EXPECT_EQ(std::string(two, 2), "bc");
  ASSERT_EQ(ra::hooks::read(p.ours, two, 2), 2);
  EXPECT_EQ(std::string(two, 2), "bc");

  // Drained, the descriptor is the kernel's again: nothing ready, then a timeout.
  EXPECT_EQ(ra::hooks::recv(p.ours, &c, 1, 0), -1);
  EXPECT_EQ(errno, EAGAIN);
  pollfd idle{p.ours, POLLIN, 0};
  EXPECT_EQ(ra::hooks::poll(&idle, 1, 20), 0);
}

TEST(Readahead, TheEndOfTheStreamComesAfterItsLastBytes) {
  Pair p;
  ra::adopt(p.ours);
  const std::string data = pattern(10000);
  p.send_all(data);
  ::shutdown(p.peer, SHUT_WR);
  EXPECT_EQ(read_like_libssh(p.ours, data.size()), data);
  char c;
  EXPECT_EQ(ra::hooks::recv(p.ours, &c, 1, 0), 0);
}

TEST(Readahead, AClosedDescriptorsNumberComesBackWithoutItsBytes) {
  int number;
  {
    Pair p;
    ra::adopt(p.ours);
    p.send_all(pattern(50000));
    char buf[4096];
    ASSERT_EQ(ra::hooks::recv(p.ours, buf, sizeof buf, 0), 4096);  // the rest waits in the block
    number = p.ours;
  }  // closed through the hook, as libssh closes its socket
  Pair q;  // the lowest free number is used again
  if (q.ours != number) GTEST_SKIP() << "another thread took descriptor " << number << " meanwhile";
  char c;
  EXPECT_EQ(ra::hooks::recv(q.ours, &c, 1, 0), -1);
  EXPECT_EQ(errno, EAGAIN);
  pollfd idle{q.ours, POLLIN, 0};
  EXPECT_EQ(ra::hooks::poll(&idle, 1, 0), 0);
  q.send_all("z");
  EXPECT_EQ(ra::hooks::recv(q.ours, &c, 1, 0), 1);
  EXPECT_EQ(c, 'z');
}

}  // namespace
}  // namespace kavrin::testing
