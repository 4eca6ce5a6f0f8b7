// Native dialogs: the file chooser for open and save, and message, ask and confirm dialogs. Each
// answers when the user responds; the main loop keeps running meanwhile.
#include "shell/shell_impl.hpp"

namespace kavrin::shell {

namespace {

struct Pending {
  std::shared_ptr<Reply> reply;
  bool multiple = false;
  std::optional<bool> hidden_before;  // the user's "show hidden files", put back when the chooser closes
};

// GTK's chooser saves whether it shows hidden files as the desktop setting every GTK chooser starts
// with. A chooser that shows them for itself alone (the key chooser, in ~/.ssh) must not leave them
// shown everywhere: the user's own value is read before and written back once it closes.
GSettings* chooser_settings() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, "org.gtk.Settings.FileChooser", TRUE) : nullptr;
  if (!schema) return nullptr;
  g_settings_schema_unref(schema);
  return g_settings_new("org.gtk.Settings.FileChooser");
}

std::optional<bool> read_show_hidden() {
  GSettings* s = chooser_settings();
  if (!s) return std::nullopt;
  bool v = g_settings_get_boolean(s, "show-hidden");
  g_object_unref(s);
  return v;
}

void write_show_hidden(bool v) {
  if (GSettings* s = chooser_settings()) {
    g_settings_set_boolean(s, "show-hidden", v);
    g_object_unref(s);
  }
}

void add_filters(GtkFileChooser* fc, const Json& filters) {
  if (!filters.is_array()) return;
  for (const auto& f : filters) {
    if (!f.is_object()) continue;
    GtkFileFilter* ff = gtk_file_filter_new();
    std::string name = f.value("name", std::string{});
    gtk_file_filter_set_name(ff, name.c_str());
    if (f.contains("extensions") && f["extensions"].is_array()) {
      for (const auto& e : f["extensions"]) {
        if (!e.is_string()) continue;
        std::string ext = e.get<std::string>();
        gtk_file_filter_add_pattern(ff, ext == "*" ? "*" : ("*." + ext).c_str());
      }
    }
    gtk_file_chooser_add_filter(fc, ff);
  }
}

// GTK's chooser adds every file it returns to the desktop's recently-used list, which every other
// program's chooser then shows: a private key picked here must not be announced that way.
void keep_out_of_recent_files() {
  static const bool once = [] {
    if (GtkSettings* s = gtk_settings_get_default()) g_object_set(s, "gtk-recent-files-enabled", FALSE, nullptr);
    return true;
  }();
  (void)once;
}

void chooser(PluginCall& c, bool save) {
  keep_out_of_recent_files();
  bool directory = !save && c.flag("directory", false);
  bool multiple = !save && c.flag("multiple", false);
  bool show_hidden = c.flag("showHidden", false);
  auto title = c.opt_text("title");
  auto def = c.opt_text("defaultPath");
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* n = gtk_file_chooser_native_new(title ? title->c_str() : nullptr, c.shell.window(), action,
                                                        nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(n);
  gtk_file_chooser_set_select_multiple(fc, multiple);
  // Keys live in ~/.ssh: a chooser asked to start in a hidden folder shows hidden files.
  auto* pending = new Pending{c.reply, multiple, std::nullopt};
  if (show_hidden) {
    pending->hidden_before = read_show_hidden();
    gtk_file_chooser_set_show_hidden(fc, TRUE);
  }
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  if (def && !def->empty()) {
    std::filesystem::path p(*def);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(fc, p.c_str());
    } else {
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
      if (save) gtk_file_chooser_set_current_name(fc, p.filename().c_str());
      else gtk_file_chooser_set_filename(fc, p.c_str());
    }
  }
  add_filters(fc, c.value("filters"));
  g_signal_connect(n, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                     // The dialog is hidden by now, which is when GTK saved its settings.
                     if (p->hidden_before) write_show_hidden(*p->hidden_before);
                     Json out = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       Json list = Json::array();
                       for (GSList* f = files; f; f = f->next) {
                         list.push_back(static_cast<char*>(f->data));
                         g_free(f->data);
                       }
                       g_slist_free(files);
                       if (p->multiple)
                         out = std::move(list);
                       else if (!list.empty())
                         out = list[0];
                     }
                     p->reply->resolve(std::move(out));
                     g_object_unref(d);
                   }),
                   pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(n), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(n));
}

void open(PluginCall& c) { chooser(c, false); }
void save(PluginCall& c) { chooser(c, true); }

void message(PluginCall& c) {
  std::string text = c.text("message");
  auto title = c.opt_text("title");
  std::string kind = c.opt_text("kind").value_or("info");
  std::string buttons = c.value("buttons").is_string() ? c.value("buttons").get<std::string>() : "";
  bool two = c.command != "message" || buttons == "OkCancel" || buttons == "YesNo";
  if (c.command == "ask" && buttons.empty()) buttons = "YesNo";
  if (c.command == "confirm" && buttons.empty()) buttons = "OkCancel";
  GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING
                        : two ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO;
  GtkWidget* md = gtk_message_dialog_new(c.shell.window(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                         GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(md), title ? title->c_str() : c.shell.context().product_name.c_str());
  auto label = [&](const char* key, const char* def) {
    auto v = c.opt_text(key);
    return v ? *v : std::string(def);
  };
  if (two) {
    bool yes_no = buttons == "YesNo";
    gtk_dialog_add_button(GTK_DIALOG(md), label("cancelButtonLabel", yes_no ? "No" : "Cancel").c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(md), label("okButtonLabel", yes_no ? "Yes" : "OK").c_str(), GTK_RESPONSE_OK);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(md), label("okButtonLabel", "OK").c_str(), GTK_RESPONSE_OK);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(md), GTK_RESPONSE_OK);
  auto* pending = new Pending{c.reply, false, std::nullopt};
  g_signal_connect(md, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                     p->reply->resolve(response == GTK_RESPONSE_OK);
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   pending);
  gtk_widget_show(md);
}

}  // namespace

void register_dialog_plugin(PluginTable& t) {
  t["dialog|open"] = open;
  t["dialog|save"] = save;
  t["dialog|message"] = message;
  t["dialog|ask"] = message;
  t["dialog|confirm"] = message;
}

}  // namespace kavrin::shell
