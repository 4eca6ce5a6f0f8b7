// The terminal records: the options reader, the write payload's Base64 and the signal names.
#include <gtest/gtest.h>
#include <signal.h>

#include "base/error.hpp"
#include "terminal/terminal.hpp"

using namespace kavrin;

TEST(TerminalRecords, OptionsReader) {
  auto o = parse_terminal_options(Json::parse(
      R"({"cols":80,"rows":24,"startupCommands":["cd /srv","ls"],"environment":[["LANG","C"],["A","b"]],"extra":1})"));
  EXPECT_EQ(o.cols, 80u);
  EXPECT_EQ(o.rows, 24u);
  EXPECT_EQ(o.startup_commands, (std::vector<std::string>{"cd /srv", "ls"}));
  ASSERT_EQ(o.environment.size(), 2u);
  EXPECT_EQ(o.environment[1], (std::pair<std::string, std::string>{"A", "b"}));
  auto bare = parse_terminal_options(Json::parse(R"({"cols":0,"rows":0})"));
  EXPECT_TRUE(bare.startup_commands.empty());
  EXPECT_TRUE(bare.environment.empty());
  for (const char* bad : {R"({"cols":80})", R"({"cols":-1,"rows":1})", R"({"cols":4294967296,"rows":1})",
                          R"({"cols":1,"rows":1,"startupCommands":"ls"})", R"({"cols":1,"rows":1,"environment":[["A"]]})",
                          R"({"cols":1,"rows":1,"environment":[["A",1]]})", R"([])"}) {
    EXPECT_THROW(parse_terminal_options(Json::parse(bad)), DecodeError) << bad;
  }
}

TEST(TerminalRecords, PayloadBase64) {
  EXPECT_EQ(decode_terminal_payload(""), "");
  EXPECT_EQ(decode_terminal_payload("aGk="), "hi");
  EXPECT_EQ(decode_terminal_payload("aGkh"), "hi!");
  EXPECT_EQ(decode_terminal_payload("AA=="), std::string(1, '\0'));
  // Not canonical or not Base64 at all: each refused with the fault's place.
  for (const char* bad : {"%%%", "aGk", "aGk==", "a", "aG=k", "aGl=", "AB==", "aGk=aGk="}) {
    try {
      decode_terminal_payload(bad);
      ADD_FAILURE() << bad << " was accepted";
    } catch (const CoreError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Invalid);
      EXPECT_EQ(e.message().rfind("terminal payload is not base64: ", 0), 0u) << e.message();
    }
  }
  // Each fault in its own words, with the place the decoder found it.
  const std::pair<const char*, const char*> messages[] = {
      {"%%%", "Invalid symbol 37, offset 0."},      {"aG=k", "Invalid symbol 61, offset 2."},
      {"a", "Invalid input length: 1"},             {"aGk", "Invalid padding"},
      {"aGk==", "Invalid padding"},                 {"aGl=", "Invalid last symbol 108, offset 2."},
  };
  for (const auto& [bad, why] : messages) {
    try {
      decode_terminal_payload(bad);
      ADD_FAILURE() << bad << " was accepted";
    } catch (const CoreError& e) {
      EXPECT_EQ(e.message(), std::string("terminal payload is not base64: ") + why);
    }
  }
}

TEST(TerminalRecords, SignalNames) {
  EXPECT_EQ(signal_display_name("KILL"), "KILL");
  EXPECT_EQ(signal_display_name("USR1"), "USR1");
  EXPECT_EQ(signal_display_name("USR2"), "Custom(\"USR2\")");
  EXPECT_EQ(signal_display_name("A\"B\\"), "Custom(\"A\\\"B\\\\\")");
  EXPECT_EQ(signal_display_name(SIGKILL), "KILL");
  EXPECT_EQ(signal_display_name(SIGHUP), "HUP");
  EXPECT_EQ(signal_display_name(SIGWINCH), "Custom(\"WINCH\")");
}

TEST(TerminalRecords, FlowMarks) {
  terminal_flow_enable(true);
  int resumed = 0;
  {
    TerminalFlow flow("flow-test");
    flow.on_resume([&] { ++resumed; });
    flow.sent(TerminalFlow::kHighMark);
    EXPECT_FALSE(flow.paused());
    flow.sent(1);
    EXPECT_TRUE(flow.paused());
    terminal_output_delivered("flow-test", TerminalFlow::kHighMark - TerminalFlow::kLowMark);
    EXPECT_TRUE(flow.paused());
    Json payload = {{"terminalId", "flow-test"}, {"data", "aGk="}, {"stderr", false}};
    terminal_output_delivered(payload);  // 2 bytes: now under the low mark
    EXPECT_FALSE(flow.paused());
    EXPECT_EQ(resumed, 1);
  }
  terminal_output_delivered("flow-test", 1);  // unregistered: ignored
  terminal_flow_enable(false);
}

