// Small services: application information, events, OS information, paths, the page's log records,
// and process relaunch.
#include <sys/utsname.h>

#include <clocale>
#include <fstream>

#include "base/log.hpp"
#include "shell/shell_impl.hpp"

namespace kavrin::shell {

namespace {

// app
void app_version(PluginCall& c) { c.reply->resolve(c.shell.context().version); }
void app_name(PluginCall& c) { c.reply->resolve(c.shell.context().product_name); }
void app_identifier(PluginCall& c) { c.reply->resolve(c.shell.context().identifier); }
// A constant built into the program, whereas app_version answers from the shell's context.
void app_shell_version(PluginCall& c) { c.reply->resolve(KAVRIN_VERSION); }
void app_bundle_type(PluginCall& c) { c.reply->resolve(nullptr); }
void app_multiple_windows(PluginCall& c) { c.reply->resolve(false); }
// Accepts the listener commands without doing anything, so that the page's call still gets an
// answer.
void app_noop(PluginCall& c) { c.reply->resolve(nullptr); }

// event: the page keeps its own listener registry; the shell counts ids and routes emits back.
uint64_t g_next_listener = 1;
// Neither the event name nor the listener is stored. Ids run 1, 2, 3 and are not handed out again
// after unlisten. The counter has no lock, so calls must come from one thread.
void event_listen(PluginCall& c) {
  c.text("event");
  c.reply->resolve(g_next_listener++);
}
void event_unlisten(PluginCall& c) { c.reply->resolve(nullptr); }
// Serves both emit and emit_to, reading only the event name and the payload.
void event_emit(PluginCall& c) {
  std::string event = c.text("event");
  // Through the application, so the core's own listeners hear it as well as the page.
  c.shell.handle()->emit(event, c.value("payload"));
  c.reply->resolve(nullptr);
}

// os
std::string os_release_field(const char* key) {
  std::ifstream in("/etc/os-release");
  std::string line;
  // The "=" belongs to the prefix so that looking up VERSION does not match a VERSION_ID line.
  std::string prefix = std::string(key) + "=";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::string v = line.substr(prefix.size());
    // Drops the first and last character of a quoted value: "24.04" in quotes becomes plain 24.04.
    // The length check keeps a lone quote from underflowing the count.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
    return v;
  }
  // A file that cannot be read and a key that is absent both end here, as an empty string.
  return {};
}
void os_platform(PluginCall& c) { c.reply->resolve("linux"); }
void os_type(PluginCall& c) { c.reply->resolve("linux"); }
void os_family(PluginCall& c) { c.reply->resolve("unix"); }
void os_exe_extension(PluginCall& c) { c.reply->resolve(""); }
// Gives one name per architecture: amd64 is reported as x86_64 and arm64 as aarch64, other machine
// names pass unchanged, and x86_64 stands in if uname fails.
void os_arch(PluginCall& c) {
  utsname u{};
  std::string m = ::uname(&u) == 0 ? u.machine : "x86_64";
  if (m == "amd64") m = "x86_64";
  if (m == "arm64") m = "aarch64";
  c.reply->resolve(m);
}
// Some distributions have no VERSION_ID, in which case the kernel release is reported; null only
// when neither is available.
void os_version(PluginCall& c) {
  std::string v = os_release_field("VERSION_ID");
  if (v.empty()) {
    utsname u{};
    if (::uname(&u) == 0) v = u.release;
  }
  c.reply->resolve(v.empty() ? Json(nullptr) : Json(v));
}
// The variables are tried in the order of their precedence, and the first one that is not empty
// decides. For example "de_DE.UTF-8" becomes "de-DE" and "sr_RS@latin" becomes "sr-RS".
void os_locale(PluginCall& c) {
  const char* vars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  for (const char* var : vars) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    std::string s = v;
    // Stops the search instead of moving on: LC_ALL=C overrides LANG=de_DE.UTF-8, so the answer is
    // null and not "de-DE".
    if (s == "C" || s == "POSIX" || s.rfind("C.", 0) == 0) break;
    // Cuts the encoding and the modifier; with neither present, find_first_of gives npos and the
    // whole string stays.
    s = s.substr(0, s.find_first_of(".@"));
    for (auto& ch : s)
      if (ch == '_') ch = '-';
    c.reply->resolve(s);
    return;
  }
  c.reply->resolve(nullptr);
}

// path
namespace fs = std::filesystem;
void path_basename(PluginCall& c) {
  fs::path p(c.text("path"));
  std::string base = p.filename().string();
  // A trailing slash leaves filename empty: for "/a/b/" the parent path is "/a/b", whose last part
  // gives "b".
  if (base.empty()) base = p.parent_path().filename().string();
  // The suffix is removed as plain text, so "notes.txt" with ".txt" gives "notes" but with "txt"
  // gives "notes.". The name must be longer than the suffix, so a file called ".txt" does not end
  // up empty.
  if (auto ext = c.opt_text("ext"); ext && base.size() > ext->size() && base.ends_with(*ext))
    base.resize(base.size() - ext->size());
  c.reply->resolve(base);
}
void path_dirname(PluginCall& c) { c.reply->resolve(fs::path(c.text("path")).parent_path().string()); }
// Gives the last extension without its dot: "a.tar.gz" yields "gz", and ".bashrc" yields an empty
// string because a leading dot starts a name, not an extension.
void path_extname(PluginCall& c) {
  std::string e = fs::path(c.text("path")).extension().string();
  // substr(1) throws on an empty string, hence the check.
  c.reply->resolve(e.empty() ? e : e.substr(1));
}
void path_is_absolute(PluginCall& c) { c.reply->resolve(fs::path(c.text("path")).is_absolute()); }
// Works on the text alone, without looking at the disk: "a/../b" becomes "b" even if "a" is a
// symbolic link. An empty path becomes ".".
void path_normalize(PluginCall& c) {
  std::string p = c.text("path");
  c.reply->resolve(p.empty() ? std::string(".") : fs::path(p).lexically_normal().string());
}
// An absolute part replaces everything before it, so "a" and "/b" join to "/b". Entries that are
// not strings are skipped, and with no usable part the answer is an empty string.
void path_join(PluginCall& c) {
  const Json& parts = c.value("paths");
  fs::path out;
  if (parts.is_array())
    for (auto& p : parts)
      if (p.is_string()) out /= p.get<std::string>();
  c.reply->resolve(out.lexically_normal().string());
}
// Like path_join, but starting from the current folder, so relative parts give an absolute result:
// in "/home", the parts "x" and "../y" give "/home/y".
void path_resolve(PluginCall& c) {
  const Json& parts = c.value("paths");
  fs::path out = fs::current_path();
  if (parts.is_array())
    for (auto& p : parts)
      if (p.is_string()) out /= p.get<std::string>();
  c.reply->resolve(out.lexically_normal().string());
}

