/*
 * Resolves the application's folders and hands each event to the sink and to the listeners
 * registered under its name. One mutex guards the sink, the listener list, the muted flag and the
 * count of deliveries under way. emit copies its targets under that lock and calls them outside
 * it, so a callback may emit, listen or mute in turn; mute waits on the count.
 */
#include "app.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "error.hpp"

namespace kavrin {

static std::filesystem::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return {};
}

static std::filesystem::path xdg(const char* var, const char* fallback_under_home) {
  // A relative value counts as unset: with HOME=/home/u and XDG_CACHE_HOME=cache the result is
  // /home/u/.cache.
  if (const char* v = std::getenv(var); v && *v && v[0] == '/') return v;
  auto home = home_dir();
  if (home.empty()) throw CoreError::io(std::string("No home folder is known to resolve ") + var + ".");
  return home / fallback_under_home;
}

AppPaths resolve_app_paths() {
  AppPaths p;
  std::string id(kAppIdentifier);
  p.data_dir = xdg("XDG_DATA_HOME", ".local/share") / id;
  p.cache_dir = xdg("XDG_CACHE_HOME", ".cache") / id;
  p.log_dir = xdg("XDG_STATE_HOME", ".local/state") / id / "logs";
  return p;
}

void App::set_sink(std::shared_ptr<EventSink> sink) {
  std::lock_guard lk(mu_);
  sink_ = std::move(sink);
}

namespace {
// Deliveries this thread is inside (a listener may emit, or mute, in turn).
thread_local int t_delivering = 0;
}  // namespace

void App::emit(std::string_view event, const Json& payload) {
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
    // Raised under the same lock as the muted check, so mute either stops this emit or waits for
    // it.
    ++delivering_;
  }
  // The destructor lowers both counts even when a listener throws; otherwise a later mute would
  // wait forever.
  struct Done {
    App* app;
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

void App::mute() {
  std::unique_lock lk(mu_);
  muted_ = true;
  sink_.reset();
  listeners_.clear();
  // This thread's own deliveries end only after we return.
  idle_.wait(lk, [&] { return delivering_ <= t_delivering; });
}

uint64_t App::listen(std::string event, Listener fn) {
  std::lock_guard lk(mu_);
  uint64_t id = next_id_++;
  listeners_.push_back({id, std::move(event), std::move(fn)});
  return id;
}

// Does not wait: an emit that has already copied the listener can still call it after this
// returns.
void App::unlisten(uint64_t id) {
  std::lock_guard lk(mu_);
  std::erase_if(listeners_, [id](const Entry& e) { return e.id == id; });
}

}  // namespace kavrin
