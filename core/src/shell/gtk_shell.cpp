// The desktop shell on GTK3 + WebKitGTK 4.1: the window "main", the asset scheme, the bridge, event
// delivery, close and destroy, automation for WebDriver, and the single-instance lock.
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "base/error.hpp"
#include "base/log.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/cloud.hpp"
#include "shell/shell_impl.hpp"
#include "shell/single_instance.hpp"
#include "shell/updater.hpp"

namespace kavrin::shell {

namespace {

constexpr std::string_view kTarget = "kavrin_lib::shell";

// Runs posted functions in the GTK main loop, always later (never inline, even from the main thread).
class GlibMainPoster final : public MainPoster {
 public:
  void post(std::function<void()> fn) override {
    auto* f = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        f, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }
};

// Events leave the core on any thread; they are handed to the main loop and never wait for it.
class PageSink final : public EventSink {
 public:
  explicit PageSink(std::shared_ptr<ShellLink> link) : link_(std::move(link)) {}
  void deliver(const std::string& event, const Json& payload) override {
    link_->post([event, payload](Shell& s) { s.deliver(event, payload); });
  }

 private:
  std::shared_ptr<ShellLink> link_;
};

// The answer to one page call: wrapped as {ok} or {err} so the user script can reject with the value
// unchanged (a CoreError object or a refusal text). It reaches the page as JSON text through a call
// of the bridge's answer function, the way events travel: no JavaScript value of the answer is ever
// made in this process (large answers built as values here broke WebKit's allocator in this process
// within seconds of showing a 10,000-entry folder).
class PageReply final : public Reply {
 public:
  PageReply(std::shared_ptr<ShellLink> link, uint64_t id, uint64_t page)
      : link_(std::move(link)), id_(id), page_(page) {}
  ~PageReply() override {
    if (!done_.exchange(true)) send(Json{{"err", "The command ended without an answer."}});
  }
  void resolve(Json value) override {
    if (!done_.exchange(true)) send(Json{{"ok", std::move(value)}});
  }
  void reject(Json value) override {
    if (!done_.exchange(true)) send(Json{{"err", std::move(value)}});
  }

 private:
  // A call still running when the shell ends (its frame may go only when the process does) answers
  // nobody: the closed link drops it.
  void send(Json envelope) {
    uint64_t id = id_, page = page_;
    auto parts = std::make_shared<AnswerParts>(split_answer(std::move(envelope)));
    link_->post([id, page, parts](Shell& s) { s.answer_page(id, page, *parts); });
  }
  std::shared_ptr<ShellLink> link_;
  uint64_t id_;
  uint64_t page_;  // the page the call came from; a reloaded page never sees an older page's answers
  std::atomic<bool> done_{false};
};

}  // namespace

// GTK and WebKit callbacks, with access to the shell's insides.
struct ShellGlue {
  static void on_scheme(WebKitURISchemeRequest* req, gpointer data);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer data);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* a, gpointer data);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data);
  static gboolean on_focus(GtkWidget*, GdkEventFocus* e, gpointer data);
  static gboolean on_press(GtkWidget*, GdkEventButton* e, gpointer data);
  static void on_view_close(WebKitWebView*, gpointer data);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* req, gpointer data);
  static void on_drag_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* sel, guint, guint, gpointer data);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data);
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data);
  static gboolean on_signal(gpointer data);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer);
  static void on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static void handle_call(Shell& s, const BridgeCall& call, std::shared_ptr<Reply> reply);
};

// ---- ShellLink -------------------------------------------------------------------------------------

void ShellLink::post(std::function<void(Shell&)> fn) {
  // Held while posting: close() waits for a post under way, so none reaches the runtime after it.
  std::lock_guard lk(mu_);
  if (!shell_) return;
  Runtime::get().post_main([self = shared_from_this(), fn = std::move(fn)] {
    if (Shell* s = self->shell()) fn(*s);
  });
}

Shell* ShellLink::shell() {
  std::lock_guard lk(mu_);
  return shell_;
}

void ShellLink::close() {
  std::lock_guard lk(mu_);
  shell_ = nullptr;
}

// ---- ShellApp --------------------------------------------------------------------------------------

Shell::~Shell() {
  for (guint id : stop_signals_) g_source_remove(id);
  if (close_timer_) g_source_remove(close_timer_);
  for (auto& [rid, id] : store_timers_) g_source_remove(id);
}

void Shell::manage(std::shared_ptr<AppState> state) {
  std::lock_guard lk(mu_);
  if (!state_) state_ = std::move(state);
}

std::shared_ptr<AppState> Shell::state() {
  std::lock_guard lk(mu_);
  return state_;
}

bool Shell::unminimize(std::string_view label) {
  if (label != "main" || !window_alive_.load()) return false;
  post([](Shell& s) {
    if (s.window_) gtk_window_deiconify(s.window_);
  });
  return true;
}

bool Shell::set_focus(std::string_view label) {
  if (label != "main" || !window_alive_.load()) return false;
  post([](Shell& s) {
    if (s.window_) gtk_window_present(s.window_);
  });
  return true;
}

