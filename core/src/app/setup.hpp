// Start-up, the setup hook and shutdown.
#pragma once
#include <memory>

#include "base/event_hub.hpp"
#include "base/runtime.hpp"
#include "commands/state.hpp"

namespace kavrin {

// Prepares the data folder and builds the application state. Throws CoreError when the data folder or
// its recipes folder cannot be resolved or created.
std::shared_ptr<AppState> setup_app(AppHandle app);

// Closes every SSH session (tunnels, transfers, the connection) and every local terminal. Never fails.
Task<void> exit_cleanup(std::shared_ptr<AppState> state);

// Process entry work that every thread relies on: the standard streams open, SIGPIPE ignored, the
// main thread named "main".
void prepare_process();

// Assembles the application on the shell and runs it; answers the exit code.
int run();

}  // namespace kavrin
