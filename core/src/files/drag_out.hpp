// Native drag of local files out of the window. The desktop shell installs the starter (a GTK drag
// source offering the files' URIs); the core only checks the call and hands the drag over.
#pragma once
#include <string>
#include <vector>

namespace kavrin::drag_out {

// Starts the drag from `window` on the main thread; reports its own failures to the log only.
using Starter = void (*)(void* window, const std::vector<std::string>& paths);

void install(Starter starter);

// Refuses an empty list ("No files to drag."), then runs the starter at once (the synchronous
// commands run on the main thread). CoreError io when no shell can start drags here.
void hand_over(void* window, const std::vector<std::string>& paths);

}  // namespace kavrin::drag_out