namespace {
OutputHooks g_output_hooks;

void output_delivered(const Json& payload) {
  if (g_output_hooks.delivered) g_output_hooks.delivered(payload);
}

// Terminal output is acknowledged to the core's flow control once the page's handler has settled,
// which for a known terminal is when its emulator has parsed the chunk.
struct DeliveredOutput {
  Json payload;
  static void done(GObject* view, GAsyncResult* res, gpointer data) {
    std::unique_ptr<DeliveredOutput> d(static_cast<DeliveredOutput*>(data));
    GError* err = nullptr;
    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err);
    if (v) g_object_unref(v);
    if (err) {
      log::debug(kTarget, std::string("terminal output was not delivered: ") + err->message);
      g_error_free(err);
    }
    output_delivered(d->payload);
  }
};
}  // namespace

void install_output_hooks(OutputHooks hooks) { g_output_hooks = hooks; }

void Shell::deliver(const std::string& event, const Json& payload) {
  const bool terminal_output = event == "terminal://data";
  if (!view_) {
    if (terminal_output) output_delivered(payload);
    return;
  }
  static const char* kBody =
      "const bridge = window.__KAVRIN__;\n"
      "if (bridge) return bridge.__emit(event, JSON.parse(payload));\n";
  // Terminal output, the one frequent event: its fields cross as arguments of their own, so neither
  // side writes or parses tens of kilobytes of JSON text per event (ids and Base64 are plain ASCII).
  // (The call takes no boolean arguments: the flag is in the body.)
  static const char* kOutputBody =
      "const bridge = window.__KAVRIN__;\n"
      "if (bridge) return bridge.__emit(event, { terminalId: terminalId, data: data, stderr: false });\n";
  static const char* kStderrBody =
      "const bridge = window.__KAVRIN__;\n"
      "if (bridge) return bridge.__emit(event, { terminalId: terminalId, data: data, stderr: true });\n";
  GVariantDict d;
  g_variant_dict_init(&d, nullptr);
  g_variant_dict_insert(&d, "event", "s", event.c_str());
  auto field = [&](const char* key) -> const Json* {
    if (!terminal_output || !payload.is_object()) return nullptr;
    auto it = payload.find(key);
    return it == payload.end() ? nullptr : &*it;
  };
  const Json* id = field("terminalId");
  const Json* data = field("data");
  const Json* err = field("stderr");
  if (id && data && err && id->is_string() && data->is_string() && err->is_boolean()) {
    g_variant_dict_insert(&d, "terminalId", "s", id->get_ref<const std::string&>().c_str());
    g_variant_dict_insert(&d, "data", "s", data->get_ref<const std::string&>().c_str());
    webkit_web_view_call_async_javascript_function(view_, err->get<bool>() ? kStderrBody : kOutputBody, -1,
                                                   g_variant_dict_end(&d), nullptr, nullptr, nullptr,
                                                   &DeliveredOutput::done, new DeliveredOutput{payload});
    return;
  }
  std::string text = json::dump_text(payload);
  g_variant_dict_insert(&d, "payload", "s", text.c_str());
  if (terminal_output) {
    webkit_web_view_call_async_javascript_function(view_, kBody, -1, g_variant_dict_end(&d), nullptr, nullptr, nullptr,
                                                   &DeliveredOutput::done, new DeliveredOutput{payload});
    return;
  }
  webkit_web_view_call_async_javascript_function(view_, kBody, -1, g_variant_dict_end(&d), nullptr, nullptr, nullptr,
                                                 nullptr, nullptr);
}

void Shell::answer_page(uint64_t id, uint64_t page, const AnswerParts& answer) {
  if (!view_ || page != page_generation_) return;
  static const char* kBody =
      "const bridge = window.__KAVRIN__;\n"
      "if (bridge) bridge.__answer(id, text);\n";
  static const char* kSplitBody =
      "const bridge = window.__KAVRIN__;\n"
      "if (bridge) bridge.__answer(id, text, field, value);\n";
  GVariantDict d;
  g_variant_dict_init(&d, nullptr);
  g_variant_dict_insert(&d, "id", "t", static_cast<guint64>(id));
  g_variant_dict_insert(&d, "text", "s", answer.text.c_str());
  if (answer.field) {
    g_variant_dict_insert(&d, "field", "s", answer.field->c_str());
    g_variant_dict_insert(&d, "value", "s", answer.value.c_str());
  }
  webkit_web_view_call_async_javascript_function(view_, answer.field ? kSplitBody : kBody, -1, g_variant_dict_end(&d), nullptr, nullptr, nullptr,
                                                 nullptr, nullptr);
}

void Shell::request_close() {
  if (!window_) return;
  if (listener_) listener_(*this, WindowEvent{"main", WindowEventKind::CloseRequested});
  switch (close_requests_.on_request(close_guard_ && view_, page_alive_)) {
    case CloseRequests::Action::Close:
      destroy_window();
      return;
    case CloseRequests::Action::Wait:
      return;
    case CloseRequests::Action::AskPage:
      // The interface's quit guard decides and calls destroy when the user agrees; it must say it took
      // the request, or the window closes anyway.
      deliver("window://close-requested", nullptr);
      if (close_timer_) g_source_remove(close_timer_);
      close_timer_ = g_timeout_add(
          kCloseAnswerMs,
          [](gpointer p) -> gboolean {
            auto* s = static_cast<Shell*>(p);
            s->close_timer_ = 0;
            if (s->close_requests_.on_no_answer()) {
              log::warn(kTarget, "the page did not answer the close request; closing the window");
              s->destroy_window();
            }
            return G_SOURCE_REMOVE;
          },
          this);
      return;
  }
}

void Shell::ack_close_request() {
  close_requests_.on_ack();
  if (close_timer_) {
    g_source_remove(close_timer_);
    close_timer_ = 0;
  }
}

