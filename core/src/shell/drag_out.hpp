// The native drag of local files out of the window: a GTK drag source offering the files' URIs
// (text/uri-list), copy only, with a transparent 1 × 1 image so the dragged items show no picture.
#pragma once
#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace kavrin::shell {

// Checks every path before anything is shown (following links; the first that fails gives
// "{} does not exist.") and answers their file URIs, through realpath where it resolves.
std::vector<std::string> drag_uris(const std::vector<std::string>& paths);

// Begins a copy-only drag of `uris` from `source` (a realized widget) at the pointer. CoreError io when
// the window system starts none.
GdkDragContext* begin_uri_drag(GtkWidget* source, const std::vector<std::string>& uris);

// The URIs a drag begun here offers its receiver.
std::vector<std::string> offered_uris(GdkDragContext* context);

// The starter of the core's drag_out: the window's drag from `window` (a GtkWindow). Failures are only
// logged, as "native drag failed: {}".
void drag_out_files(void* window, const std::vector<std::string>& paths);

}  // namespace kavrin::shell
