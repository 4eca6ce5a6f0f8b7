// Desktop notifications through org.freedesktop.Notifications on the session bus. Permission is
// "granted" exactly when a notification service answers.
#include "shell/shell_impl.hpp"

namespace kavrin::shell {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// One per D-Bus call: made in call, handed to GIO as a raw pointer, and freed by on_answer.
struct Pending {
  std::shared_ptr<Reply> reply;
  // Both on_answer and the branch of call without a bus translate this number, so a new mode has
  // to be handled in both.
  int mode;  // 0: bool, 1: "granted"/"denied", 2: notify
};

// Takes back ownership of the Pending first, so every path frees it. Only success or failure
// counts; the content of the answer, such as the id of a new notification, is dropped.
void on_answer(GObject* src, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  GError* err = nullptr;
  GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
  bool ok = v != nullptr;
  if (v) g_variant_unref(v);
  // The message is copied out because the next line frees the error that holds it.
  std::string why = err ? err->message : "";
  if (err) g_error_free(err);
  switch (p->mode) {
    case 0: p->reply->resolve(ok); break;
    case 1: p->reply->resolve(ok ? "granted" : "denied"); break;
    default:
      if (ok)
        p->reply->resolve(nullptr);
      else
        p->reply->reject("The notification could not be shown: " + why);
  }
}

// Takes over params, which arrives as a floating GVariant or null. The reply is settled exactly
// once: here when there is no session bus, otherwise in on_answer.
void call(std::shared_ptr<Reply> reply, int mode, const char* method, GVariant* params) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    // Nothing else will consume the floating value on this path, so it is sunk and released here.
    if (params) g_variant_unref(g_variant_ref_sink(params));
    if (mode == 0) reply->resolve(false);
    else if (mode == 1) reply->resolve("denied");
    else reply->reject("The notification could not be shown: no session bus");
    return;
  }
  // With no answer within 3000 ms the call ends in an error, so on_answer still runs: mode 0 gives
  // false, mode 1 "denied", mode 2 a rejection.
  g_dbus_connection_call(bus, kName, kPath, kName, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr,
                         on_answer, new Pending{std::move(reply), mode});
  // The call under way holds its own reference to the connection, so ours can go at once.
  g_object_unref(bus);
}

// The query only probes for a service: whatever it reports about itself is ignored, and any
// successful answer means true.
void granted(PluginCall& c) { call(c.reply, 0, "GetServerInformation", nullptr); }
void permission(PluginCall& c) { call(c.reply, 1, "GetServerInformation", nullptr); }

// A title is required, while a body that is absent or not a string becomes empty. The title is
// checked before the builders are set up, so the early return has nothing to clear.
void notify(PluginCall& c) {
  // Either {title, body} or {options: {title, body}}.
  const Json& o = c.value("options").is_object() ? c.value("options") : c.args;
  std::string title = o.value("title", std::string{});
  std::string body = o.contains("body") && o["body"].is_string() ? o["body"].get<std::string>() : "";
  if (title.empty()) {
    c.reply->reject(argument_refusal("title", c.command, "missing field `title`"));
    return;
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("app.kavrin.desktop"));
  // The 0 asks for a new notification rather than replacing one, and -1 leaves the display time to
  // the service. g_variant_new uses up both builders, so they need no clearing.
  GVariant* params = g_variant_new("(susssasa{sv}i)", c.shell.context().product_name.c_str(), 0u, "", title.c_str(),
                                   body.c_str(), &actions, &hints, -1);
  call(c.reply, 2, "Notify", params);
}

void empty_list(PluginCall& c) { c.reply->resolve(Json::array()); }
void nothing(PluginCall& c) { c.reply->resolve(nullptr); }

}  // namespace

// The three permission commands share one probe and answer with a word; is_permission_granted runs
// the same probe but answers with a bool.
void register_notification_plugin(PluginTable& t) {
  t["notification|is_permission_granted"] = granted;
  t["notification|request_permission"] = permission;
  t["notification|permission_state"] = permission;
  t["notification|check_permissions"] = permission;
  t["notification|notify"] = notify;
  t["notification|show"] = notify;
  t["notification|get_active"] = empty_list;
  t["notification|get_pending"] = empty_list;
  t["notification|list_channels"] = empty_list;
  for (const char* n : {"batch", "cancel", "create_channel", "delete_channel", "register_action_types",
                        "register_listener", "remove_active"})
    t[std::string("notification|") + n] = nothing;
}

}  // namespace kavrin::shell