void Shell::destroy_window() {
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

void Shell::start_dragging() {
  if (!window_) return;
  gtk_window_begin_move_drag(window_, press_button_, press_x_, press_y_, press_time_);
}

void Shell::refresh_hover(double x, double y) {
  if (!view_) return;
  GtkWidget* view = GTK_WIDGET(view_);
  GdkWindow* win = gtk_widget_get_window(view);
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!win || !pointer) return;
  if (x < 0 || y < 0 || x >= gtk_widget_get_allocated_width(view) || y >= gtk_widget_get_allocated_height(view)) return;
  // The keyboard's modifiers as they are; no button (the page asks only while none is held).
  GdkModifierType mods{};
  gdk_window_get_device_position_double(win, pointer, nullptr, nullptr, &mods);
  mods = static_cast<GdkModifierType>(mods & GDK_MODIFIER_MASK & ~(GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK | GDK_BUTTON4_MASK | GDK_BUTTON5_MASK));
  int root_x = 0, root_y = 0;
  gdk_window_get_root_coords(win, static_cast<int>(x), static_cast<int>(y), &root_x, &root_y);
  GdkEvent* e = gdk_event_new(GDK_MOTION_NOTIFY);
  e->motion.window = GDK_WINDOW(g_object_ref(win));
  e->motion.send_event = TRUE;
  e->motion.time = GDK_CURRENT_TIME;
  e->motion.x = x;
  e->motion.y = y;
  e->motion.x_root = root_x;
  e->motion.y_root = root_y;
  e->motion.state = mods;
  gdk_event_set_device(e, pointer);
  gtk_widget_event(view, e);
  gdk_event_free(e);
}

void Shell::toggle_maximize() {
  if (!window_) return;
  if (maximized_)
    gtk_window_unmaximize(window_);
  else
    gtk_window_maximize(window_);
}

void Shell::save_window_state() {
  if (!window_) return;
  WindowState st;
  if (!maximized_ && !fullscreen_) {
    gtk_window_get_size(window_, &st.width, &st.height);
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    st.x = x;
    st.y = y;
  } else if (auto old = load_window_state(data_dir() / kWindowStateFile, "main")) {
    // Keep the size the window returns to when it is unmaximized.
    st.width = old->width;
    st.height = old->height;
    st.x = old->x;
    st.y = old->y;
  }
  st.maximized = maximized_;
  st.fullscreen = fullscreen_;
  st.visible = gtk_widget_get_visible(GTK_WIDGET(window_));
  st.decorated = gtk_window_get_decorated(window_);
  save_window_state_file(st);
}

void Shell::save_window_state_file(const WindowState& st) {
  if (!shell::save_window_state(data_dir() / kWindowStateFile, "main", st))
    log::warn(kTarget, "could not save the window state");
}

void Shell::restore_window_state() {
  if (!window_) return;
  auto st = load_window_state(data_dir() / kWindowStateFile, "main");
  if (!st) return;
  gtk_window_resize(window_, st->width, st->height);
  if (st->x && st->y) gtk_window_move(window_, *st->x, *st->y);
  gtk_window_set_decorated(window_, st->decorated);
  if (st->maximized) gtk_window_maximize(window_);
  if (st->fullscreen) gtk_window_fullscreen(window_);
  // A window saved as hidden still opens visible: a hidden window at start could never be reached.
}

void Shell::schedule_store_save(uint64_t rid, unsigned ms) {
  if (ms == 0) return;
  if (auto it = store_timers_.find(rid); it != store_timers_.end()) g_source_remove(it->second);
  struct Pending {
    Shell* s;
    uint64_t rid;
  };
  auto* p = new Pending{this, rid};
  store_timers_[rid] = g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Pending*>(data);
        p->s->store_timers_.erase(p->rid);
        if (auto store = p->s->stores_.get(p->rid)) {
          if (auto err = store->save(); !err.empty())
            log::error("kavrin_lib::shell::store", "could not save " + store->path().filename().string() + ": " + err);
        }
        return G_SOURCE_REMOVE;
      },
      p, [](gpointer data) { delete static_cast<Pending*>(data); });
}

void Shell::flush_stores() {
  for (auto& [rid, id] : store_timers_) g_source_remove(id);
  store_timers_.clear();
  for (auto& store : stores_.all()) {
    if (!store->dirty()) continue;
    if (auto err = store->save(); !err.empty())
      log::error("kavrin_lib::shell::store", "could not save " + store->path().filename().string() + ": " + err);
  }
}

// ---- plugin call arguments ---------------------------------------------------------------------------

const Json& PluginCall::value(const char* key) const {
  static const Json null_value = nullptr;
  if (!args.is_object()) return null_value;
  auto it = args.find(key);
  return it == args.end() ? null_value : *it;
}

std::string PluginCall::text(const char* key) const {
  const Json& v = value(key);
  if (v.is_null()) throw PluginArgError(argument_refusal(key, command, std::string("missing field `") + key + "`"));
  if (!v.is_string())
    throw PluginArgError(argument_refusal(key, command, "invalid type: " + json::unexpected(v) + ", expected a string"));
  return v.get<std::string>();
}

std::optional<std::string> PluginCall::opt_text(const char* key) const {
  if (value(key).is_null()) return std::nullopt;
  return text(key);
}

