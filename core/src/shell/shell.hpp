// The desktop shell as the core sees it: the builder that `run` assembles the application on. The
// shell owns the window, the web view, the asset scheme, the bridge and the platform plugins.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_hub.hpp"
#include "base/reply.hpp"

namespace kavrin {
struct AppState;
}

namespace kavrin::shell {

enum class WindowEventKind { CloseRequested, Destroyed, Resized, Moved, Focused, Unfocused, ScaleFactorChanged,
                             DragDrop, ThemeChanged };

struct WindowEvent {
  std::string label;
  WindowEventKind kind;
};

// What the running shell offers the core's callbacks.
class ShellApp {
 public:
  virtual ~ShellApp() = default;
  virtual AppHandle handle() = 0;
  // The state manager: the first state handed in stays; later ones are dropped.
  virtual void manage(std::shared_ptr<AppState> state) = 0;
  virtual std::shared_ptr<AppState> state() = 0;
  // Window requests by label; false when there is no such window.
  virtual bool unminimize(std::string_view label) = 0;
  virtual bool set_focus(std::string_view label) = 0;
};

using SetupHook = std::function<void(ShellApp&)>;  // throws CoreError to stop the start
using ExitHook = std::function<void(ShellApp&)>;
using WindowListener = std::function<void(ShellApp&, const WindowEvent&)>;
using SecondInstance = std::function<void(ShellApp&, std::vector<std::string> args, std::string cwd)>;
// Handles one call of the application's own commands; answers false for an unknown name.
using CommandHandler = std::function<bool(ShellApp&, std::string_view name, Json payload,
                                          std::shared_ptr<Reply> reply, void* window, bool bytes)>;

struct AssetTable;

// The generated application context: configuration and the embedded interface.
struct Context {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::string description;
  const AssetTable* assets = nullptr;
  std::string policy;  // the configured content-security policy
  // The vendor's cloud and release server (build setting; empty: no update checks, no reports) and the
  // updater's public key (Base64 of a minisign public-key file; build setting).
  std::string cloud_url;
  std::string updater_pubkey;
  // The key that signs the cloud catalogue's recipe packages (Base64 of the 32-byte Ed25519 key; build
  // setting). The interface verifies packages with it; empty: every package counts as badly signed.
  std::string catalogue_pubkey;
};

class Builder {
 public:
  Builder();
  ~Builder();
  // Plugins are registered in call order under their identifiers.
  Builder& plugin(std::string identifier);
  Builder& on_second_instance(SecondInstance cb);
  Builder& setup(SetupHook hook);
  // Runs on the main thread once the event loop has ended and before the runtime stops: where the
  // application's state shuts down (also before a relaunch).
  Builder& on_exit(ExitHook hook);
  Builder& on_window_event(WindowListener listener);
  Builder& invoke_handler(CommandHandler handler);
  // Builds the application and runs the event loop on the calling (main) thread. Answers the exit code;
  // a relaunch request executes the program again instead of returning. Before it returns, the exit
  // hook has run, the runtime is stopped (its threads joined) and the shell is gone.
  int run(Context context);

  const std::vector<std::string>& plugins() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Builds the generated context (on the 8 MiB thread that `run` starts). A version that is not a
// semantic version is a broken build: the process stops.
Context build_context();

// The command line of this process (from /proc/self/cmdline), for --automation and relaunching.
std::vector<std::string> process_arguments();

// Terminal output acknowledgements for the core's flow control. The shell knows nothing of terminals:
// app/ installs these before the window is built. `enable(true)` once the view acknowledges what it is
// given; `delivered` with each "terminal://data" payload once the page has taken it.
struct OutputHooks {
  void (*enable)(bool) = nullptr;
  void (*delivered)(const Json& payload) = nullptr;
};
void install_output_hooks(OutputHooks hooks);

}  // namespace kavrin::shell
