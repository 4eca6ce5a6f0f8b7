// The event hub: the one way events leave the core (to the web views, a test tool, or the core's own
// listeners), and where the core's folders are.
#pragma once
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/paths.hpp"

namespace kavrin {

// Receives every event for the web views (the shell) or for a test tool. Must not block: the
// shutdown emits while the main thread waits.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void deliver(const std::string& event, const Json& payload) = 0;
};

class EventHub {
 public:
  explicit EventHub(AppPaths paths) : paths_(std::move(paths)) {}

  const AppPaths& paths() const { return paths_; }

  void set_sink(std::shared_ptr<EventSink> sink);

  // Sends to every web view and to the core's own listeners.
  void emit(std::string_view event, const Json& payload);

  using Listener = std::function<void(const Json&)>;
  uint64_t listen(std::string event, Listener fn);
  void unlisten(uint64_t id);

  // The shutdown's last step: nothing is delivered from now on, and deliveries under way on other
  // threads have returned when this does, so the sink's and the listeners' owners may go.
  void mute();

 private:
  AppPaths paths_;
  std::mutex mu_;
  std::condition_variable idle_;
  bool muted_ = false;    // under mu_
  int delivering_ = 0;    // emits past the lock, under mu_
  std::shared_ptr<EventSink> sink_;
  struct Entry {
    uint64_t id;
    std::string event;
    Listener fn;
  };
  std::vector<Entry> listeners_;
  uint64_t next_id_ = 1;
};

using AppHandle = std::shared_ptr<EventHub>;

}  // namespace kavrin