bool PluginCall::flag(const char* key, bool def) const {
  const Json& v = value(key);
  if (v.is_null()) return def;
  if (!v.is_boolean())
    throw PluginArgError(argument_refusal(key, command, "invalid type: " + json::unexpected(v) + ", expected a boolean"));
  return v.get<bool>();
}

uint64_t PluginCall::number(const char* key) const {
  const Json& v = value(key);
  if (v.is_null()) throw PluginArgError(argument_refusal(key, command, std::string("missing field `") + key + "`"));
  if (!v.is_number_unsigned())
    throw PluginArgError(argument_refusal(key, command, "invalid type: " + json::unexpected(v) + ", expected u64"));
  return v.get<uint64_t>();
}

// ---- callbacks ----------------------------------------------------------------------------------------

void ShellGlue::on_scheme(WebKitURISchemeRequest* req, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  const char* path = webkit_uri_scheme_request_get_path(req);
  auto served = serve_asset(*s->ctx_.assets, path ? path : "", s->ctx_.policy);
  if (!served) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
    return;
  }
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  // WebKit ignores the response's content type once headers are set: it goes into the headers too.
  std::string mime = served->content_type.substr(0, served->content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", served->content_type.c_str());
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  if (!served->csp.empty()) soup_message_headers_append(h, "Content-Security-Policy", served->csp.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_response_set_status(resp, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void ShellGlue::handle_call(Shell& s, const BridgeCall& call, std::shared_ptr<Reply> reply) {
  if (auto plugin = split_plugin_name(call.cmd)) {
    if (!is_known_service(plugin->service)) {
      reply->reject(plugin_not_found(plugin->service));
      return;
    }
    AclDecision d = check_acl(plugin->service, plugin->command, "main", true);
    if (!d.allowed) {
      reply->reject(acl_refusal(call.cmd));
      return;
    }
    auto it = s.plugins_.find(plugin->service + "|" + plugin->command);
    if (it == s.plugins_.end()) {
      reply->reject(call.cmd + " is not available in this build.");
      return;
    }
    PluginCall pc{s, call.cmd, plugin->command, call.args, d.scopes, reply};
    try {
      it->second(pc);
    } catch (const PluginArgError& e) {
      reply->reject(std::string(e.what()));
    } catch (const CoreError& e) {
      reply->reject(e.to_json());
    }
    return;
  }
  if (!s.handler_ || !s.handler_(s, call.cmd, call.args, reply, s.window_, false))
    reply->reject(not_found_text(call.cmd));
}

gboolean ShellGlue::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
  auto* s = static_cast<Shell*>(data);
  char* text = jsc_value_to_json(value, 0);
  std::optional<Json> message = text ? json::parse_strict(text) : std::nullopt;
  g_free(text);
  std::optional<BridgeCall> call = message ? parse_call(*message) : std::nullopt;
  // The message's own promise settles at once, with a small value made in the message's context:
  // null when the call was taken (its answer follows under its id), the refusal otherwise.
  JSCContext* jsc = jsc_value_get_context(value);
  auto settle = [&](const Json& envelope) {
    std::string t = json::dump_text(envelope);
    JSCValue* v = envelope.is_null() ? jsc_value_new_null(jsc) : jsc_value_new_string(jsc, t.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  };
  if (!call) {
    settle(Json{{"err", "The call is not of the form {cmd, args, token, id}."}});
    return TRUE;
  }
  const char* uri = s->view_ ? webkit_web_view_get_uri(s->view_) : nullptr;
  Caller caller{"main", uri ? uri : ""};
  if (auto refusal = check_caller(*call, s->token_, caller)) {
    log::warn(kTarget, *refusal);
    settle(Json{{"err", *refusal}});
    return TRUE;
  }
  if (!call->id) {
    settle(Json{{"err", "The call is not of the form {cmd, args, token, id}."}});
    return TRUE;
  }
  settle(Json());
  auto answer = std::make_shared<PageReply>(s->link_, *call->id, s->page_generation_);
  handle_call(*s, *call, std::move(answer));
  return TRUE;
}

namespace {
void open_externally(const char* uri) {
  ScopeSet defaults{{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
  if (!url_in_scope(uri, defaults)) return;
  g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
}

bool allowed_in_frame(std::string_view uri) {
  return is_own_scheme(uri) || uri == "about:blank" || uri == "about:srcdoc" || uri.starts_with("blob:kavrin:") ||
         uri.starts_with("data:");
}
}  // namespace

gboolean ShellGlue::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(d);
  WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(nd);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
  std::string_view u = uri ? uri : "";
  guint mods = webkit_navigation_action_get_modifiers(a);
  bool modified = (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  bool user = webkit_navigation_action_is_user_gesture(a);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || (modified && is_external_scheme(u))) {
    // No second window: links to the web, mail and telephone go to the system.
    if (user && is_external_scheme(u)) open_externally(uri);
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  if (allowed_in_frame(u)) {
    webkit_policy_decision_use(d);
    return TRUE;
  }
  // The window never leaves the embedded interface.
  if (user && is_external_scheme(u)) open_externally(uri);
  log::debug(kTarget, "navigation refused: " + std::string(u.substr(0, 200)));
  webkit_policy_decision_ignore(d);
  return TRUE;
}

GtkWidget* ShellGlue::on_create(WebKitWebView*, WebKitNavigationAction* a, gpointer) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
  if (uri && webkit_navigation_action_is_user_gesture(a) && is_external_scheme(uri)) open_externally(uri);
  return nullptr;
}

gboolean ShellGlue::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Shell*>(data)->request_close();
  return TRUE;  // request_close destroys the window itself when it may close
}

void ShellGlue::on_destroy(GtkWidget*, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  if (!s->window_) return;
  s->save_window_state();
  if (s->close_timer_) {
    g_source_remove(s->close_timer_);
    s->close_timer_ = 0;
  }
  s->window_alive_.store(false);
  s->window_ = nullptr;
  s->view_ = nullptr;
  s->flush_stores();
  // The loop ends here; the exit hook then shuts the application down (Builder::run).
  if (s->listener_) s->listener_(*s, WindowEvent{"main", WindowEventKind::Destroyed});
  gtk_main_quit();
}

gboolean ShellGlue::on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  s->maximized_ = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  s->minimized_ = e->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
  s->fullscreen_ = e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  if (s->listener_) s->listener_(*s, WindowEvent{"main", WindowEventKind::Resized});
  return FALSE;
}

gboolean ShellGlue::on_focus(GtkWidget*, GdkEventFocus* e, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  s->focused_ = e->in;
  if (s->listener_) s->listener_(*s, WindowEvent{"main", e->in ? WindowEventKind::Focused : WindowEventKind::Unfocused});
  return FALSE;
}

gboolean ShellGlue::on_press(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  s->press_button_ = static_cast<int>(e->button);
  s->press_x_ = static_cast<int>(e->x_root);
  s->press_y_ = static_cast<int>(e->y_root);
  s->press_time_ = e->time;
  return FALSE;
}

void ShellGlue::on_view_close(WebKitWebView*, gpointer data) { static_cast<Shell*>(data)->destroy_window(); }

void ShellGlue::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, s->ctx_.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(s->ctx_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), s);
}

