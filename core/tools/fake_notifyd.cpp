// A stand-in notification daemon for window tests: owns org.freedesktop.Notifications on the session
// bus and appends one JSON line per Notify call ({"app","summary","body"}) to the file named by argv[1].
// Prints "ready" on stdout once it owns the name; ends on SIGTERM or SIGINT.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <string>

namespace {

const char* kIntrospection =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "</interface></node>";

std::string g_log_path;
guint32 g_next = 1;

// A JSON string: quotes, backslashes and control bytes escaped, UTF-8 passed through.
std::string quoted(const char* s) {
  std::string out = "\"";
  for (const char* p = s; *p; ++p) {
    unsigned char ch = static_cast<unsigned char>(*p);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", ch);
      out += buf;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* inv, gpointer) {
  std::string m = method;
  if (m == "GetServerInformation") {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake-notifyd", "kavrin-tests", "1", "1.2"));
  } else if (m == "GetCapabilities") {
    const gchar* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
  } else if (m == "Notify") {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr, nullptr);
    if (FILE* f = std::fopen(g_log_path.c_str(), "a")) {
      std::string line = "{\"app\":" + quoted(app) + ",\"summary\":" + quoted(summary) + ",\"body\":" + quoted(body) + "}\n";
      std::fputs(line.c_str(), f);
      std::fclose(f);
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", g_next++));
  } else {
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
}

const GDBusInterfaceVTable kVtable = {on_call, nullptr, nullptr, {}};
GDBusNodeInfo* g_node = nullptr;

void on_bus(GDBusConnection* c, const gchar*, gpointer) {
  g_dbus_connection_register_object(c, "/org/freedesktop/Notifications", g_node->interfaces[0], &kVtable, nullptr,
                                    nullptr, nullptr);
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
  std::puts("ready");
  std::fflush(stdout);
}

void on_lost(GDBusConnection*, const gchar*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }

gboolean on_signal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fake-notifyd <log file>\n");
    return 2;
  }
  g_log_path = argv[1];
  g_node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, on_signal, loop);
  g_unix_signal_add(SIGINT, on_signal, loop);
  guint id = g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus,
                            on_name, on_lost, loop, nullptr);
  g_main_loop_run(loop);
  g_bus_unown_name(id);
  g_main_loop_unref(loop);
  g_dbus_node_info_unref(g_node);
  return 0;
}
