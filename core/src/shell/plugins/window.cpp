// The window service ("plugin:window|…") and the window-state service for the one window "main".
#include "shell/shell_impl.hpp"

namespace kavrin::shell {

namespace {

// Gate for the window commands. When it answers false it has already rejected the call, so the
// caller must return without touching the reply again. A missing label counts as "main".
bool main_label(PluginCall& c) {
  auto label = c.opt_text("label");
  if (label && *label != "main") {
    c.reply->reject("window not found");
    return false;
  }
  // The handlers pass this pointer straight to GTK, so a call that arrives while there is no
  // window has to end here.
  if (!c.shell.window()) {
    c.reply->reject("window not found");
    return false;
  }
  return true;
}

Json size_json(int w, int h) { return Json{{"width", w}, {"height", h}}; }
Json pos_json(int x, int y) { return Json{{"x", x}, {"y", y}}; }

// GTK measures in logical pixels, while the page is given device pixels. Handlers multiply by this
// whole number: 1280 by 720 at factor 2 becomes 2560 by 1440.
int scale(Shell& s) { return gtk_widget_get_scale_factor(GTK_WIDGET(s.window())); }

// Answers JSON null for a null monitor, so callers can pass on a failed lookup directly. Sizes and
// positions are scaled by the monitor's own factor, which may differ from the window's: a 1920 by
// 1080 geometry at factor 2 is reported as 3840 by 2160.
Json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle g, wa;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &wa);
  int f = gdk_monitor_get_scale_factor(m);
  // The model may be unknown and come back null, which must not be turned into a string.
  const char* model = gdk_monitor_get_model(m);
  return Json{{"name", model ? Json(model) : Json(nullptr)},
              {"size", size_json(g.width * f, g.height * f)},
              {"position", pos_json(g.x * f, g.y * f)},
              {"workArea", {{"position", pos_json(wa.x * f, wa.y * f)}, {"size", size_json(wa.width * f, wa.height * f)}}},
              {"scaleFactor", f}};
}

// A window that is not realized yet has no GdkWindow, so the primary monitor stands in for it. The
// result can still be null, when there is no display or no primary monitor.
GdkMonitor* current_monitor(Shell& s) {
  GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(s.window()));
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return nullptr;
  return w ? gdk_display_get_monitor_at_window(d, w) : gdk_display_get_primary_monitor(d);
}

void close(PluginCall& c) {
  if (!main_label(c)) return;
  // While the close guard is on, this only passes the request to the page. The resolved reply
  // therefore means that the request was made, not that the window is closed.
  c.shell.request_close();
  c.reply->resolve(nullptr);
}
void destroy(PluginCall& c) {
  if (!main_label(c)) return;
  // Answer first: destroying runs the blocking shutdown and the page goes with the window.
  c.reply->resolve(nullptr);
  // Posting lets this handler return before the window goes. The function takes the shell as its
  // argument and captures nothing, since c need not live until it runs.
  c.shell.post([](Shell& s) { s.destroy_window(); });
}
void minimize(PluginCall& c) {
  if (!main_label(c)) return;
  gtk_window_iconify(c.shell.window());
  c.reply->resolve(nullptr);
}
void toggle_maximize(PluginCall& c) {
  if (!main_label(c)) return;
  c.shell.toggle_maximize();
  c.reply->resolve(nullptr);
}
void start_dragging(PluginCall& c) {
  if (!main_label(c)) return;
  c.shell.start_dragging();
  c.reply->resolve(nullptr);
}
void refresh_hover(PluginCall& c) {
  if (!main_label(c)) return;
  const Json& x = c.value("x");
  const Json& y = c.value("y");
  // Checked by hand because the number() reader yields an unsigned integer, while pointer
  // positions may be fractional.
  if (!x.is_number() || !y.is_number()) {
    c.reply->reject("x and y must be numbers");
    return;
  }
  c.shell.refresh_hover(x.get<double>(), y.get<double>());
  c.reply->resolve(nullptr);
}
void ack_close_request(PluginCall& c) {
  if (!main_label(c)) return;
  c.shell.ack_close_request();
  c.reply->resolve(nullptr);
}
void set_close_guard(PluginCall& c) {
  if (!main_label(c)) return;
  // A call without "enabled" switches the guard on; switching it off takes an explicit false.
  c.shell.set_close_guard(c.flag("enabled", true));
  c.reply->resolve(nullptr);
}

// Defines a complete handler from one expression. The expression is evaluated after main_label has
// passed, so it may use s.window() without a null check. Some expressions ignore s, hence the
// maybe_unused.
#define KAVRIN_QUERY(fn, expr)        \
  void fn(PluginCall& c) {            \
    if (!main_label(c)) return;       \
    [[maybe_unused]] Shell& s = c.shell; \
    c.reply->resolve(expr);           \
  }

// In this group, yes, no, theme and all_windows are constants that ask GTK nothing. An unset title
// becomes an empty string, and the two monitor queries answer null when no monitor is found.
KAVRIN_QUERY(scale_factor, Json(scale(s)))
KAVRIN_QUERY(is_maximized, Json(s.maximized()))
KAVRIN_QUERY(is_minimized, Json(s.minimized()))
KAVRIN_QUERY(is_fullscreen, Json(s.fullscreen()))
KAVRIN_QUERY(is_focused, Json(s.focused()))
KAVRIN_QUERY(is_visible, Json(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(s.window())))))
KAVRIN_QUERY(is_decorated, Json(static_cast<bool>(gtk_window_get_decorated(s.window()))))
KAVRIN_QUERY(is_resizable, Json(static_cast<bool>(gtk_window_get_resizable(s.window()))))
KAVRIN_QUERY(yes, Json(true))
KAVRIN_QUERY(no, Json(false))
KAVRIN_QUERY(title, Json(gtk_window_get_title(s.window()) ? gtk_window_get_title(s.window()) : ""))
KAVRIN_QUERY(theme, Json("dark"))
KAVRIN_QUERY(all_windows, Json::array({"main"}))
KAVRIN_QUERY(current, monitor_json(current_monitor(s)))
KAVRIN_QUERY(primary, monitor_json(gdk_display_get_default() ? gdk_display_get_primary_monitor(gdk_display_get_default()) : nullptr))