WebKitWebView* ShellGlue::on_create_web_view(WebKitAutomationSession*, gpointer data) {
  // The one window is the browsing context WebDriver drives.
  return static_cast<Shell*>(data)->view_;
}

gboolean ShellGlue::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  // Under WebDriver the driver answers the page's dialogs itself.
  if (s->automation_ || !s->window_) return FALSE;
  auto type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  GtkWidget* md = gtk_message_dialog_new(s->window_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                         confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                         confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                         webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(md), s->ctx_.product_name.c_str());
  webkit_script_dialog_ref(dialog);
  // Answered when the user responds, not by a nested loop.
  g_signal_connect(md, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                     auto* sd = static_cast<WebKitScriptDialog*>(p);
                     if (webkit_script_dialog_get_dialog_type(sd) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
                       webkit_script_dialog_confirm_set_confirmed(sd, response == GTK_RESPONSE_OK);
                     webkit_script_dialog_close(sd);
                     webkit_script_dialog_unref(sd);
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   dialog);
  gtk_widget_show(md);
  return TRUE;
}

gboolean ShellGlue::on_permission(WebKitWebView*, WebKitPermissionRequest* req, gpointer) {
  // The page's own notifications become desktop notifications; nothing else is granted.
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(req)) {
    webkit_permission_request_allow(req);
  } else {
    webkit_permission_request_deny(req);
  }
  return TRUE;
}

void ShellGlue::on_drag_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* sel, guint, guint,
                             gpointer data) {
  auto* s = static_cast<Shell*>(data);
  gchar** uris = gtk_selection_data_get_uris(sel);
  if (!uris) return;
  std::vector<std::string> paths;
  for (gchar** u = uris; *u; ++u) {
    if (gchar* p = g_filename_from_uri(*u, nullptr, nullptr)) {
      paths.emplace_back(p);
      g_free(p);
    }
  }
  g_strfreev(uris);
  if (paths.empty()) return;
  bool first = s->drop_paths_.empty();
  s->drop_paths_ = paths;
  if (first) s->deliver("window://drag-enter", Json{{"paths", paths}, {"position", {{"x", x}, {"y", y}}}});
}

gboolean ShellGlue::on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  if (!s->drop_paths_.empty()) {
    s->dropped_ = true;
    s->deliver("window://drag-drop", Json{{"paths", s->drop_paths_}, {"position", {{"x", x}, {"y", y}}}});
    s->drop_paths_.clear();
  }
  return FALSE;  // the page still gets its own drop event
}

void ShellGlue::on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  // GTK sends leave just before drop; decide once the drop has had its turn.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer p) -> gboolean {
        Shell* s = (*static_cast<std::shared_ptr<ShellLink>*>(p))->shell();
        if (!s) return G_SOURCE_REMOVE;
        if (!s->dropped_ && !s->drop_paths_.empty()) {
          s->drop_paths_.clear();
          s->deliver("window://drag-leave", nullptr);
        }
        s->dropped_ = false;
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<ShellLink>(s->link_), [](gpointer p) { delete static_cast<std::shared_ptr<ShellLink>*>(p); });
}

gboolean ShellGlue::on_signal(gpointer data) {
  auto* s = static_cast<Shell*>(data);
  log::info(kTarget, "stop requested by a signal");
  if (s->window_)
    s->destroy_window();
  else
    gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

gboolean ShellGlue::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  log::error(kTarget, std::string("the page failed to load: ") + (uri ? uri : "") + ": " + (error ? error->message : ""));
  return FALSE;
}

