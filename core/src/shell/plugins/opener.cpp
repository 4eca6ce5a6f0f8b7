// The opener: addresses and files go to the system's default application through GIO (never a
// shell), within the grant's scopes; "show in folder" asks the file manager over D-Bus.
#include "base/posix.hpp"
#include "shell/shell_impl.hpp"

namespace kavrin::shell {

namespace {

// No known home folder is an empty path, which no scope matches.
std::filesystem::path home_folder() { return posix::home_dir().value_or(""); }

// Settles the reply once GIO reports back, not when the launch is requested. The callback receives
// a single raw pointer, so the shared_ptr is boxed on the heap to keep the reply alive until then,
// and the callback's unique_ptr frees the box.
void launch(const std::string& uri, std::shared_ptr<Reply> reply) {
  auto* r = new std::shared_ptr<Reply>(std::move(reply));
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      +[](GObject*, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<Reply>> r(static_cast<std::shared_ptr<Reply>*>(data));
        GError* err = nullptr;
        if (g_app_info_launch_default_for_uri_finish(res, &err)) {
          (*r)->resolve(nullptr);
        } else {
          (*r)->reject(std::string("Failed to open: ") + (err ? err->message : "unknown error"));
          if (err) g_error_free(err);
        }
      },
      r);
}

void open_url(PluginCall& c) {
  std::string url = c.text("url");
  if (!url_in_scope(url, c.scopes)) {
    c.reply->reject("Not allowed to open url " + url);
    return;
  }
  launch(url, c.reply);
}

void open_path(PluginCall& c) {
  std::string path = c.text("path");
  if (!path_in_scope(path, c.scopes, home_folder())) {
    c.reply->reject("Not allowed to open path " + path);
    return;
  }
  auto norm = normalize_absolute(path);
  GFile* f = g_file_new_for_path(norm->c_str());
  char* uri = g_file_get_uri(f);
  g_object_unref(f);
  launch(uri, c.reply);
  g_free(uri);
}

// Outlives reveal itself: the fallback in the D-Bus callback still needs the folder and the reply
// after reveal has returned.
struct Reveal {
  std::shared_ptr<Reply> reply;
  std::string parent_uri;
};

// Accepts an array "paths" or a single "path". One path that is not absolute refuses the whole
// request, before the file manager is asked for anything.
void reveal(PluginCall& c) {
  std::vector<std::string> paths;
  if (c.value("paths").is_array()) {
    for (auto& p : c.value("paths"))
      if (p.is_string()) paths.push_back(p.get<std::string>());
  } else {
    paths.push_back(c.text("path"));
  }
  // Also reached when the array holds no strings, since other entries are skipped.
  if (paths.empty()) {
    c.reply->reject("no path to show");
    return;
  }
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  std::string parent_uri;
  for (auto& p : paths) {
    auto norm = normalize_absolute(p);
    if (!norm) {
      c.reply->reject("the path must be absolute: " + p);
      // Until g_variant_new takes the builder over, each early return has to clear it or its
      // contents leak.
      g_variant_builder_clear(&b);
      return;
    }
    GFile* f = g_file_new_for_path(norm->c_str());
    char* uri = g_file_get_uri(f);
    // The builder copies the string, so uri can be freed at the end of the round.
    g_variant_builder_add(&b, "s", uri);
    // Only the first parent found is kept as the fallback: for "/a/x" and "/b/y" that is "/a". The
    // root folder has no parent, so the next path is tried.
    if (parent_uri.empty()) {
      GFile* parent = g_file_get_parent(f);
      if (parent) {
        char* pu = g_file_get_uri(parent);
        parent_uri = pu;
        g_free(pu);
        g_object_unref(parent);
      }
    }
    g_free(uri);
    g_object_unref(f);
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Without a session bus the file manager cannot be asked, so the folder is opened directly, with
  // no item selected.
  if (!bus) {
    g_variant_builder_clear(&b);
    launch(parent_uri, c.reply);
    return;
  }
  auto* r = new Reveal{c.reply, parent_uri};
  // The arguments are the list of addresses and an empty startup id. A missing service or 5000 ms
  // of silence arrives in the callback as an error, which leads to the fallback.
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &b, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Reveal> r(static_cast<Reveal*>(data));
        GError* err = nullptr;
        GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
        if (v) {
          g_variant_unref(v);
          r->reply->resolve(nullptr);
          return;
        }
        if (err) g_error_free(err);
        // No file manager service: open the containing folder instead.
        launch(r->parent_uri, r->reply);
      },
      r);
  // The pending call keeps its own reference to the connection.
  g_object_unref(bus);
}

}  // namespace

void register_opener_plugin(PluginTable& t) {
  t["opener|open_url"] = open_url;
  t["opener|open_path"] = open_path;
  t["opener|reveal_item_in_dir"] = reveal;
}

}  // namespace kavrin::shell