// log: records of the page, under the target "webview".
void log_log(PluginCall& c) {
  const Json& lv = c.value("level");
  // Stays in force for an absent level, one of another type, or an integer outside 1 to 5.
  log::Level level = log::Level::Info;
  if (lv.is_number_integer()) {
    switch (lv.get<int>()) {
      case 1: level = log::Level::Trace; break;
      case 2: level = log::Level::Debug; break;
      case 3: level = log::Level::Info; break;
      case 4: level = log::Level::Warn; break;
      case 5: level = log::Level::Error; break;
      default: break;
    }
  } else if (lv.is_string()) {
    std::string s = lv.get<std::string>();
    level = s == "error" ? log::Level::Error : s == "warn" ? log::Level::Warn : s == "debug" ? log::Level::Debug
            : s == "trace" ? log::Level::Trace : log::Level::Info;
  }
  std::string target = "webview";
  // Only the first 200 bytes of the location are kept, which bounds the length of a target chosen
  // by the page.
  if (auto loc = c.opt_text("location")) target += ":" + loc->substr(0, 200);
  log::write(level, target, c.text("message"));
  c.reply->resolve(nullptr);
}

// process
void process_restart(PluginCall& c) {
  // Answered before the posted step runs, because that step destroys the window the answer goes
  // to.
  c.reply->resolve(nullptr);
  // Destroying the window ends the event loop; the shutdown runs and the program runs again.
  c.shell.post([](Shell& s) {
    // Requested before the window is destroyed, so the wish to restart is already recorded when
    // the loop ends.
    s.request_restart();
    s.destroy_window();
  });
}

// webview
void webview_all(PluginCall& c) { c.reply->resolve(Json::array({{{"label", "main"}, {"windowLabel", "main"}}})); }
// GTK measures in logical pixels, and the scale factor turns them into device pixels: 800 by 600
// at factor 2 is reported as 1600 by 1200.
void webview_size(PluginCall& c) {
  if (!c.shell.view()) return c.reply->reject("webview not found");
  GtkAllocation a;
  gtk_widget_get_allocation(GTK_WIDGET(c.shell.view()), &a);
  int f = gtk_widget_get_scale_factor(GTK_WIDGET(c.shell.view()));
  c.reply->resolve(Json{{"width", a.width * f}, {"height", a.height * f}});
}
void webview_position(PluginCall& c) { c.reply->resolve(Json{{"x", 0}, {"y", 0}}); }
// Opens the inspector only if the view's settings enable developer extras. Otherwise, or without a
// view, nothing happens and the answer is still null.
void webview_devtools(PluginCall& c) {
  if (WebKitWebView* v = c.shell.view()) {
    WebKitSettings* st = webkit_web_view_get_settings(v);
    if (webkit_settings_get_enable_developer_extras(st)) webkit_web_inspector_show(webkit_web_view_get_inspector(v));
  }
  c.reply->resolve(nullptr);
}

}  // namespace

// Each key is the plugin's name, a bar and the command. Several keys may share a handler, as
// event|emit and event|emit_to do.
void register_services_plugins(PluginTable& t) {
  t["app|version"] = app_version;
  t["app|name"] = app_name;
  t["app|identifier"] = app_identifier;
  t["app|shell_version"] = app_shell_version;
  t["app|bundle_type"] = app_bundle_type;
  t["app|supports_multiple_windows"] = app_multiple_windows;
  t["app|register_listener"] = app_noop;
  t["app|remove_listener"] = app_noop;
  t["event|listen"] = event_listen;
  t["event|unlisten"] = event_unlisten;
  t["event|emit"] = event_emit;
  t["event|emit_to"] = event_emit;
  t["os|platform"] = os_platform;
  t["os|os_type"] = os_type;
  t["os|family"] = os_family;
  t["os|exe_extension"] = os_exe_extension;
  t["os|arch"] = os_arch;
  t["os|version"] = os_version;
  t["os|locale"] = os_locale;
  t["path|basename"] = path_basename;
  t["path|dirname"] = path_dirname;
  t["path|extname"] = path_extname;
  t["path|is_absolute"] = path_is_absolute;
  t["path|normalize"] = path_normalize;
  t["path|join"] = path_join;
  t["path|resolve"] = path_resolve;
  t["log|log"] = log_log;
  t["process|restart"] = process_restart;
  t["webview|get_all_webviews"] = webview_all;
  t["webview|webview_size"] = webview_size;
  t["webview|webview_position"] = webview_position;
  t["webview|internal_toggle_devtools"] = webview_devtools;
}

}  // namespace kavrin::shell
