// The benchmarks' latency relay: what goes through it arrives whole and in order both ways, with the
// end of stream passed on, at 0 and at 20 ms; a 1-byte round trip takes the set time; stopping it
// closes the connections it carries.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "../../../testenv/latency_relay.hpp"
#include "../../../testenv/tcp_env.hpp"

namespace kavrin::testing {
namespace {

namespace te = kavrin::testenv;
using namespace std::chrono_literals;

std::string pattern(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  uint64_t x = seed;
  for (auto& c : s) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    c = static_cast<char>(x >> 56);
  }
  return s;
}

class LatencyRelayBoth : public ::testing::TestWithParam<int> {};

// The server reads to the end of stream before it answers, so the request crosses in one direction
// and the answer in the other, and each side's half-close must get through.
TEST_P(LatencyRelayBoth, CarriesBytesWholeAndInOrderBothWays) {
  te::TcpServer server(te::answer_after_eof);
  ASSERT_TRUE(server.ok());
  te::LatencyRelay relay(server.port(), std::chrono::milliseconds(GetParam()));
  int fd = te::connect_tcp(relay.port());
  ASSERT_GE(fd, 0);
  const std::string data = pattern(3 * 1024 * 1024 + 17, GetParam());
  ASSERT_TRUE(te::send_all(fd, data));
  ::shutdown(fd, SHUT_WR);
  std::string back = te::recv_all(fd);
  ::close(fd);
  ASSERT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data) << "first difference at "
                            << std::mismatch(back.begin(), back.end(), data.begin()).first - back.begin();
}

INSTANTIATE_TEST_SUITE_P(Rtt, LatencyRelayBoth, ::testing::Values(0, 20));

TEST(LatencyRelay, OneByteRoundTripTakesTheSetTime) {
  te::TcpServer server(te::echo);
  te::LatencyRelay relay(server.port(), 20ms);
  int fd = te::connect_tcp(relay.port());
  ASSERT_GE(fd, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<double> ms;
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(te::send_all(fd, std::string(1, char('a' + i))));
    ASSERT_EQ(te::recv_exact(fd, 1), std::string(1, char('a' + i)));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  ::close(fd);
  std::sort(ms.begin(), ms.end());
  EXPECT_GE(ms.front(), 19.5);  // never early
  EXPECT_LT(ms[2], 30.0);       // and not much late
}

TEST(LatencyRelay, StopClosesTheConnectionsItCarries) {
  te::TcpServer server(te::echo);
  auto relay = std::make_unique<te::LatencyRelay>(server.port(), 0ms);
  int fd = te::connect_tcp(relay->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(te::send_all(fd, "x"));
  ASSERT_EQ(te::recv_exact(fd, 1), "x");
  uint16_t port = relay->port();
  relay.reset();
  EXPECT_TRUE(te::peer_closed(fd));
  ::close(fd);
  EXPECT_LT(te::connect_tcp(port), 0) << "the listener is closed too";
}

}  // namespace
}  // namespace kavrin::testing
