/*
 * Fans each event out to the sink and to the listeners registered under its name. emit copies both
 * under the lock and calls them after releasing it, so a callback may itself emit, listen or mute.
 * A shared count of running deliveries and a per-thread one let mute wait for other threads but
 * not for its own.
 */
#include "base/event_hub.hpp"

namespace kavrin {

void EventHub::set_sink(std::shared_ptr<EventSink> sink) {
  std::lock_guard lk(mu_);
  sink_ = std::move(sink);
}

namespace {
// Deliveries this thread is inside (a listener may emit, or mute, in turn).
thread_local int t_delivering = 0;
}  // namespace

void EventHub::emit(std::string_view event, const Json& payload) {
  std::shared_ptr<EventSink> sink;
  std::vector<Listener> fns;
  std::string name(event);
  {
    std::lock_guard lk(mu_);
    if (muted_) return;
    sink = sink_;
    for (auto& e : listeners_) {
      if (e.event == name) fns.push_back(e.fn);
    }
    ++delivering_;
  }
  // Runs on an exception too, so a throwing listener cannot leave the count raised and mute
  // waiting.
  struct Done {
    EventHub* app;
    ~Done() {
      --t_delivering;
      std::lock_guard lk(app->mu_);
      if (--app->delivering_ == 0) app->idle_.notify_all();
    }
  } done{this};
  ++t_delivering;
  if (sink) sink->deliver(name, payload);
  for (auto& f : fns) f(payload);
}

// With two nested emits on this thread and one on another the counts are 3 and 2, and the wait
// ends once the first falls to 2.
void EventHub::mute() {
  std::unique_lock lk(mu_);
  muted_ = true;
  sink_.reset();
  listeners_.clear();
  // This thread's own deliveries end only after we return.
  idle_.wait(lk, [&] { return delivering_ <= t_delivering; });
}

uint64_t EventHub::listen(std::string event, Listener fn) {
  std::lock_guard lk(mu_);
  uint64_t id = next_id_++;
  listeners_.push_back({id, std::move(event), std::move(fn)});
  return id;
}

void EventHub::unlisten(uint64_t id) {
  std::lock_guard lk(mu_);
  std::erase_if(listeners_, [id](const Entry& e) { return e.id == id; });
}

}  // namespace kavrin
