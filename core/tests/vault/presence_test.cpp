#include <gtest/gtest.h>

#include <future>

#include "commands/dispatch.hpp"
#include "app/setup.hpp"
#include "vault/presence.hpp"
#include "../support/test_support.hpp"

using namespace kavrin;

// The scripted owner of this test binary: answers what the test sets and records the reason shown.
static std::atomic<int> g_answer{1};
static std::string g_reason;
extern "C" int kavrin_presence_test_provider(int prompt, const char* reason) {
  if (prompt) g_reason = reason ? reason : "";
  return g_answer.load();
}

namespace {
class PromiseReply final : public commands::Reply {
 public:
  void resolve(Json v) override { p.set_value(std::move(v)); }
  void reject(Json v) override { p.set_value(Json{{"rejected", v}}); }
  std::promise<Json> p;
};

Json call(const std::shared_ptr<AppState>& state, const char* cmd, Json args) {
  auto r = std::make_shared<PromiseReply>();
  auto f = r->p.get_future();
  commands::Host host{[state] { return state; }, nullptr, false};
  EXPECT_TRUE(commands::dispatch_command(cmd, std::move(args), r, host));
  return f.get();
}
}  // namespace

TEST(Presence, GateAnswersThroughTheCommands) {
  kavrin::testing::runtime();
  kavrin::testing::TempDir t;
  auto state = setup_app(std::make_shared<EventHub>(AppPaths{t / "data", t / "cache", t / "logs"}));

  g_answer = 1;
  EXPECT_EQ(call(state, "presence_available", Json::object()), true);
  struct Case {
    std::string reason;
    int answer;
    bool result;
    const char* shown;
  };
  const Case cases[] = {
      {"Unlock the vault", 1, true, "Unlock the vault"},
      {"", 1, true, "Unlock Kavrin"},
      {std::string("bad\0reason", 10), 1, true, "Unlock Kavrin"},
      {"Unlock the vault", 0, false, "Unlock the vault"},  // the owner cancelled: false, no error
  };
  for (const auto& c : cases) {
    g_answer = c.answer;
    EXPECT_EQ(call(state, "presence_prompt", Json{{"reason", c.reason}}), c.result);
    EXPECT_EQ(g_reason, c.shown);
  }
  g_answer = 0;
  EXPECT_EQ(call(state, "presence_available", Json::object()), false);
}
