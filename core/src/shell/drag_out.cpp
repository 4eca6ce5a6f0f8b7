/*
 * Turns local paths into file URIs and offers them to other programs as a GTK drag. drag_out_files
 * converts the paths first, so one bad path stops the drag before it starts; begin_uri_drag then
 * wires the source widget, starts the drag and hangs the URI list on its context. When a receiver
 * asks, GTK calls on_drag_data_get, which reads the list back from that context, so each drag
 * carries its own list and no global state is needed.
 */
#include "shell/drag_out.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "base/error.hpp"
#include "base/log.hpp"
#include "util/format.hpp"
#include "util/utf8.hpp"

namespace kavrin::shell {

namespace {

constexpr const char* kLog = "kavrin_lib::drag_out";
constexpr const char* kUrisKey = "kavrin-drag-uris";
constexpr const char* kWiredKey = "kavrin-drag-source";

using Uris = std::vector<std::string>;

void free_uris(gpointer p) { delete static_cast<Uris*>(p); }

// The receiver asks for the data: the URIs of this drag, as text/uri-list.
void on_drag_data_get(GtkWidget*, GdkDragContext* ctx, GtkSelectionData* sel, guint, guint, gpointer) {
  auto* uris = static_cast<Uris*>(g_object_get_data(G_OBJECT(ctx), kUrisKey));
  if (!uris) return;
  std::vector<gchar*> list;
  // The pointers borrow the stored strings, which outlive this call; GTK encodes them into the
  // selection here and needs the closing null to find the end.
  for (auto& u : *uris) list.push_back(const_cast<gchar*>(u.c_str()));
  list.push_back(nullptr);
  gtk_selection_data_set_uris(sel, list.data());
}

// A transparent 1 × 1 image: the dragged items show no picture of their own.
void on_drag_begin(GtkWidget*, GdkDragContext* ctx, gpointer) {
  GdkPixbuf* pixel = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 1, 1);
  gdk_pixbuf_fill(pixel, 0x00000000);
  gtk_drag_set_icon_pixbuf(ctx, pixel, 0, 0);
  g_object_unref(pixel);
}

void wire_source(GtkWidget* source) {
  // The mark on the widget keeps a second drag from connecting the handlers again, which would run
  // each of them twice per signal.
  if (g_object_get_data(G_OBJECT(source), kWiredKey)) return;
  g_signal_connect(source, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  g_signal_connect(source, "drag-begin", G_CALLBACK(on_drag_begin), nullptr);
  g_object_set_data(G_OBJECT(source), kWiredKey, GINT_TO_POINTER(1));
}

}  // namespace

std::vector<std::string> drag_uris(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) throw CoreError::invalid(format("{} does not exist.", utf8_lossy(p)));
    std::string resolved = p;
    if (char* r = ::realpath(p.c_str(), nullptr)) {
      resolved = r;
      std::free(r);
    }
    GError* err = nullptr;
    // This needs an absolute path: a relative one arrives here unresolved only when realpath
    // failed, and is then refused below.
    gchar* uri = g_filename_to_uri(resolved.c_str(), nullptr, &err);
    if (!uri) {
      std::string why = err ? err->message : "not an absolute path";
      if (err) g_error_free(err);
      throw CoreError::invalid(format("{} cannot be dragged: {}", utf8_lossy(p), why));
    }
    out.emplace_back(uri);
    g_free(uri);
  }
  return out;
}

GdkDragContext* begin_uri_drag(GtkWidget* source, const std::vector<std::string>& uris) {
  wire_source(source);
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  GdkEvent* event = gtk_get_current_event();
  GdkDragContext* ctx = gtk_drag_begin_with_coordinates(source, targets, GDK_ACTION_COPY, 1, event, -1, -1);
  if (event) gdk_event_free(event);
  gtk_target_list_unref(targets);
  if (!ctx) throw CoreError::io("the window system started no drag");
  // The context owns this copy and free_uris deletes it when the context goes, so the caller's
  // vector may be gone by the time the receiver asks.
  g_object_set_data_full(G_OBJECT(ctx), kUrisKey, new Uris(uris), free_uris);
  return ctx;
}

std::vector<std::string> offered_uris(GdkDragContext* context) {
  auto* uris = static_cast<Uris*>(g_object_get_data(G_OBJECT(context), kUrisKey));
  return uris ? *uris : Uris{};
}

void drag_out_files(void* window, const std::vector<std::string>& paths) {
  try {
    Uris uris = drag_uris(paths);
    if (!window || !GTK_IS_WINDOW(window)) throw CoreError::io("unsupported window handle");
    // The window, not the web view, is the source: WebKit answers drag-data-get for its own drags.
    begin_uri_drag(GTK_WIDGET(window), uris);
  } catch (const CoreError& e) {
    log::warn(kLog, format("native drag failed: {}", e.message()));
  }
}

}  // namespace kavrin::shell
