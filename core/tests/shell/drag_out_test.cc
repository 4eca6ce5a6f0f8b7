// The native drag out of the window on a real X server (an Xvfb of the test's own): the URIs offered,
// the copy-only action, and a drop into a second window that receives the files' URIs over XDND.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <thread>

#include "base/error.hpp"
#include "shell/drag_out.hpp"
#include "xvfb.hpp"
#include "../support/test_support.hpp"

// X11's macros (None, Bool, ...) would clash with gtest's names: included last.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace kavrin::shell {
namespace {

namespace fs = std::filesystem;
using kavrin::testing::TempDir;
using kavrin::testing::write_file;
using kavrin::testing::Xvfb;

void pump_until(const std::function<bool()>& done, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done() && std::chrono::steady_clock::now() < end) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

GtkWidget* shown_window(int x, int y) {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(w), 200, 200);
  gtk_window_move(GTK_WINDOW(w), x, y);
  gtk_widget_show_all(w);
  pump_until([&] { return gtk_widget_get_mapped(w); });
  return w;
}

struct Received {
  std::vector<std::string> uris;
  GdkDragAction action = GdkDragAction(0);
};

void on_received(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint, guint time, gpointer p) {
  auto* r = static_cast<Received*>(p);
  gchar** uris = gtk_selection_data_get_uris(sel);
  for (gchar** u = uris; u && *u; ++u) r->uris.emplace_back(*u);
  g_strfreev(uris);
  r->action = gdk_drag_context_get_selected_action(ctx);
  gtk_drag_finish(ctx, TRUE, FALSE, time);
}

std::string uri_of(const fs::path& p) {
  gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  std::string out(u);
  g_free(u);
  return out;
}

// One X server per test process (GTK binds to one display), stopped when the process ends.
const Xvfb& x_server() {
  static Xvfb x;
  return x;
}

class DragOut : public ::testing::Test {
 protected:
  void SetUp() override {
    const Xvfb& x = x_server();
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "display " << x.display();
  }
};

TEST_F(DragOut, ChecksPathsAndOffersTheirUris) {
  TempDir t;
  write_file(t / "a file.txt", "x");
  fs::create_directories(t / "folder");
  fs::create_symlink(t / "a file.txt", t / "link");
  fs::create_symlink(t / "nowhere", t / "dangling");
  fs::path real = fs::canonical(t.path());

  auto uris = drag_uris({(t / "a file.txt").string(), (t / "folder").string(), (t / "link").string()});
  // A link is dragged as its target; a folder as a plain file URI.
  EXPECT_EQ(uris, (std::vector<std::string>{uri_of(real / "a file.txt"), uri_of(real / "folder"), uri_of(real / "a file.txt")}));
  EXPECT_EQ(uris[1].back(), 'r');
  for (auto bad : {t / "missing", t / "dangling"}) {
    try {
      drag_uris({(t / "a file.txt").string(), bad.string()});
      ADD_FAILURE() << "no refusal for " << bad;
    } catch (const CoreError& e) {
      EXPECT_EQ(e.message(), bad.string() + " does not exist.");
    }
  }

  GtkWidget* win = shown_window(0, 0);
  GdkDragContext* ctx = begin_uri_drag(win, uris);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(offered_uris(ctx), uris);
  bool uri_list = false;
  for (GList* l = gdk_drag_context_list_targets(ctx); l; l = l->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(l->data));
    uri_list |= std::string(name) == "text/uri-list";
    g_free(name);
  }
  EXPECT_TRUE(uri_list);
  gtk_drag_cancel(ctx);
  pump_until([] { return false; }, 100);
  gtk_widget_destroy(win);
}

// The whole way over X: the pointer leaves the source window with the button held, the drop lands in
// another window, which asks for the data and receives the URIs with the copy action.
TEST_F(DragOut, ADropReceivesTheUris) {
  TempDir t;
  write_file(t / "report.pdf", "%PDF");
  fs::create_directories(t / "photos");
  fs::path real = fs::canonical(t.path());

  GtkWidget* source = shown_window(0, 0);
  GtkWidget* target = shown_window(500, 300);
  Received got;
  gtk_drag_dest_set(target, GTK_DEST_DEFAULT_ALL, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_dest_add_uri_targets(target);
  g_signal_connect(target, "drag-data-received", G_CALLBACK(on_received), &got);

  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  int sx, sy, tx, ty;
  gdk_window_get_origin(gtk_widget_get_window(source), &sx, &sy);
  gdk_window_get_origin(gtk_widget_get_window(target), &tx, &ty);
  XTestFakeMotionEvent(dpy, -1, sx + 50, sy + 50, 0);
  XTestFakeButtonEvent(dpy, 1, True, 0);
  XFlush(dpy);
  pump_until([] { return false; }, 200);

  drag_out_files(gtk_widget_get_toplevel(source), {(t / "report.pdf").string(), (t / "photos").string()});
  for (int step = 1; step <= 10; ++step) {
    XTestFakeMotionEvent(dpy, -1, sx + 50 + (tx + 100 - sx - 50) * step / 10, sy + 50 + (ty + 100 - sy - 50) * step / 10, 0);
    XFlush(dpy);
    pump_until([] { return false; }, 50);
  }
  XTestFakeButtonEvent(dpy, 1, False, 0);
  XFlush(dpy);
  pump_until([&] { return !got.uris.empty(); });
  EXPECT_EQ(got.uris, (std::vector<std::string>{uri_of(real / "report.pdf"), uri_of(real / "photos")}));
  EXPECT_EQ(got.action, GDK_ACTION_COPY);
  // The files stay where they are: the receiver makes its copies.
  EXPECT_TRUE(fs::exists(t / "report.pdf"));
  gtk_widget_destroy(target);
  gtk_widget_destroy(source);
}

void on_begin(GtkWidget*, GdkDragContext* ctx, gpointer p) { static_cast<std::vector<GdkDragContext*>*>(p)->push_back(ctx); }

TEST_F(DragOut, AbandonsTheDragForAMissingPathOrAForeignHandle) {
  TempDir t;
  write_file(t / "here", "x");
  GtkWidget* win = shown_window(0, 0);
  std::vector<GdkDragContext*> begun;
  g_signal_connect(win, "drag-begin", G_CALLBACK(on_begin), &begun);
  // Nothing starts and nothing throws: the failure is only logged.
  drag_out_files(win, {(t / "here").string(), (t / "gone").string()});
  drag_out_files(nullptr, {(t / "here").string()});
  GtkWidget* label = gtk_label_new("not a window");
  drag_out_files(label, {(t / "here").string()});
  EXPECT_TRUE(begun.empty());
  drag_out_files(win, {(t / "here").string()});
  ASSERT_EQ(begun.size(), 1u);
  gtk_drag_cancel(begun[0]);
  gtk_widget_destroy(label);
  gtk_widget_destroy(win);
}

}  // namespace
}  // namespace kavrin::shell