void inner_size(PluginCall& c) {
  if (!main_label(c)) return;
  // Measures the web view rather than the window, so whatever else the window draws around the
  // view is left out.
  GtkAllocation a;
  gtk_widget_get_allocation(GTK_WIDGET(c.shell.view()), &a);
  c.reply->resolve(size_json(a.width * scale(c.shell), a.height * scale(c.shell)));
}
void outer_size(PluginCall& c) {
  if (!main_label(c)) return;
  int w = 0, h = 0;
  // Takes the window's size in GTK's units and scales it like inner_size does: 1200 by 800 at
  // factor 2 gives 2400 by 1600.
  gtk_window_get_size(c.shell.window(), &w, &h);
  c.reply->resolve(size_json(w * scale(c.shell), h * scale(c.shell)));
}
void position(PluginCall& c) {
  if (!main_label(c)) return;
  int x = 0, y = 0;
  gtk_window_get_position(c.shell.window(), &x, &y);
  c.reply->resolve(pos_json(x * scale(c.shell), y * scale(c.shell)));
}
void available_monitors(PluginCall& c) {
  if (!main_label(c)) return;
  // Without a display the page gets an empty array, not null or a rejection.
  Json out = Json::array();
  if (GdkDisplay* d = gdk_display_get_default()) {
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(monitor_json(gdk_display_get_monitor(d, i)));
  }
  c.reply->resolve(std::move(out));
}
void cursor_position(PluginCall& c) {
  if (!main_label(c)) return;
  int x = 0, y = 0;
  // Each lookup can fail. In that case x and y keep their zeros and the call still resolves, with
  // position 0, 0.
  if (GdkDisplay* d = gdk_display_get_default()) {
    if (GdkSeat* seat = gdk_display_get_default_seat(d)) {
      if (GdkDevice* p = gdk_seat_get_pointer(seat)) gdk_device_get_position(p, nullptr, &x, &y);
    }
  }
  c.reply->resolve(pos_json(x * scale(c.shell), y * scale(c.shell)));
}

// window-state
void filename(PluginCall& c) { c.reply->resolve(kWindowStateFile); }
// Reads no label, so the call is accepted whichever window it names.
void save_state(PluginCall& c) {
  c.shell.save_window_state();
  c.reply->resolve(nullptr);
}
void restore_state(PluginCall& c) {
  auto label = c.opt_text("label");
  // Only the label is tested here, with a missing one again meaning "main"; main_label's window
  // test is not made.
  if (label && *label != "main") {
    c.reply->reject("window not found");
    return;
  }
  c.shell.restore_window_state();
  c.reply->resolve(nullptr);
}

}  // namespace

// Each handler in this table goes through main_label, which reads the shell's window, so the calls
// must be dispatched on the main thread. The handlers are plain function pointers and keep no
// state between calls.
void register_window_plugin(PluginTable& t) {
  t["window|close"] = close;
  t["window|destroy"] = destroy;
  t["window|minimize"] = minimize;
  t["window|toggle_maximize"] = toggle_maximize;
  // Both names run the same toggle, so they behave alike for the page.
  t["window|internal_toggle_maximize"] = toggle_maximize;
  t["window|start_dragging"] = start_dragging;
  t["window|set_close_guard"] = set_close_guard;
  t["window|refresh_hover"] = refresh_hover;
  t["window|ack_close_request"] = ack_close_request;
  t["window|scale_factor"] = scale_factor;
  t["window|is_maximized"] = is_maximized;
  t["window|is_minimized"] = is_minimized;
  t["window|is_fullscreen"] = is_fullscreen;
  t["window|is_focused"] = is_focused;
  t["window|is_visible"] = is_visible;
  t["window|is_decorated"] = is_decorated;
  t["window|is_resizable"] = is_resizable;
  // These capabilities are fixed answers. If the window ever becomes configurable in one of them,
  // its entry needs a real query.
  t["window|is_maximizable"] = yes;
  t["window|is_minimizable"] = yes;
  t["window|is_closable"] = yes;
  t["window|is_enabled"] = yes;
  t["window|is_always_on_top"] = no;
  t["window|title"] = title;
  t["window|theme"] = theme;
  t["window|get_all_windows"] = all_windows;
  t["window|inner_size"] = inner_size;
  t["window|outer_size"] = outer_size;
  // Inner and outer position share one handler, so the page receives the same pair for both.
  t["window|inner_position"] = position;
  t["window|outer_position"] = position;
  t["window|current_monitor"] = current;
  t["window|primary_monitor"] = primary;
  t["window|available_monitors"] = available_monitors;
  t["window|cursor_position"] = cursor_position;
}

// These keys carry their own service name, "window-state", so they cannot collide with the
// "window" entries in the same table.
void register_window_state_plugin(PluginTable& t) {
  t["window-state|filename"] = filename;
  t["window-state|save_window_state"] = save_state;
  t["window-state|restore_state"] = restore_state;
}

}  // namespace kavrin::shell
