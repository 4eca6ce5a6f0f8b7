// Inside the desktop shell: the running window and what the service plugins reach of it. Only the
// shell's own files include this (it pulls in GTK and WebKit).
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/reply.hpp"
#include "base/runtime.hpp"
#include "shell/acl.hpp"
#include "shell/bridge.hpp"
#include "shell/close_guard.hpp"
#include "shell/shell.hpp"
#include "shell/store.hpp"
#include "shell/window_state.hpp"

namespace kavrin::shell {

class Shell;

// How other threads reach the shell: a posted function runs on the main thread only while the shell
// is open. The shell's end closes it before the runtime stops, so nothing posted outlives the shell.
class ShellLink : public std::enable_shared_from_this<ShellLink> {
 public:
  explicit ShellLink(Shell* shell) : shell_(shell) {}
  // Any thread: runs `fn` on the main thread later, unless the shell has closed by then.
  void post(std::function<void(Shell&)> fn);
  // Main thread: the shell while it is open, else null.
  Shell* shell();
  // Main thread: from now on posts are dropped, and those already made find no shell. When this
  // returns, no thread is still inside post().
  void close();

 private:
  std::mutex mu_;
  Shell* shell_;  // under mu_
};

// One call of a service command, admitted by the grant table.
struct PluginCall {
  Shell& shell;
  std::string name;     // "plugin:<service>|<command>"
  std::string command;  // "<command>"
  const Json& args;
  const ScopeSet& scopes;
  std::shared_ptr<Reply> reply;

  // Argument readers: they throw PluginArgError with the frame's refusal text.
  std::string text(const char* key) const;
  std::optional<std::string> opt_text(const char* key) const;
  bool flag(const char* key, bool def = false) const;
  uint64_t number(const char* key) const;
  const Json& value(const char* key) const;  // null when absent
};

struct PluginArgError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using PluginFn = void (*)(PluginCall&);
using PluginTable = std::map<std::string, PluginFn, std::less<>>;  // "service|command"

void register_window_plugin(PluginTable& t);
void register_services_plugins(PluginTable& t);  // app, event, os, path, log, updater, process, webview
void register_store_plugin(PluginTable& t);
void register_dialog_plugin(PluginTable& t);
void register_opener_plugin(PluginTable& t);
void register_notification_plugin(PluginTable& t);
void register_window_state_plugin(PluginTable& t);
void register_updater_plugin(PluginTable& t);  // updater and cloud

class Shell final : public ShellApp {
 public:
  Shell() : link_(std::make_shared<ShellLink>(this)) {}
  // Main thread, after the runtime has stopped; removes the main-loop sources that point here.
  ~Shell() override;
  AppHandle handle() override { return app_; }
  void manage(std::shared_ptr<AppState> state) override;
  std::shared_ptr<AppState> state() override;
  bool unminimize(std::string_view label) override;
  bool set_focus(std::string_view label) override;

  // Main thread only from here on.
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  const Context& context() const { return ctx_; }
  const std::filesystem::path& data_dir() const { return app_->paths().data_dir; }
  StoreRegistry& stores() { return stores_; }

  // Any thread: runs `fn` on the main thread later, while the shell is still there.
  void post(std::function<void(Shell&)> fn) { link_->post(std::move(fn)); }
  // Delivers an event to the page (main thread); dropped when no page is there.
  void deliver(const std::string& event, const Json& payload);
  // A close request: goes to the page while its quit guard is on, else closes the window.
  void request_close();
  void destroy_window();
  void set_close_guard(bool on) { close_guard_ = on; }
  // The page took the close request it was sent.
  void ack_close_request();
  bool close_guard() const { return close_guard_; }
  void request_restart() { restart_ = true; }
  // Starts moving the window with the pointer's last press.
  void start_dragging();
  void toggle_maximize();
  // Moves the pointer over the page again where it rests (x, y: where the page last saw it, in the
  // view's own pixels), so the page's hover and its tooltip are taken from what is under it now (a
  // row gone, a dialog opened) rather than from its last move.
  void refresh_hover(double x, double y);
  bool maximized() const { return maximized_; }
  bool minimized() const { return minimized_; }
  bool fullscreen() const { return fullscreen_; }
  bool focused() const { return focused_; }
  void save_window_state();
  void save_window_state_file(const WindowState& st);
  void restore_window_state();
  // Schedules a save of the store after `ms` milliseconds of quiet (0: no autosave).
  void schedule_store_save(uint64_t rid, unsigned ms);
  void flush_stores();
  bool automation() const { return automation_; }
  // Hands one call's answer (JSON text) to the page that made the call, if it is still shown.
  void answer_page(uint64_t id, uint64_t page, const AnswerParts& answer);

 private:
  friend class Builder;
  friend struct ShellGlue;
  std::shared_ptr<ShellLink> link_;
  AppHandle app_;
  std::mutex mu_;
  std::shared_ptr<AppState> state_;
  Context ctx_;
  std::string token_;
  bool automation_ = false;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<bool> window_alive_{false};
  bool close_guard_ = false;
  bool page_alive_ = true;
  CloseRequests close_requests_;
  guint close_timer_ = 0;
  std::vector<guint> stop_signals_;  // the SIGTERM, SIGINT and SIGHUP sources
  bool restart_ = false;
  bool maximized_ = false, minimized_ = false, fullscreen_ = false, focused_ = false;
  int press_button_ = 1, press_x_ = 0, press_y_ = 0;
  guint32 press_time_ = 0;
  StoreRegistry stores_;
  std::map<uint64_t, guint> store_timers_;
  PluginTable plugins_;
  uint64_t page_generation_ = 0;  // counts committed page loads (main thread)
  WindowListener listener_;
  CommandHandler handler_;
  std::vector<std::string> drop_paths_;
  bool dropped_ = false;
};

}  // namespace kavrin::shell