// The high mark follows what the emulator acknowledges a second, as kBacklogTime of it, within its
// bounds. A span in which the emulator kept up only raises it; one in which it held the terminal
// back moves it halfway to what it took; a pause in the output is not taken for a slow emulator.
TEST(TerminalRecords, FlowMarksFollowTheEmulatorsRate) {
  using namespace std::chrono_literals;
  using Clock = TerminalFlow::Clock;
  constexpr double kBacklogSeconds = std::chrono::duration<double>(TerminalFlow::kBacklogTime).count();
  // One acknowledgement every 10 ms for a second, each of `bytes`; `behind` pauses the terminal first.
  auto stream = [](TerminalFlow& flow, Clock::time_point& t, size_t bytes, bool behind) {
    if (behind) flow.sent(flow.high_mark() + 1 - flow.unacknowledged());
    for (int i = 0; i <= 100; ++i, t += 10ms) {
      if (behind && !flow.paused()) flow.sent(flow.high_mark() + 1 - flow.unacknowledged());
      flow.sent(bytes);
      flow.acknowledged(bytes, t);
    }
    t += 1s;  // a quiet spell ends the stream
  };
  const size_t mib = 1024 * 1024;
  struct Case {
    const char* what;
    size_t bytes_per_ack;
    size_t want_high;
  } cases[] = {
      {"a slow emulator keeps the least mark", 1024, TerminalFlow::kHighMark},                 // 100 KiB/s
      {"kBacklogTime of 2 MiB/s", 2 * mib / 100, size_t(2 * mib * kBacklogSeconds)},
      {"a fast emulator stops at the greatest mark", 10 * mib / 100, TerminalFlow::kMaxHighMark},
  };
  terminal_flow_enable(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TerminalFlow flow("rate-test");
    EXPECT_EQ(flow.high_mark(), TerminalFlow::kHighMark);
    EXPECT_EQ(flow.low_mark(), TerminalFlow::kLowMark);
    auto t = Clock::time_point{} + 1h;
    stream(flow, t, c.bytes_per_ack, false);
    EXPECT_NEAR(double(flow.high_mark()), double(c.want_high), double(c.want_high) * 0.02);
    EXPECT_EQ(flow.low_mark(), flow.high_mark() / 2);
    // Quiet for a minute, then one small acknowledgement: the learnt mark stays.
    const size_t learnt = flow.high_mark();
    flow.sent(10);
    flow.acknowledged(10, t + 60s);
    EXPECT_EQ(flow.high_mark(), learnt);
  }

  {
    SCOPED_TRACE("slower spans");
    TerminalFlow flow("rate-test");
    auto t = Clock::time_point{} + 1h;
    stream(flow, t, 2 * mib / 100, false);
    const size_t at_two = flow.high_mark();
    // Output that comes slower than the emulator draws (a prompt, a trickle) says nothing of it.
    stream(flow, t, 1024, false);
    EXPECT_EQ(flow.high_mark(), at_two);
    // An emulator that holds the terminal back at 1 MiB/s is taken to draw about that.
    for (int i = 0; i < 6; ++i) stream(flow, t, mib / 100, true);
    EXPECT_NEAR(double(flow.high_mark()), mib * kBacklogSeconds, mib * kBacklogSeconds * 0.05);
  }

  // The learnt mark is what pauses: a fast emulator's terminal reads on past the least mark.
  TerminalFlow flow("rate-test");
  auto t = Clock::time_point{} + 1h;
  stream(flow, t, 10 * mib / 100, false);
  ASSERT_EQ(flow.unacknowledged(), 0u);
  flow.sent(TerminalFlow::kHighMark * 2);
  EXPECT_FALSE(flow.paused());
  flow.sent(TerminalFlow::kMaxHighMark);
  EXPECT_TRUE(flow.paused());
  flow.acknowledged(TerminalFlow::kHighMark * 2 + TerminalFlow::kMaxHighMark / 2 + 1, t);
  EXPECT_FALSE(flow.paused());
  terminal_flow_enable(false);
}
