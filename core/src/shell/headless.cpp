// A shell without a window: it runs the setup hook and serves no web view, until the desktop window
// is part of the build. The process waits for SIGINT or SIGTERM and then shuts down as if the window
// had been destroyed.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "error.hpp"
#include "log.hpp"
#include "shell/shell.hpp"
#include "state.hpp"

namespace kavrin::shell {

namespace {
// Set by the signal handler and polled by the loop in run(). The handler does nothing but this
// store, because logging, locking or allocating is not safe inside a signal handler. Nothing sets
// it back to false.
std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop.store(true); }

class HeadlessApp final : public ShellApp {
 public:
  explicit HeadlessApp(AppHandle h) : handle_(std::move(h)) {}
  AppHandle handle() override { return handle_; }
  // The first state wins: a later call leaves the stored one in place. Check and store happen
  // under one lock, so two concurrent calls cannot both succeed.
  void manage(std::shared_ptr<AppState> s) override {
    std::lock_guard lk(mu_);
    if (!state_) state_ = std::move(s);
  }
  // Returns a shared_ptr copy, so the state outlives the lock for the caller; it is null until
  // manage() has stored one.
  std::shared_ptr<AppState> state() override {
    std::lock_guard lk(mu_);
    return state_;
  }
  bool unminimize(std::string_view) override { return false; }
  bool set_focus(std::string_view) override { return false; }

 private:
  AppHandle handle_;
  std::mutex mu_;
  std::shared_ptr<AppState> state_;
};
}  // namespace

struct Builder::Impl {
  std::vector<std::string> plugins;
  SecondInstance second;
  SetupHook setup;
  WindowListener window;
  CommandHandler handler;
};

Builder::Builder() : impl_(std::make_unique<Impl>()) {}
Builder::~Builder() = default;
Builder& Builder::plugin(std::string id) {
  impl_->plugins.push_back(std::move(id));
  return *this;
}
Builder& Builder::on_second_instance(SecondInstance cb) {
  impl_->second = std::move(cb);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  impl_->setup = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowListener l) {
  impl_->window = std::move(l);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler h) {
  impl_->handler = std::move(h);
  return *this;
}
const std::vector<std::string>& Builder::plugins() const { return impl_->plugins; }

Context build_context() { return Context{std::string(kAppIdentifier), std::string(kProductName), KAVRIN_VERSION}; }

int Builder::run(Context ctx) {
  AppHandle handle;
  try {
    handle = std::make_shared<App>(resolve_app_paths());
  } catch (const CoreError& e) {
    std::fprintf(stderr, "error while running Kavrin: %s\n", e.message().c_str());
    std::abort();
  }
  // Installed before the setup hook runs, so the hook can already post work to the main thread.
  auto poster = std::make_shared<QueueMainPoster>();
  Runtime::get().set_main_poster(poster);
  HeadlessApp app(handle);
  try {
    // The hook is optional. Only CoreError is caught here; abort() then skips destructors and the
    // Destroyed event.
    if (impl_->setup) impl_->setup(app);
  } catch (const CoreError& e) {
    std::fprintf(stderr, "Failed to setup app: %s\n", e.message().c_str());
    std::abort();
  }
  // The signal handlers follow setup, so an earlier Ctrl+C does not reach on_signal. Afterwards
  // the flag is checked between slices of 100 ms, which bounds the idle delay before shutdown.
  log::info("kavrin_lib", ctx.product_name + " " + ctx.version +
                              " started without a window: the desktop window is not part of this build yet. "
                              "Press Ctrl+C to stop.");
  ::signal(SIGINT, on_signal);
  ::signal(SIGTERM, on_signal);
  while (!g_stop.load()) poster->run_for(std::chrono::milliseconds(100));
  // Runs on the thread that called run(), while app and its state are still alive, so the listener
  // can use both for cleanup.
  if (impl_->window) impl_->window(app, WindowEvent{"main", WindowEventKind::Destroyed});
  log::info("kavrin_lib", "stopped");
  return 0;
}

}  // namespace kavrin::shell
