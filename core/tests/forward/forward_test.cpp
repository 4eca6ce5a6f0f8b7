// Port-forward tunnels against loopback OpenSSH: local, remote and SOCKS5 tunnels relaying to small
// servers of our own (and curl), their states and events, back-pressure, and closing with the session.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "../../../testenv/tcp_env.hpp"
#include "../ssh/ssh_support.hpp"

using namespace kavrin;
using namespace kavrin::testing;
namespace te = kavrin::testenv;
using namespace std::string_literals;

namespace {

struct TunnelCore : Core {
  TunnelCore() {
    app->listen("forward://update", [this](const Json& j) {
      std::lock_guard lk(mu);
      events.emplace_back("forward://update", j);
    });
  }

  std::string connect(const te::Sshd& s) {
    trust(s);
    auto snap = ok("ssh_connect", {{"request", request_for(s, te::kBashUser, password_creds(te::kBashPassword))}});
    return snap.value("id", "");
  }

  Json open(const std::string& session, Json request) {
    return ok("forward_open", {{"sessionId", session}, {"request", std::move(request)}});
  }

  std::vector<Json> updates(const std::string& id) {
    std::vector<Json> out;
    for (auto& e : events_named("forward://update"))
      if (e["id"] == id) out.push_back(e);
    return out;
  }

  std::vector<std::string> statuses(const std::string& id) {
    std::vector<std::string> out;
    for (auto& u : updates(id)) out.push_back(u["status"]);
    return out;
  }

  // The first update of the tunnel that satisfies pred (null when none came in time).
  template <typename P>
  Json wait_update(const std::string& id, P pred) {
    Json found;
    wait_for([&] {
      for (auto& u : updates(id))
        if (pred(u)) {
          found = u;
          return true;
        }
      return false;
    });
    return found;
  }

  Json wait_status(const std::string& id, const std::string& status) {
    return wait_update(id, [&](const Json& u) { return u["status"] == status; });
  }

  // The port a tunnel listens on, once it says so (0 when it never does).
  uint16_t listening_port(const std::string& id) {
    auto u = wait_status(id, "listening");
    return u.is_null() ? 0 : u["bindPort"].get<uint16_t>();
  }

