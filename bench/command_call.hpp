// Benchmarks call commands exactly as the window dispatches them and wait for the answer.
#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "commands/dispatch.hpp"
#include "commands/state.hpp"

namespace kavrin::bench {

class WaitingReply final : public commands::Reply {
 public:
  void resolve(Json v) override { set(std::move(v), true); }
  void reject(Json v) override { set(std::move(v), false); }
  Json wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_; });
    if (!ok_) throw std::runtime_error(value_.dump());
    return value_;
  }

 private:
  void set(Json v, bool ok) {
    std::lock_guard lk(mu_);
    value_ = std::move(v);
    ok_ = ok;
    done_ = true;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false, ok_ = false;
  Json value_;
};

// The answer of one command; a rejection is thrown with its text.
inline Json call(const std::shared_ptr<AppState>& state, const char* name, Json args) {
  auto reply = std::make_shared<WaitingReply>();
  commands::Host host{[state] { return state; }, nullptr, false};
  commands::dispatch_command(name, std::move(args), reply, host);
  return reply->wait();
}

}  // namespace kavrin::bench