void ShellGlue::on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  log::error(kTarget, reason == WEBKIT_WEB_PROCESS_CRASHED ? "the web process crashed"
                                                            : "the web process ended (memory limit or request)");
  // A page that is gone cannot guard the window: a waiting request closes it, later ones close at once.
  s->page_alive_ = false;
  if (s->close_requests_.on_no_answer()) s->destroy_window();
}

void ShellGlue::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // A new page starts unguarded; its own quit guard switches the guard on again.
  s->page_alive_ = true;
  ++s->page_generation_;
  s->close_guard_ = false;
}

// ---- Builder ----------------------------------------------------------------------------------------

// The steps of Builder::run, in the order it takes them. Members of the builder's insides, so they
// reach the shell's own fields.
struct Builder::Impl {
  std::vector<std::string> plugins;
  SecondInstance second;
  SetupHook setup;
  ExitHook exit;
  WindowListener window;
  CommandHandler handler;

  std::unique_ptr<Shell> make_shell(Context ctx, bool automation) const;
  std::unique_ptr<SingleInstance> single_instance(Shell& s, const std::vector<std::string>& argv,
                                                  bool& handed_over) const;
  static void start_gtk(Shell& s);
  static void register_plugins(PluginTable& t);
  static WebKitWebContext* web_context(Shell& s);
  static void create_window(Shell& s);
  static void create_view(Shell& s, WebKitWebContext* wctx);
  static void connect_signals(Shell& s);
  void run_setup(Shell& s) const;
  static void watch_stop_signals(Shell& s);
  static void show(Shell& s);
  void run_exit(Shell& s) const;
  static int relaunch(const std::filesystem::path& exe, std::vector<std::string>& argv);
  static void tear_down(std::unique_ptr<Shell> shell);
};

Builder::Builder() : impl_(std::make_unique<Impl>()) {}
Builder::~Builder() = default;
Builder& Builder::plugin(std::string id) {
  impl_->plugins.push_back(std::move(id));
  return *this;
}
Builder& Builder::on_second_instance(SecondInstance cb) {
  impl_->second = std::move(cb);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  impl_->setup = std::move(hook);
  return *this;
}
Builder& Builder::on_exit(ExitHook hook) {
  impl_->exit = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowListener l) {
  impl_->window = std::move(l);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler h) {
  impl_->handler = std::move(h);
  return *this;
}
const std::vector<std::string>& Builder::plugins() const { return impl_->plugins; }

std::vector<std::string> process_arguments() {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) out.push_back(arg);
  return out;
}

Context build_context() {
  Context c;
  c.identifier = std::string(kAppIdentifier);
  c.product_name = std::string(kProductName);
  c.version = KAVRIN_VERSION;
  c.description = "Kavrin \xE2\x80\x94 SSH & SFTP workspace for Ubuntu servers";
  c.assets = &embedded_assets();
  c.policy = std::string(kContentSecurityPolicy);
  c.cloud_url = KAVRIN_CLOUD_URL;
  c.updater_pubkey = KAVRIN_UPDATER_PUBKEY;
  c.catalogue_pubkey = KAVRIN_CATALOGUE_PUBLIC_KEY;
  // Tokens and reports travel to it: https, or plain http only to this computer's own 127.0.0.1.
  if (!c.cloud_url.empty() && !cloud::origin_allowed(c.cloud_url)) {
    std::fprintf(stderr, "the configured cloud address %s is neither https nor http to 127.0.0.1\n", c.cloud_url.c_str());
    std::abort();
  }
  static const std::regex semver(R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$)");
  if (!std::regex_match(c.version, semver)) {
    std::fprintf(stderr, "the configured version %s is not a semantic version\n", c.version.c_str());
    std::abort();
  }
  return c;
}

namespace {
bool has_display() {
  const char* d = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (d && *d) || (w && *w);
}
}  // namespace

// The shell object: its event hub, context, launch token and the builder's callbacks.
std::unique_ptr<Shell> Builder::Impl::make_shell(Context ctx, bool automation) const {
  auto shell = std::make_unique<Shell>();
  Shell& s = *shell;
  try {
    s.app_ = std::make_shared<EventHub>(resolve_app_paths());
  } catch (const CoreError& e) {
    std::fprintf(stderr, "error while running Kavrin: %s\n", e.message().c_str());
    std::abort();
  }
  s.ctx_ = std::move(ctx);
  s.automation_ = automation;
  if (automation) {
    // Window tests point the updater and the cloud client at their own test double and key pair. Only
    // under WebDriver, which drives the whole window anyway; a normal start uses the build's values.
    if (const char* url = std::getenv("KAVRIN_TEST_CLOUD_URL")) {
      s.ctx_.cloud_url = url;
      if (*url && !cloud::origin_allowed(url)) {
        std::fprintf(stderr, "KAVRIN_TEST_CLOUD_URL %s is neither https nor http to 127.0.0.1; no cloud\n", url);
        s.ctx_.cloud_url.clear();
      }
    }
    if (const char* key = std::getenv("KAVRIN_TEST_UPDATER_PUBKEY")) s.ctx_.updater_pubkey = key;
    if (const char* key = std::getenv("KAVRIN_TEST_CATALOGUE_PUBLIC_KEY")) s.ctx_.catalogue_pubkey = key;
  }
  s.listener_ = window;
  s.handler_ = handler;
  s.token_ = new_launch_token();
  return shell;
}