  size_t count_status(const std::string& id, const std::string& status) {
    size_t n = 0;
    for (auto& s : statuses(id)) n += s == status;
    return n;
  }
};

Json local_to(uint16_t port, uint16_t bind_port = 0) {
  return {{"kind", "local"}, {"bindPort", bind_port}, {"targetHost", "127.0.0.1"}, {"targetPort", port}};
}

// One request through a tunnel: send, half-close, read the answer to the end.
std::string round_trip(uint16_t port, const std::string& payload, const std::string& host = "127.0.0.1") {
  int fd = te::connect_tcp(port, host);
  if (fd < 0) return "<connect failed>";
  te::send_all(fd, payload);
  ::shutdown(fd, SHUT_WR);
  std::string answer = te::recv_all(fd);
  ::close(fd);
  return answer;
}

std::string port_bytes(uint16_t p) { return {static_cast<char>(p >> 8), static_cast<char>(p & 0xFF)}; }
std::string socks_ipv4(uint16_t port) { return std::string("\x01\x7f\x00\x00\x01", 5) + port_bytes(port); }
std::string socks_domain(const std::string& name, uint16_t port) {
  return "\x03" + std::string(1, static_cast<char>(name.size())) + name + port_bytes(port);
}
std::string socks_ipv6_loopback(uint16_t port) {
  return "\x04" + std::string(15, '\0') + "\x01" + port_bytes(port);
}
std::string socks_connect(const std::string& target) { return std::string("\x05\x01\x00", 3) + target; }

const std::string kNoAuth("\x05\x00", 2);
const std::string kSucceeded("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
const std::string kRefused("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10);
const std::string kUnsupported("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10);

std::string curl(const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"curl", "-s", "--max-time", "30"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::string out;
  te::run(argv, &out);
  return out;
}

}  // namespace

// Requests are read before anything opens; a dynamic tunnel binds 127.0.0.1 by default; a busy
// port fails the tunnel, not the call; records keep their key order; list and close by id.
TEST(Forward, RequestsStatesAndRecords) {
  te::Sshd sshd;
  TunnelCore core;
  std::string sid = core.connect(sshd);
  ASSERT_FALSE(sid.empty());

  struct Refusal {
    const char* name;
    Json request;
    std::string reason;  // part of the frame's argument refusal
  };
  const Refusal refusals[] = {
      {"no kind", {{"bindPort", 1u}}, "missing field `kind`"},
      {"unknown kind", {{"kind", "sideways"}, {"bindPort", 1u}}, "unknown variant `sideways`"},
      {"no bind port", {{"kind", "dynamic"}}, "missing field `bindPort`"},
      {"port too large", {{"kind", "dynamic"}, {"bindPort", 70000}}, "expected u16"},
      {"negative port", {{"kind", "local"}, {"bindPort", 1u}, {"targetHost", "h"}, {"targetPort", -1}}, "expected u16"},
  };
  for (auto& r : refusals) {
    auto res = core.call("forward_open", {{"sessionId", sid}, {"request", r.request}});
    EXPECT_FALSE(res.ok) << r.name;
    ASSERT_TRUE(res.value.is_string()) << r.name << ": " << res.value.dump();
    EXPECT_NE(res.value.get<std::string>().find(r.reason), std::string::npos) << r.name << ": " << res.value.dump();
  }

  const std::string host_text = "target host is required for local and remote forwards";
  const std::string port_text = "target port is required for local and remote forwards";
  struct Invalid {
    const char* name;
    Json request;
    std::string message;
  };
  const Invalid invalids[] = {
      {"local without host", {{"kind", "local"}, {"bindPort", 0u}, {"targetPort", 80u}}, host_text},
      {"blank host", {{"kind", "local"}, {"bindPort", 0u}, {"targetHost", " \t\u3000"}, {"targetPort", 80u}}, host_text},
      {"host checked first", {{"kind", "remote"}, {"bindPort", 0u}, {"targetHost", ""}, {"targetPort", 0u}}, host_text},
      {"port zero", {{"kind", "local"}, {"bindPort", 0u}, {"targetHost", "h"}, {"targetPort", 0u}}, port_text},
      {"remote without port", {{"kind", "remote"}, {"bindPort", 0u}, {"targetHost", "h"}}, port_text},
  };
  for (auto& r : invalids) {
    auto res = core.call("forward_open", {{"sessionId", sid}, {"request", r.request}});
    EXPECT_FALSE(res.ok) << r.name;
    EXPECT_EQ(res.value["kind"], "invalid") << r.name;
    EXPECT_EQ(res.value["message"], r.message) << r.name;
  }
  auto unknown = core.call("forward_open", {{"sessionId", "no-such"}, {"request", {{"kind", "dynamic"}, {"bindPort", 0u}}}});
  EXPECT_EQ(unknown.value["kind"], "session_not_found");
  EXPECT_TRUE(core.ok("forward_list", {{"sessionId", nullptr}}).empty()) << "refused requests create nothing";

  // A dynamic tunnel with no bind host and no target: the answer says starting on port 0, the
  // next update the port the system chose; the announcement came before the answer.
  auto t = core.open(sid, {{"kind", "dynamic"}, {"bindPort", 0u}, {"targetHost", nullptr}, {"targetPort", nullptr}});
  std::string id = t["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(t["status"], "starting");
  EXPECT_EQ(t["bindHost"], "127.0.0.1");
  EXPECT_EQ(t["bindPort"], 0);
  ASSERT_FALSE(core.updates(id).empty());
  EXPECT_EQ(core.updates(id)[0], t);
  std::vector<std::string> keys;
  for (auto& [k, v] : t.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "sessionId", "kind", "bindHost", "bindPort", "targetHost", "targetPort",
                                            "status", "error", "connections"}));
  EXPECT_TRUE(t["targetHost"].is_null() && t["targetPort"].is_null() && t["error"].is_null());
  uint16_t port = core.listening_port(id);
  EXPECT_NE(port, 0);
  EXPECT_TRUE(te::port_open(port));

  // A busy port: the call still answers starting; the tunnel then fails with the system's text.
  te::TcpServer busy(te::echo);
  auto b = core.open(sid, local_to(busy.port(), busy.port()));
  std::string bid = b["id"];
  EXPECT_EQ(b["status"], "starting");
  auto failed = core.wait_status(bid, "failed");
  ASSERT_FALSE(failed.is_null());
  EXPECT_EQ(failed["error"], "Address already in use (os error 98)");
  EXPECT_EQ(failed["bindPort"], busy.port());
  EXPECT_EQ(core.statuses(bid), (std::vector<std::string>{"starting", "failed"}));

  auto all = core.ok("forward_list", {{"sessionId", nullptr}});
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(core.ok("forward_list", {{"sessionId", sid}}).size(), 2u);
  EXPECT_TRUE(core.ok("forward_list", {{"sessionId", "someone-else"}}).empty());

  auto missing = core.call("forward_close", {{"tunnelId", "nope"}});
  EXPECT_EQ(missing.value["kind"], "invalid");
  EXPECT_EQ(missing.value["message"], "forward nope not found");

  // Closing the failed tunnel marks it closed; closing the listener stops it (twice closed: the
  // close, then the runner's end). Ended tunnels stay listed.
  EXPECT_TRUE(core.ok("forward_close", {{"tunnelId", bid}}).is_null());
  EXPECT_EQ(core.statuses(bid).back(), "closed");
  EXPECT_TRUE(core.ok("forward_close", {{"tunnelId", id}}).is_null());
  EXPECT_TRUE(core.wait_for([&] { return core.count_status(id, "closed") == 2; }));
  EXPECT_FALSE(te::port_open(port));
  for (auto& rec : core.ok("forward_list", {{"sessionId", nullptr}})) EXPECT_EQ(rec["status"], "closed");
}

// A local tunnel: connections relay both ways (half-close included), each is counted, curl works
// through it, and a closed tunnel refuses new connections while an open one keeps working.
TEST(Forward, LocalTunnelRelaysAndCounts) {
  te::Sshd sshd;
  TunnelCore core;
  std::string sid = core.connect(sshd);
  te::TcpServer target(te::answer_after_eof);
  te::TcpServer web(te::HttpResponder{"hello through the tunnel\n"});

  auto t = core.open(sid, local_to(target.port()));
  std::string id = t["id"];
  EXPECT_EQ(t["targetHost"], "127.0.0.1");
  EXPECT_EQ(t["targetPort"], target.port());
  uint16_t port = core.listening_port(id);
  ASSERT_NE(port, 0);
  auto listening = core.wait_status(id, "listening");
  EXPECT_EQ(listening["connections"], 0);

  for (int i = 1; i <= 3; ++i) {
    std::string msg = "message " + std::to_string(i);
    EXPECT_EQ(round_trip(port, msg), msg);
    EXPECT_FALSE(core.wait_update(id, [&](const Json& u) { return u["connections"] == i; }).is_null());
  }
  // A few MiB of varied bytes arrive whole and in order.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  EXPECT_TRUE(round_trip(port, big) == big);

  auto w = core.open(sid, local_to(web.port()));
  uint16_t web_port = core.listening_port(w["id"]);
  EXPECT_EQ(curl({"http://127.0.0.1:" + std::to_string(web_port) + "/"}), "hello through the tunnel\n");

  // An open connection outlives its tunnel.
  int held = te::connect_tcp(port);
  ASSERT_GE(held, 0);
  te::send_all(held, "first half ");
  EXPECT_FALSE(core.wait_update(id, [](const Json& u) { return u["connections"] == 5; }).is_null());
  core.ok("forward_close", {{"tunnelId", id}});
  EXPECT_TRUE(core.wait_for([&] { return core.count_status(id, "closed") == 2; }));
  EXPECT_EQ(te::connect_tcp(port), -1);
  te::send_all(held, "second half");
  ::shutdown(held, SHUT_WR);
  EXPECT_EQ(te::recv_all(held), "first half second half");
  ::close(held);
  EXPECT_EQ(core.updates(id).back()["connections"], 5) << "the count never goes down";
}

// Many connections of one tunnel at once, each echoing bytes of its own: their relays share the
// session's thread and must never mix their data up.
TEST(Forward, ConnectionsAtOnceKeepTheirOwnBytes) {
  te::Sshd sshd;
  TunnelCore core;
  std::string sid = core.connect(sshd);
  te::TcpServer target(te::answer_after_eof);
  uint16_t port = core.listening_port(core.open(sid, local_to(target.port()))["id"]);
  ASSERT_NE(port, 0);

  constexpr int kClients = 40;
  std::atomic<int> intact{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      std::string mine(256 << 10, '\0');
      for (size_t i = 0; i < mine.size(); ++i) mine[i] = static_cast<char>((i * 131 + static_cast<size_t>(c) * 17) ^ (i >> 9));
      if (round_trip(port, mine) == mine) ++intact;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(intact, kClients);
}

// Targets that speak first and leave: what they send before the client says anything, and their
// end, reach the client whole and in order. The late reader leaves the target's bytes waiting in
// the tunnel while the server closes the channel (the client had already ended its side).
TEST(Forward, TargetsThatSpeakFirstAndLeave) {
  te::Sshd sshd;
  TunnelCore core;
  std::string sid = core.connect(sshd);
  std::string big(4 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = te::pattern_byte(i);
  struct Case {
    const char* name;
    std::string says;
    bool client_ends_first;
    int read_after_ms;
  };
  const Case cases[] = {
      {"a greeting, then gone", "SSH-2.0-hello\r\n", false, 0},
      {"gone without a word", "", false, 0},
      {"4 MiB after the client's end, read late", big, true, 1500},
  };
  for (const auto& c : cases) {
    te::TcpServer target([&](int fd) {
      if (c.client_ends_first) te::recv_all(fd);
      te::send_all(fd, c.says);
    });
    uint16_t port = core.listening_port(core.open(sid, local_to(target.port()))["id"]);
    ASSERT_NE(port, 0) << c.name;
    int fd = te::connect_tcp(port);
    ASSERT_GE(fd, 0) << c.name;
    if (c.client_ends_first) ::shutdown(fd, SHUT_WR);
    std::this_thread::sleep_for(std::chrono::milliseconds(c.read_after_ms));
    std::string got = te::recv_all(fd);
    ::close(fd);
    EXPECT_EQ(got.size(), c.says.size()) << c.name;
    EXPECT_TRUE(got == c.says) << c.name;
  }
}

// A remote tunnel: the server listens (port 0: the port it chose is reported and routed), its
// connections come back to our target; one reached by curl on the server; a refused target
// closes only that connection; closing cancels the server's listener.
TEST(Forward, RemoteTunnelReachedFromTheServer) {
  te::Sshd sshd;
  TunnelCore core;
  std::string sid = core.connect(sshd);
  te::TcpServer target(te::answer_after_eof);
  te::TcpServer web(te::HttpResponder{"served back home\n"});

  auto t = core.open(sid, {{"kind", "remote"}, {"bindPort", 0u}, {"targetHost", "127.0.0.1"}, {"targetPort", target.port()}});
  std::string id = t["id"];
  EXPECT_EQ(t["bindPort"], 0);
  uint16_t port = core.listening_port(id);
  ASSERT_NE(port, 0);
  EXPECT_EQ(round_trip(port, "to the server and back"), "to the server and back");
  EXPECT_EQ(round_trip(port, "again"), "again");
  EXPECT_FALSE(core.wait_update(id, [](const Json& u) { return u["connections"] == 2; }).is_null());
  EXPECT_EQ(target.accepted(), 2);

  // A fixed port, asked for by a command that runs on the server.
  uint16_t fixed = te::free_port();
  auto w = core.open(sid, {{"kind", "remote"}, {"bindHost", "127.0.0.1"}, {"bindPort", fixed},
                           {"targetHost", "127.0.0.1"}, {"targetPort", web.port()}});
  EXPECT_EQ(core.listening_port(w["id"]), fixed);
  auto out = core.ok("ssh_exec", {{"sessionId", sid},
                                  {"command", "curl -s --max-time 30 http://127.0.0.1:" + std::to_string(fixed) + "/"}});
  EXPECT_EQ(out["stdout"], "served back home\n");

  // A target that refuses: the server's side of that connection closes, the tunnel listens on.
  uint16_t nothing = te::free_port();
  auto r = core.open(sid, {{"kind", "remote"}, {"bindPort", 0u}, {"targetHost", "127.0.0.1"}, {"targetPort", nothing}});
  uint16_t rport = core.listening_port(r["id"]);
  ASSERT_NE(rport, 0);
  int fd = te::connect_tcp(rport);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(te::peer_closed(fd));
  ::close(fd);
  EXPECT_EQ(round_trip(port, "still fine"), "still fine");
  for (auto& rec : core.ok("forward_list", {{"sessionId", sid}})) EXPECT_EQ(rec["status"], "listening");

  // The same forward asked again is refused by the server and leaves the first one working.
  auto dup = core.open(sid, {{"kind", "remote"}, {"bindPort", fixed}, {"targetHost", "127.0.0.1"}, {"targetPort", web.port()}});
  auto dup_failed = core.wait_status(dup["id"], "failed");
  EXPECT_EQ(dup_failed["error"], "SSH protocol error: Global request tcpip-forward failed");
  out = core.ok("ssh_exec", {{"sessionId", sid},
                             {"command", "curl -s --max-time 30 http://127.0.0.1:" + std::to_string(fixed) + "/"}});
  EXPECT_EQ(out["stdout"], "served back home\n");

  core.ok("forward_close", {{"tunnelId", id}});
  EXPECT_TRUE(core.wait_for([&] { return core.count_status(id, "closed") == 2; }));
  EXPECT_EQ(te::connect_tcp(port), -1) << "the server stopped listening";
}

// SOCKS5: CONNECT by IPv4, name and IPv6 relays; the refusals of the protocol; idle clients are
// dropped after the handshake limit; curl through the proxy; every connection counted.
TEST(Forward, Socks5Tunnel) {
  te::Sshd sshd;
  TunnelCore core;
  core.state->forwards->set_socks_handshake_limit(std::chrono::milliseconds(300));
  std::string sid = core.connect(sshd);
  te::TcpServer v4(te::answer_after_eof);
  te::TcpServer v6(te::answer_after_eof, "::1");
  ASSERT_TRUE(v6.ok());
  te::TcpServer web(te::HttpResponder{"socks says hi\n"});
  uint16_t closed_port = te::free_port();

  auto t = core.open(sid, {{"kind", "dynamic"}, {"bindHost", "127.0.0.1"}, {"bindPort", 0u}});
  std::string id = t["id"];
  uint16_t proxy = core.listening_port(id);
  ASSERT_NE(proxy, 0);

  struct Case {
    const char* name;
    std::string greeting;
    bool method_reply;    // the server answers 05 00
    std::string request;  // empty: none is sent
    std::string reply;    // expected 10-byte reply; empty: the connection closes without one
    bool relays;
  };
  const Case cases[] = {
      {"ipv4", "\x05\x01\x00"s, true, socks_connect(socks_ipv4(v4.port())), kSucceeded, true},
      {"name", "\x05\x01\x00"s, true, socks_connect(socks_domain("localhost", v4.port())), kSucceeded, true},
      {"ipv6", "\x05\x01\x00"s, true, socks_connect(socks_ipv6_loopback(v6.port())), kSucceeded, true},
      {"only user/password offered", "\x05\x01\x02"s, true, socks_connect(socks_ipv4(v4.port())), kSucceeded, true},
      {"no methods at all", "\x05\x00"s, true, socks_connect(socks_ipv4(v4.port())), kSucceeded, true},
      {"version 4", "\x04\x01\x00"s, false, "", "", false},
      {"bind", "\x05\x01\x00"s, true, std::string("\x05\x02\x00", 3) + socks_ipv4(v4.port()), kUnsupported, false},
      {"udp associate", "\x05\x01\x00"s, true, std::string("\x05\x03\x00", 3) + socks_ipv4(v4.port()), kUnsupported, false},
      {"request version 4", "\x05\x01\x00"s, true, std::string("\x04\x01\x00", 3) + socks_ipv4(v4.port()), kUnsupported, false},
      {"unreachable target", "\x05\x01\x00"s, true, socks_connect(socks_ipv4(closed_port)), kRefused, false},
      {"unknown address type", "\x05\x01\x00"s, true, std::string("\x05\x01\x00\x09\x01\x02", 6), "", false},
      {"idle after greeting", "\x05\x01\x00"s, true, "", "", false},
      {"silent client", "", false, "", "", false},
  };
  int connections = 0;
  for (auto& c : cases) {
    int fd = te::connect_tcp(proxy);
    ASSERT_GE(fd, 0) << c.name;
    ++connections;
    te::send_all(fd, c.greeting);
    if (c.method_reply) {
      EXPECT_EQ(te::recv_exact(fd, 2), kNoAuth) << c.name;
    }
    if (!c.request.empty()) te::send_all(fd, c.request);
    if (!c.reply.empty()) {
      EXPECT_EQ(te::recv_exact(fd, 10), c.reply) << c.name;
    }
    if (c.relays) {
      std::string payload = std::string("through socks: ") + c.name;
      te::send_all(fd, payload);
      ::shutdown(fd, SHUT_WR);
      EXPECT_EQ(te::recv_all(fd), payload) << c.name;
    } else {
      EXPECT_TRUE(te::peer_closed(fd)) << c.name;
    }
    ::close(fd);
  }
  EXPECT_EQ(v6.accepted(), 1);

  auto body = curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(proxy),
                    "http://localhost:" + std::to_string(web.port()) + "/"});
  EXPECT_EQ(body, "socks says hi\n");
  ++connections;
  EXPECT_FALSE(core.wait_update(id, [&](const Json& u) { return u["connections"] == connections; }).is_null());
}

namespace {

// Waits until a sender stalls (its count stays put for two seconds) or has sent everything; answers
// what it had sent.
uint64_t sent_when_stalled(const std::atomic<uint64_t>& sent, uint64_t total) {
  uint64_t last = ~0ull;
  int still = 0;
  for (int i = 0; i < 240 && still < 8 && sent < total; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    uint64_t now = sent;
    still = now == last ? still + 1 : 0;
    last = now;
  }
  return sent;
}

// Reads the firehose's pattern to the end of the stream: the byte count, or where it went wrong.
struct PatternRead {
  uint64_t bytes = 0;
  bool intact = true;
};
PatternRead read_pattern(int fd) {
  PatternRead r;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    for (ssize_t i = 0; i < n && r.intact; ++i) r.intact = buf[i] == te::pattern_byte(r.bytes + static_cast<uint64_t>(i));
    if (!r.intact) break;
    r.bytes += static_cast<uint64_t>(n);
  }
  return r;
}

constexpr uint64_t kFlood = 128ull << 20;

}  // namespace

// A reader that takes nothing holds the sender back instead of filling our memory; once it reads,
// every byte arrives in order. Here the reader is the tunnel's client and the server behind it sends.
TEST(Forward, SlowReaderHoldsTheSenderBack) {
  te::Sshd sshd;
  TunnelCore core;
  std::string sid = core.connect(sshd);
  te::Firehose hose{kFlood};
  auto sent = hose.sent;
  te::TcpServer source(hose);

  auto t = core.open(sid, local_to(source.port()));
  uint16_t port = core.listening_port(t["id"]);
  ASSERT_NE(port, 0);
  int fd = te::connect_tcp(port);
  ASSERT_GE(fd, 0);

  // What the source got rid of sits in socket buffers, the channel window and our short queue.
  EXPECT_LT(sent_when_stalled(*sent, kFlood), kFlood / 2) << "the tunnel buffered without bound";
  auto got = read_pattern(fd);
  ::close(fd);
  EXPECT_TRUE(got.intact) << "bytes out of order near offset " << got.bytes;
  EXPECT_EQ(got.bytes, kFlood);
}

// The other way: the tunnel's client sends and the server behind takes nothing until told to.
TEST(Forward, SlowTargetHoldsTheClientBack) {
  te::Sshd sshd;
  TunnelCore core;
  std::string sid = core.connect(sshd);
  std::atomic<bool> go{false};
  std::mutex mu;
  std::optional<PatternRead> arrived;
  te::TcpServer sink([&](int fd) {
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto r = read_pattern(fd);
    std::lock_guard lk(mu);
    arrived = r;
  });

  auto t = core.open(sid, local_to(sink.port()));
  uint16_t port = core.listening_port(t["id"]);
  ASSERT_NE(port, 0);
  int fd = te::connect_tcp(port);
  ASSERT_GE(fd, 0);
  te::Firehose hose{kFlood};
  std::thread sender([hose, fd] {
    hose(fd);
    ::shutdown(fd, SHUT_WR);
  });

  uint64_t stalled_at = sent_when_stalled(*hose.sent, kFlood);
  go = true;
  sender.join();
  EXPECT_LT(stalled_at, kFlood / 2) << "the tunnel buffered without bound";
  ASSERT_TRUE(core.wait_for([&] {
    std::lock_guard lk(mu);
    return arrived.has_value();
  }, 60000));
  ::close(fd);
  EXPECT_TRUE(arrived->intact) << "bytes out of order near offset " << arrived->bytes;
  EXPECT_EQ(arrived->bytes, kFlood);
}

// Every tunnel of a session closes with it: on ssh_disconnect and when the server drops the session;
// each sends a last update with status closed, and tunnels of other sessions stay.
TEST(Forward, TunnelsCloseWithTheirSession) {
  te::Sshd first, second;
  TunnelCore core;
  std::string a = core.connect(first);
  std::string b = core.connect(second);
  te::TcpServer target(te::answer_after_eof);

  std::vector<std::string> of_a;
  of_a.push_back(core.open(a, local_to(target.port()))["id"]);
  of_a.push_back(core.open(a, {{"kind", "dynamic"}, {"bindPort", 0u}})["id"]);
  of_a.push_back(
      core.open(a, {{"kind", "remote"}, {"bindPort", 0u}, {"targetHost", "127.0.0.1"}, {"targetPort", target.port()}})["id"]);
  std::vector<uint16_t> ports;
  for (auto& id : of_a) ports.push_back(core.listening_port(id));
  std::string of_b = core.open(b, local_to(target.port()))["id"];
  uint16_t b_port = core.listening_port(of_b);
  ASSERT_NE(b_port, 0);

  core.ok("ssh_disconnect", {{"sessionId", a}});
  for (size_t i = 0; i < of_a.size(); ++i) {
    EXPECT_FALSE(core.wait_status(of_a[i], "closed").is_null()) << i;
    EXPECT_EQ(core.statuses(of_a[i]).back(), "closed") << i;
  }
  EXPECT_EQ(core.statuses(of_b).back(), "listening");
  EXPECT_EQ(round_trip(b_port, "b lives"), "b lives");
  for (auto& rec : core.ok("forward_list", {{"sessionId", a}})) EXPECT_EQ(rec["status"], "closed");

  // The server drops the second session: its watcher closes the tunnel.
  second.kill_connections();
  EXPECT_FALSE(core.wait_status(of_b, "closed").is_null());
  EXPECT_TRUE(core.wait_for([&] { return !core.events_named("session://disconnected").empty(); }));
  EXPECT_TRUE(core.wait_for([&] { return !te::port_open(b_port); }));
}
