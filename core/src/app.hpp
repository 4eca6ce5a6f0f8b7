// The application handle: where the core's folders are, and the one way events leave the core.
#pragma once
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace kavrin {

inline constexpr std::string_view kAppIdentifier = "app.kavrin.desktop";
inline constexpr std::string_view kProductName = "Kavrin";

struct AppPaths {
  std::filesystem::path data_dir;   // $XDG_DATA_HOME/app.kavrin.desktop
  std::filesystem::path cache_dir;  // $XDG_CACHE_HOME/app.kavrin.desktop
  std::filesystem::path log_dir;    // $XDG_STATE_HOME/app.kavrin.desktop/logs
};

// Resolves the folders from the XDG variables, falling back to the usual places under $HOME. Throws
// CoreError io when neither the variable nor a home folder is known.
AppPaths resolve_app_paths();

// Receives every event for the web views (the shell) or for a test tool. Must not block: the
// shutdown emits while the main thread waits.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void deliver(const std::string& event, const Json& payload) = 0;
};

class App {
 public:
  explicit App(AppPaths paths) : paths_(std::move(paths)) {}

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

using AppHandle = std::shared_ptr<App>;

}  // namespace kavrin