// One instance per user: the lock, or the hand-over to the instance that holds it (`handed_over`).
// WebDriver sessions start their own instance each and skip the lock.
std::unique_ptr<SingleInstance> Builder::Impl::single_instance(Shell& s, const std::vector<std::string>& argv,
                                                               bool& handed_over) const {
  handed_over = false;
  bool wants_single = std::find(plugins.begin(), plugins.end(), "single-instance") != plugins.end();
  if (!wants_single || s.automation_) return nullptr;
  char* cwd = ::getcwd(nullptr, 0);
  std::string dir = cwd ? cwd : "";
  std::free(cwd);
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  Shell* sp = &s;
  SecondInstance cb = second;
  auto [role, lock] = SingleInstance::acquire(SingleInstance::default_folder(), s.ctx_.identifier, args, dir,
                                              [sp, cb](std::vector<std::string> a, std::string c) {
                                                if (!cb) return;
                                                // The callback runs on a worker; window requests go to the main loop.
                                                asio::post(Runtime::get().executor(), [sp, cb, a = std::move(a),
                                                                                       c = std::move(c)]() mutable {
                                                  cb(*sp, std::move(a), std::move(c));
                                                });
                                              });
  if (role == SingleInstance::Role::HandedOver) {
    log::info(kTarget, "Kavrin is already running; handed over to it");
    handed_over = true;
    return nullptr;
  }
  return std::move(lock);
}

// GTK on the display, the main loop as the runtime's main thread, the page as the events' sink, and
// the application's theme and names.
void Builder::Impl::start_gtk(Shell& s) {
  if (!has_display()) {
    std::fprintf(stderr, "error while running Kavrin: no display (set DISPLAY or use scripts/run-app)\n");
    std::abort();
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "error while running Kavrin: GTK could not be initialised\n");
    std::abort();
  }
  Runtime::get().set_main_poster(std::make_shared<GlibMainPoster>());
  s.app_->set_sink(std::make_shared<PageSink>(s.link_));
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  g_set_application_name(s.ctx_.product_name.c_str());
  g_set_prgname(s.ctx_.identifier.c_str());
}

// The platform plugins' commands, by service and name.
void Builder::Impl::register_plugins(PluginTable& t) {
  register_window_plugin(t);
  register_services_plugins(t);
  register_store_plugin(t);
  register_dialog_plugin(t);
  register_opener_plugin(t);
  register_notification_plugin(t);
  register_window_state_plugin(t);
  register_updater_plugin(t);
}

// The web context: our scheme, secure and CORS-capable, notifications allowed for it; automation
// under WebDriver.
WebKitWebContext* Builder::Impl::web_context(Shell& s) {
  WebKitWebContext* wctx = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(wctx, std::string(kScheme).c_str(), ShellGlue::on_scheme, &s, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(wctx);
  webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(kScheme).c_str());
  if (s.automation_) {
    webkit_web_context_set_automation_allowed(wctx, TRUE);
    g_signal_connect(wctx, "automation-started", G_CALLBACK(ShellGlue::on_automation_started), &s);
  }
  return wctx;
}

// The window "main": 1440 × 900, at least 960 × 600, dark. The page draws the only title bar: the
// window's own is a widget of no height. It stays client-side rather than undecorated, because GTK's
// client-side frame is what gives the window resize edges (and a shadow) under most window managers;
// the theme's title bar style (46 px high, grey in both themes) is taken off it.
void Builder::Impl::create_window(Shell& s) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  s.window_ = GTK_WINDOW(win);
  gtk_window_set_title(s.window_, s.ctx_.product_name.c_str());
  gtk_window_set_default_size(s.window_, 1440, 900);
  GdkGeometry geom{};
  geom.min_width = 960;
  geom.min_height = 600;
  gtk_window_set_geometry_hints(s.window_, nullptr, &geom, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(s.window_, TRUE);
  GtkWidget* titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  GtkCssProvider* flat = gtk_css_provider_new();
  gtk_css_provider_load_from_data(
      flat, "* { min-height: 0; margin: 0; padding: 0; border: none; box-shadow: none; background: none; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(titlebar), GTK_STYLE_PROVIDER(flat),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(flat);
  gtk_widget_show(titlebar);
  gtk_window_set_titlebar(s.window_, titlebar);
}

// The view in the window: the bridge (the script in the top frame of our own pages and the
// reply-capable message handler), its settings, and terminal output acknowledged from it.
void Builder::Impl::create_view(Shell& s, WebKitWebContext* wctx) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, std::string(kMessageHandler).c_str(), nullptr);
  g_signal_connect(ucm, ("script-message-with-reply-received::" + std::string(kMessageHandler)).c_str(),
                   G_CALLBACK(ShellGlue::on_message), &s);
  // WebKit's allow-list patterns do not match custom schemes: the script checks its page itself.
  std::string script = user_script(s.token_);
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (const char* dev = std::getenv("KAVRIN_DEVTOOLS"); dev && *dev == '1')
    webkit_settings_set_enable_developer_extras(settings, TRUE);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx, "user-content-manager", ucm,
                                            "settings", settings, "is-controlled-by-automation",
                                            s.automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  g_object_unref(settings);
  s.view_ = WEBKIT_WEB_VIEW(view);
  gtk_container_add(GTK_CONTAINER(s.window_), view);
  // Every terminal chunk delivered to this view is acknowledged (Shell::deliver), so flow control may
  // pause a terminal whose emulator falls behind.
  if (g_output_hooks.enable) g_output_hooks.enable(true);
}

