// Helpers for the SSH tests: an application state in a temporary folder, command calls through the
// real command frame, and the test servers of testenv/.
#pragma once
#include <future>

#include "../../../testenv/ssh_env.hpp"
#include "../support/test_support.hpp"
#include "commands/dispatch.hpp"
#include "app/setup.hpp"
#include "commands/state.hpp"

namespace kavrin::testing {

struct CallResult {
  bool ok = false;
  Json value;  // the answer, or the rejection (error object or refusal text)
};

class PromiseReply final : public commands::Reply {
 public:
  std::promise<CallResult> p;
  void resolve(Json v) override { p.set_value({true, std::move(v)}); }
  void reject(Json v) override { p.set_value({false, std::move(v)}); }
};

struct Core {
  TempDir dir;
  AppHandle app;
  std::shared_ptr<AppState> state;
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;

  Core() {
    runtime();
    app = std::make_shared<EventHub>(AppPaths{dir / "data", dir / "cache", dir / "logs"});
    for (auto name : {"session://disconnected", "ssh://interactive"}) {
      app->listen(name, [this, name](const Json& j) {
        std::lock_guard lk(mu);
        events.emplace_back(name, j);
      });
    }
    state = setup_app(app);
  }
  ~Core() { shut_down(); }
  // The application's shutdown, once: after it no event reaches a listener, so a fixture whose
  // listeners use its own members calls this first in its destructor.
  void shut_down() {
    if (state && !shut_) runtime().block_on(exit_cleanup(state));
    shut_ = true;
  }
  bool shut_ = false;

  CallResult call(const std::string& name, Json args) {
    auto reply = std::make_shared<PromiseReply>();
    auto fut = reply->p.get_future();
    commands::Host host{[s = state] { return s; }};
    bool found = commands::dispatch_command(name, std::move(args), reply, host);
    if (!found) return {false, Json("not found")};
    return fut.get();
  }
  // The answer; a rejection fails the test with its text.
  Json ok(const std::string& name, Json args) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r.ok) << name << ": " << r.value.dump();
    return r.value;
  }

  std::vector<Json> events_named(const std::string& name) {
    std::lock_guard lk(mu);
    std::vector<Json> out;
    for (auto& [n, j] : events)
      if (n == name) out.push_back(j);
    return out;
  }

  // Waits until `pred` holds or `ms` pass.
  template <typename P>
  bool wait_for(P pred, int ms = 10000) {
    for (int i = 0; i < ms / 10; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

  void trust(const testenv::Sshd& s) {
    Json rec = {{"host", "127.0.0.1"},
                {"port", s.port()},
                {"keyType", "ssh-ed25519"},
                {"fingerprint", s.host_fingerprint()},
                {"acceptedAt", "2026-01-01T00:00:00+00:00"}};
    ok("known_hosts_trust", {{"record", rec}});
  }
};

inline Json password_creds(const std::string& pw) { return {{"type", "password"}, {"password", pw}}; }

inline Json request_for(const testenv::Sshd& s, const std::string& user, Json creds) {
  return {{"host", "127.0.0.1"}, {"port", s.port()}, {"username", user}, {"credentials", std::move(creds)}};
}

}  // namespace kavrin::testing
