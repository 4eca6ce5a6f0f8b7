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
