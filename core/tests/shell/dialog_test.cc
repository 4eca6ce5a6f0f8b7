// The dialog service's file chooser on a real X server (an Xvfb of the test's own), the way the key
// chooser calls it: it starts in the folder asked for with hidden files shown, answers the file
// accepted, and leaves the desktop's recently-used list (in the test's own data folder) without it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/shell_impl.hpp"
#include "xvfb.hpp"
#include "../support/test_support.hpp"

namespace kavrin::shell {
namespace {

namespace fs = std::filesystem;
using kavrin::testing::read_file;
using kavrin::testing::TempDir;
using kavrin::testing::write_file;
using kavrin::testing::Xvfb;

struct RecordingReply final : Reply {
  std::optional<Json> value;
  bool rejected = false;
  void resolve(Json v) override { value = std::move(v); }
  void reject(Json v) override {
    rejected = true;
    value = std::move(v);
  }
};

// Runs the main loop until `done` holds or the limit passes.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    if (done()) return true;
    g_usleep(10'000);
  }
  return done();
}

GtkWidget* shown_chooser() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w; w = w->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) found = GTK_WIDGET(w->data);
  g_list_free(all);
  return found;
}

std::string owned(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

TEST(FileChooser, StartsInTheAskedHiddenFolderWithHiddenFilesAndAnnouncesNothing) {
  static Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  TempDir t;
  fs::path home = t / "home", data = t / "data", ssh = home / ".ssh";
  fs::create_directories(ssh);
  fs::create_directories(data);
  write_file(ssh / "id_test", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  // GLib reads the data folder once, at its first use: set before GTK starts.
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (t / "no-bus").string()).c_str(), 1);
  // The chooser keeps its settings (hidden files shown or not) in GSettings: in memory here.
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "display " << x.display();
  ASSERT_EQ(fs::path(g_get_user_data_dir()), data) << "GLib's data folder was read before this test set it";

  Shell shell;
  PluginTable table;
  register_dialog_plugin(table);
  Json args = {{"title", "Choose an OpenSSH private key"}, {"directory", false}, {"multiple", false},
               {"defaultPath", ssh.string()}, {"filters", Json::array()}, {"showHidden", true}};
  ScopeSet scopes;
  auto reply = std::make_shared<RecordingReply>();
  PluginCall call{shell, "plugin:dialog|open", "open", args, scopes, reply};
  table.at("dialog|open")(call);

  ASSERT_TRUE(pump_until([] { return shown_chooser() != nullptr; })) << "no file chooser was shown";
  auto* fc = GTK_FILE_CHOOSER(shown_chooser());
  EXPECT_TRUE(gtk_file_chooser_get_show_hidden(fc));
  EXPECT_TRUE(pump_until([&] { return owned(gtk_file_chooser_get_current_folder(fc)) == ssh.string(); }))
      << "the chooser shows " << owned(gtk_file_chooser_get_current_folder(fc));

  // The user picks the key and presses Open; the folder lists asynchronously, so the pick is retried.
  const std::string key = (ssh / "id_test").string();
  ASSERT_TRUE(pump_until([&] {
    gtk_file_chooser_select_filename(fc, key.c_str());
    return owned(gtk_file_chooser_get_filename(fc)) == key;
  })) << "the key could not be selected";
  gtk_dialog_response(GTK_DIALOG(fc), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(pump_until([&] { return reply->value.has_value(); })) << "the chooser gave no answer";
  EXPECT_FALSE(reply->rejected);
  EXPECT_EQ(*reply->value, Json(key));

  // GTK saves its recently-used list shortly after a change; give it the time.
  pump_until([] { return false; }, std::chrono::milliseconds(1500));
  GSettings* chooser_settings = g_settings_new("org.gtk.Settings.FileChooser");
  EXPECT_FALSE(g_settings_get_boolean(chooser_settings, "show-hidden"))
      << "the key chooser's hidden files are now shown in every GTK file chooser";
  g_object_unref(chooser_settings);
  fs::path list = data / "recently-used.xbel";
  if (fs::exists(list)) {
    EXPECT_EQ(read_file(list).find("id_test"), std::string::npos) << read_file(list);
  }
}

}  // namespace
}  // namespace kavrin::shell
