/*
 * Turns one round of server questions into a window event and suspends the coroutine until
 * answers, a refusal or the timeout comes. A one-message channel joins the two sides:
 * request_interactive_answers parks a Deliver that holds it, and respond_interactive takes that
 * function by id and calls it. Parking comes before the event, so that even an immediate response
 * finds its entry.
 */
#include "ssh/interactive.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "base/error.hpp"
#include "ssh/connect.hpp"
#include "util/uuid.hpp"

namespace kavrin {

namespace {
using Answers = std::optional<std::vector<std::string>>;
using Slot = asio::experimental::concurrent_channel<void(asio::error_code, Answers)>;

// Shares ownership of the channel, so a reply called after the waiting coroutine has ended still
// reaches a live object.
struct Deliver {
  std::shared_ptr<Slot> slot;
  void operator()(Answers a) const { slot->try_send(asio::error_code{}, std::move(a)); }
};

Json event_payload(const std::string& id, const InteractiveRequest& r) {
  Json j = Json::object();
  j["id"] = id;
  j["host"] = r.host;
  j["port"] = r.port;
  j["username"] = r.username;
  j["name"] = r.name;
  j["instruction"] = r.instruction;
  Json ps = Json::array();
  for (auto& p : r.prompts) {
    Json o = Json::object();
    o["prompt"] = p.prompt;
    o["echo"] = p.echo;
    ps.push_back(std::move(o));
  }
  j["prompts"] = std::move(ps);
  return j;
}

// Cancelling the timer completes its wait with an error, which must leave the channel alone. On
// expiry the flag is set before the cancel, so the woken receiver can tell a timeout from another
// failure.
struct PromptTimeout {
  std::shared_ptr<Slot> slot;
  std::shared_ptr<bool> fired;
  void operator()(const asio::error_code& ec) const {
    if (ec) return;
    *fired = true;
    slot->cancel();
  }
};

}  // namespace

void PendingPrompts::park(const std::string& id, Reply reply) {
  std::lock_guard lk(mu_);
  pending_.emplace(id, std::move(reply));
}

// Lookup and removal share one lock, so two responses to the same id cannot both obtain the reply.
PendingPrompts::Reply PendingPrompts::take(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return {};
  auto reply = std::move(it->second);
  pending_.erase(it);
  return reply;
}

void PendingPrompts::forget(const std::string& id) {
  std::lock_guard lk(mu_);
  pending_.erase(id);
}

bool PendingPrompts::empty() const {
  std::lock_guard lk(mu_);
  return pending_.empty();
}

Task<std::vector<std::string>> request_interactive_answers(AppHandle app, std::shared_ptr<PendingPrompts> prompts,
                                                           InteractiveRequest request, std::chrono::milliseconds wait) {
  auto ex = co_await asio::this_coro::executor;
  std::string id = new_uuid();
  // Room for one message keeps an answer that arrives before async_receive below has started.
  auto slot = std::make_shared<Slot>(ex, 1);
  prompts->park(id, Deliver{slot});
  bool emitted = true;
  try {
    app->emit("ssh://interactive", event_payload(id, request));
  } catch (const std::exception&) {
    emitted = false;
  }
  if (!emitted) {
    // The event failed, so the entry is dropped here; otherwise it would stay in the map.
    prompts->forget(id);
    throw CoreError::auth(request.username, "The window could not be asked for the answer.");
  }
  auto fired = std::make_shared<bool>(false);
  asio::steady_timer timer(ex);
  timer.expires_after(wait);
  timer.async_wait(PromptTimeout{slot, fired});
  auto [ec, answers] = co_await slot->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  timer.cancel();
  prompts->forget(id);
  // Answers that got through win even when the timer has fired as well. A nullopt without the flag
  // is the user giving up.
  if (*fired && (ec || !answers)) throw CoreError::auth(request.username, "No answer within two minutes.");
  if (ec || !answers) throw CoreError::auth(request.username, "Cancelled before the server was answered.");
  co_return std::move(*answers);
}

Task<void> respond_interactive(PendingPrompts& prompts, const std::string& id,
                               std::optional<std::vector<std::string>> answers) {
  auto reply = prompts.take(id);
  // The map's lock is already released here. An unknown or finished id gives an empty function,
  // and the response is dropped silently.
  if (reply) reply(std::move(answers));
  co_return;
}

}  // namespace kavrin