// The view's and the window's signals, to the shell's callbacks.
void Builder::Impl::connect_signals(Shell& s) {
  GtkWidget* view = GTK_WIDGET(s.view_);
  GtkWidget* win = GTK_WIDGET(s.window_);
  g_signal_connect(view, "decide-policy", G_CALLBACK(ShellGlue::on_decide_policy), &s);
  g_signal_connect(view, "create", G_CALLBACK(ShellGlue::on_create), &s);
  g_signal_connect(view, "close", G_CALLBACK(ShellGlue::on_view_close), &s);
  g_signal_connect(view, "load-failed", G_CALLBACK(ShellGlue::on_load_failed), &s);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(ShellGlue::on_web_process_gone), &s);
  g_signal_connect(view, "load-changed", G_CALLBACK(ShellGlue::on_load_changed), &s);
  g_signal_connect(view, "script-dialog", G_CALLBACK(ShellGlue::on_script_dialog), &s);
  g_signal_connect(view, "permission-request", G_CALLBACK(ShellGlue::on_permission), &s);
  g_signal_connect(view, "button-press-event", G_CALLBACK(ShellGlue::on_press), &s);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(ShellGlue::on_drag_data), &s);
  g_signal_connect(view, "drag-drop", G_CALLBACK(ShellGlue::on_drag_drop), &s);
  g_signal_connect(view, "drag-leave", G_CALLBACK(ShellGlue::on_drag_leave), &s);
  g_signal_connect(win, "delete-event", G_CALLBACK(ShellGlue::on_delete), &s);
  g_signal_connect(win, "destroy", G_CALLBACK(ShellGlue::on_destroy), &s);
  g_signal_connect(win, "window-state-event", G_CALLBACK(ShellGlue::on_window_state), &s);
  g_signal_connect(win, "focus-in-event", G_CALLBACK(ShellGlue::on_focus), &s);
  g_signal_connect(win, "focus-out-event", G_CALLBACK(ShellGlue::on_focus), &s);
}

// The setup hook: runs once the window exists and before any command can arrive (the page is not
// loaded yet).
void Builder::Impl::run_setup(Shell& s) const {
  try {
    if (setup) setup(s);
  } catch (const CoreError& e) {
    std::fprintf(stderr, "Failed to setup app: %s\n", e.message().c_str());
    std::abort();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to setup app: %s\n", e.what());
    std::abort();
  }
}

// SIGTERM, SIGINT and SIGHUP close the window the way its close button's destroy does.
void Builder::Impl::watch_stop_signals(Shell& s) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) s.stop_signals_.push_back(g_unix_signal_add(sig, ShellGlue::on_signal, &s));
}

// The page loads in the shown window.
void Builder::Impl::show(Shell& s) {
  webkit_web_view_load_uri(s.view_, std::string(kStartUrl).c_str());
  gtk_widget_show_all(GTK_WIDGET(s.window_));
  if (s.ctx_.assets->placeholder)
    log::warn(kTarget, "the interface is not built; showing a placeholder page (run make build)");
  log::info(kTarget, s.ctx_.product_name + " " + s.ctx_.version + " started" + (s.automation_ ? " under automation" : ""));
}

// The exit hook: the application's state shuts down while the runtime still runs.
void Builder::Impl::run_exit(Shell& s) const {
  if (exit) exit(s);
}

// The relaunch: the installed file, which an update may have replaced, not the image this process
// runs. Answers only when it failed.
int Builder::Impl::relaunch(const std::filesystem::path& exe, std::vector<std::string>& argv) {
  log::info(kTarget, "relaunching");
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  ::execv(exe.c_str(), cargv.data());
  log::error(kTarget, std::string("relaunch failed: ") + std::strerror(errno));
  return 1;
}

// The end, in an order that leaves nothing behind: no event reaches the page's sink any more,
// nothing posted reaches the shell, the runtime's threads are stopped and joined, and only then does
// the shell go.
void Builder::Impl::tear_down(std::unique_ptr<Shell> shell) {
  shell->app_->mute();
  shell->link_->close();
  Runtime::get().stop();
  shell.reset();
}

int Builder::run(Context ctx) {
  std::vector<std::string> argv = process_arguments();
  bool automation = std::find(argv.begin(), argv.end(), "--automation") != argv.end();
  std::unique_ptr<Shell> shell = impl_->make_shell(std::move(ctx), automation);
  Shell& s = *shell;
  // Resolved now: once an update has replaced the file, /proc/self/exe names the old one.
  const std::filesystem::path& exe = updater::installed_executable();
  bool handed_over = false;
  std::unique_ptr<SingleInstance> instance = impl_->single_instance(s, argv, handed_over);
  if (handed_over) {
    Impl::tear_down(std::move(shell));
    return 0;
  }

  Impl::start_gtk(s);
  Impl::register_plugins(s.plugins_);
  WebKitWebContext* wctx = Impl::web_context(s);
  Impl::create_window(s);
  Impl::create_view(s, wctx);
  Impl::connect_signals(s);
  s.window_alive_.store(true);
  s.restore_window_state();
  impl_->run_setup(s);
  Impl::watch_stop_signals(s);
  Impl::show(s);

  gtk_main();

  impl_->run_exit(s);
  instance.reset();  // the relaunched program takes the lock
  int code = s.restart_ ? Impl::relaunch(exe, argv) : 0;
  Impl::tear_down(std::move(shell));
  return code;
}

}  // namespace kavrin::shell
