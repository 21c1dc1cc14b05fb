#include "shell/shell.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <utility>

#include "shell/bridge_script.h"
#include "shell/main_thread.h"
#include "shell/page_guard.h"

namespace tessaroune::shell {
namespace {

constexpr const char* kScheme = "tessaroune";
constexpr const char* kMessageHandler = "tessaroune";

// One answer to one page message. The page waits on a promise until either
// function runs; both must run on the main thread.
class PageReply {
 public:
  PageReply(WebKitScriptMessageReply* reply, JSCContext* js)
      : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}
  ~PageReply() {
    if (!answered_) webkit_script_message_reply_return_error_message(reply_, "no answer");
    webkit_script_message_reply_unref(reply_);
    g_object_unref(js_);
  }
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;

  void ok(const support::Json& value) {
    if (answered_) return;
    answered_ = true;
    auto text = support::to_compact_json(value);
    JSCValue* js_value = jsc_value_new_string(js_, text.c_str());
    webkit_script_message_reply_return_value(reply_, js_value);
    g_object_unref(js_value);
  }
  void fail(const std::string& text) {
    if (answered_) return;
    answered_ = true;
    webkit_script_message_reply_return_error_message(reply_, text.c_str());
  }
  // Gives no answer: the sender's promise stays pending.
  void drop() { answered_ = true; }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
  bool answered_ = false;
};

std::string not_allowed(ShellCall call, const std::string& label) {
  return std::string(shell_call_name(call)) + " not allowed on window `" + label + "`";
}

std::optional<int> json_dimension(const support::Json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_number()) return std::nullopt;
  double value = it->get<double>();
  if (!(value >= 1 && value <= 100000)) return std::nullopt;
  return static_cast<int>(value + 0.5);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto key = asset_key_for(path == nullptr ? "" : path);
  auto bytes = shell->context().assets.load(key);
  if (!bytes) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", format_error_chain(bytes.error()).c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* owned = new std::string(std::move(bytes).value());
  GBytes* body = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  // Text files are UTF-8; saying so keeps a page without its own charset
  // declaration from being read as Latin-1.
  std::string type(media_type_for(key));
  if (type.rfind("text/", 0) == 0 || type == "application/json" || type == "image/svg+xml") type += "; charset=utf-8";
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  if (const auto& policy = shell->context().content_security_policy; !policy.empty()) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

// The settings every page view starts with. These machines (and many a
// desktop) have no GPU: composited drawing would go through a software GL
// renderer, which costs far more than drawing the pages directly.
WebKitSettings* page_view_settings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(settings, FALSE);
  // TESSAROUNE_WEB_CONSOLE=1 copies the pages' console to standard output.
  if (const char* console = g_getenv("TESSAROUNE_WEB_CONSOLE"); console != nullptr && std::string(console) == "1")
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  return settings;
}

// A page view with a content manager of its own. Given a related view, the
// new view shares that view's web process (and its web context) instead of
// starting one more.
WebKitWebView* create_page_view(WebKitWebContext* context, WebKitWebView* related, WebKitUserContentManager* content) {
  WebKitSettings* settings = page_view_settings();
  GObject* view = related != nullptr
                      ? static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                           "user-content-manager", content, "settings", settings,
                                                           nullptr))
                      : static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                           "user-content-manager", content, "settings", settings,
                                                           nullptr));
  g_object_unref(settings);
  return WEBKIT_WEB_VIEW(view);
}

// The one web context of all windows. Its pages are the program's own and
// few: a document viewer's cache is enough, and keeps memory small. It
// keeps nothing on disk (the pages store nothing), which also spares the
// network process its databases.
WebKitWebContext* create_page_context() {
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  if (context != nullptr) webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

}  // namespace

// ---------------------------------------------------------------- windows

bool keep_edit_items(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuItem*> drop;
  for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next) {
    auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
    switch (webkit_context_menu_item_get_stock_action(entry)) {
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        break;
      default:
        drop.push_back(entry);
    }
  }
  for (auto* entry : drop) webkit_context_menu_remove(menu, entry);
  return webkit_context_menu_get_n_items(menu) > 0;
}

ShellWindow::ShellWindow(Shell& shell, WindowSpec spec)
    : shell_(shell), spec_(std::move(spec)), page_min_width_(spec_.min_width), page_min_height_(spec_.min_height),
      bridge_token_(new_bridge_token()) {
  create_gtk_window();
  apply_size_hints();
  make_transparent();
  create_web_view();
  connect_bridge();
  guard_navigation();
  reload_after_web_process_end();
  connect_window_signals();
  load_page();
}

void ShellWindow::create_gtk_window() {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, spec_.title.c_str());
  gtk_window_set_default_size(window_, spec_.width, spec_.height);
  gtk_window_set_decorated(window_, spec_.decorated);
  gtk_window_set_keep_above(window_, spec_.always_on_top);
  gtk_window_set_skip_taskbar_hint(window_, spec_.skip_taskbar);
  gtk_window_set_skip_pager_hint(window_, spec_.skip_taskbar);
  if (!spec_.focusable) {
    gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    gtk_window_set_accept_focus(window_, FALSE);
    gtk_window_set_focus_on_map(window_, FALSE);
  } else if (!spec_.minimizable && !spec_.maximizable) {
    gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_DIALOG);
  }
  if (!spec_.focus) gtk_window_set_focus_on_map(window_, FALSE);
  if (spec_.centered) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);

  box_ = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(box_));
  if (shell_.accel_group_ != nullptr && spec_.with_menu_bar) gtk_window_add_accel_group(window_, shell_.accel_group_);
}

// Sizes are the page area's; the menu bar, when there is one, adds to them.
void ShellWindow::apply_size_hints() {
  if (window_ == nullptr) return;
  gtk_window_set_default_size(window_, spec_.width, spec_.height + menu_bar_height_);
  // A fixed size is told to the window manager through equal minimum and
  // maximum hints: a non-resizable window with a size request alone reports
  // another size before it is first mapped.
  GdkGeometry geometry{};
  int hints = 0;
  if (!spec_.resizable) {
    geometry.min_width = geometry.max_width = spec_.width;
    geometry.min_height = geometry.max_height = spec_.height + menu_bar_height_;
    hints = GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
  } else if (page_min_width_ > 0 || page_min_height_ > 0) {
    geometry.min_width = page_min_width_;
    geometry.min_height = page_min_height_ + menu_bar_height_;
    hints = GDK_HINT_MIN_SIZE;
  }
  // (gtk_window_set_resizable(FALSE) would size the window to its content's
  // natural size instead; the equal hints alone keep it fixed.)
  if (hints != 0) gtk_window_set_geometry_hints(window_, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
}

void ShellWindow::set_menu_bar_height(int height) {
  if (height == menu_bar_height_) return;
  int grow = height - menu_bar_height_;
  menu_bar_height_ = height;
  apply_size_hints();
  if (window_ != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window_))) {
    int width = 0, now = 0;
    gtk_window_get_size(window_, &width, &now);
    gtk_window_resize(window_, width, now + grow);
  }
}

void ShellWindow::resize_page_area(int width, int height) {
  if (window_ != nullptr) gtk_window_resize(window_, width, height + menu_bar_height_);
}

void ShellWindow::set_page_area_min_size(int width, int height) {
  page_min_width_ = width;
  page_min_height_ = height;
  if (window_ == nullptr) return;
  GdkGeometry geometry{};
  geometry.min_width = width;
  geometry.min_height = height + menu_bar_height_;
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
}

void ShellWindow::make_transparent() {
  if (!spec_.transparent) return;
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window_), visual);
  gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
}

void ShellWindow::create_web_view() {
  // One content manager per window, so that a message tells which window sent it.
  content_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kMessageHandler, nullptr);
  auto script_text = bridge_user_script(spec_.label, bridge_token_);
  WebKitUserScript* script = webkit_user_script_new(script_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);

  view_ = create_page_view(shell_.web_context_, shell_.related_view(), content_);
  if (spec_.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  gtk_box_pack_end(box_, GTK_WIDGET(view_), TRUE, TRUE, 0);
  // Returning TRUE shows no menu at all.
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
                     return keep_edit_items(menu) ? FALSE : TRUE;
                   }),
                   nullptr);
}

void ShellWindow::connect_bridge() {
  handlers_.push_back(g_signal_connect(
      content_, "script-message-with-reply-received::tessaroune",
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
        auto* self = static_cast<ShellWindow*>(data);
        char* text = jsc_value_to_string(value);
        self->shell_.handle_message(*self, text == nullptr ? "" : text, reply, jsc_value_get_context(value));
        g_free(text);
        return TRUE;
      }),
      this));
  // A page that loads again starts without listeners (and without the events held for the old one).
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event != WEBKIT_LOAD_STARTED) return;
                     auto* self = static_cast<ShellWindow*>(data);
                     self->page_listeners_.clear();
                     self->held_events_.clear();
                     self->held_count_ = 0;
                   }),
                   this);
  // A window shown again hands its page what it missed before the page draws.
  g_signal_connect(window_, "show", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<ShellWindow*>(data);
                     self->shell_.deliver_held_events(*self);
                   }),
                   this);
}

// Our pages only: other addresses, new windows and dropped links are turned away.
void ShellWindow::guard_navigation() {
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) -> gboolean {
                     auto* self = static_cast<ShellWindow*>(data);
                     return self->shell_.navigation_requested(*self, decision, type) ? TRUE : FALSE;
                   }),
                   this);
}

void ShellWindow::reload_after_web_process_end() {
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
                     auto* self = static_cast<ShellWindow*>(data);
                     self->shell_.web_process_ended(*self, reason);
                   }),
                   this);
}

void ShellWindow::connect_window_signals() {
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<ShellWindow*>(data);
                     return self->shell_.close_requested(*self) ? TRUE : FALSE;
                   }),
                   this);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<ShellWindow*>(data);
                     self->window_ = nullptr;
                     self->shell_.window_destroyed(*self);
                   }),
                   this);
  g_signal_connect(window_, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                     auto* self = static_cast<ShellWindow*>(data);
                     if (!self->spec_.minimizable || !self->spec_.maximizable) {
                       int functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
                       if (self->spec_.resizable) functions |= GDK_FUNC_RESIZE;
                       if (self->spec_.minimizable) functions |= GDK_FUNC_MINIMIZE;
                       if (self->spec_.maximizable) functions |= GDK_FUNC_MAXIMIZE;
                       gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
                     }
                     self->apply_input_shape();
                   }),
                   this);
}

void ShellWindow::load_page() {
  gtk_widget_show_all(GTK_WIDGET(box_));
  gtk_widget_realize(GTK_WIDGET(window_));
  std::string uri = std::string(kPageOrigin) + spec_.page;
  webkit_web_view_load_uri(view_, uri.c_str());
}

bool ShellWindow::from_our_top_frame(std::string_view text) const {
  // Only the bridge of our top frame knows the token, and it writes it first;
  // a frame of another origin inside the page, or a page we never meant to
  // show, cannot. Checked on the text, before anything of it is parsed.
  std::string start = "{\"token\":\"" + bridge_token_ + "\"";
  if (text.substr(0, start.size()) != start) return false;
  const char* uri = view_ == nullptr ? nullptr : webkit_web_view_get_uri(view_);
  return uri != nullptr && std::string_view(uri).substr(0, kPageOrigin.size()) == kPageOrigin;
}

ShellWindow::~ShellWindow() {
  if (reload_source_ != 0) g_source_remove(reload_source_);
  if (held_timer_ != 0) g_source_remove(held_timer_);
  if (content_ != nullptr) {
    for (auto id : handlers_) g_signal_handler_disconnect(content_, id);
    g_object_unref(content_);
  }
  if (window_ != nullptr) {
    // Disconnect our handlers first: destruction must not call back into a dying object.
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
}

void ShellWindow::show() {
  if (window_ == nullptr) return;
  // A window that takes no focus (the overlay) is mapped without it, so the
  // user's application keeps the keyboard.
  gtk_widget_show(GTK_WIDGET(window_));
}

void ShellWindow::hide() {
  if (window_ != nullptr) gtk_widget_hide(GTK_WIDGET(window_));
}

void ShellWindow::focus() {
  if (window_ != nullptr && spec_.focusable) gtk_window_present(window_);
}

void ShellWindow::minimize() {
  if (window_ != nullptr) gtk_window_iconify(window_);
}

void ShellWindow::unminimize() {
  if (window_ != nullptr) gtk_window_deiconify(window_);
}

bool ShellWindow::visible() const { return window_ != nullptr && gtk_widget_get_visible(GTK_WIDGET(window_)); }

void ShellWindow::set_always_on_top(bool on) {
  if (window_ != nullptr) gtk_window_set_keep_above(window_, on);
}

void ShellWindow::set_focusable(bool on) {
  if (window_ == nullptr) return;
  spec_.focusable = on;
  gtk_window_set_accept_focus(window_, on);
  gtk_window_set_focus_on_map(window_, on);
}

void ShellWindow::set_ignore_cursor_events(bool ignore) {
  ignore_cursor_events_ = ignore;
  apply_input_shape();
}

void ShellWindow::apply_input_shape() {
  if (window_ == nullptr || !gtk_widget_get_realized(GTK_WIDGET(window_))) return;
  if (ignore_cursor_events_) {
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(GTK_WIDGET(window_), empty);
    cairo_region_destroy(empty);
  } else {
    gtk_widget_input_shape_combine_region(GTK_WIDGET(window_), nullptr);
  }
}

int ShellWindow::scale_factor() const { return window_ == nullptr ? 1 : gtk_widget_get_scale_factor(GTK_WIDGET(window_)); }

void ShellWindow::set_position(int x_physical, int y_physical) {
  if (window_ == nullptr) return;
  int scale = scale_factor();
  gtk_window_move(window_, x_physical / scale, y_physical / scale);
}

std::optional<std::pair<int, int>> ShellWindow::inner_size() const {
  if (window_ == nullptr) return std::nullopt;
  int width = 0, height = 0;
  gtk_window_get_size(window_, &width, &height);
  int scale = scale_factor();
  return std::make_pair(width * scale, std::max(0, height - menu_bar_height_) * scale);
}

std::optional<std::pair<int, int>> ShellWindow::outer_size() const {
  if (window_ == nullptr) return std::nullopt;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window_))) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    int scale = scale_factor();
    if (frame.width > 0 && frame.height > 0) return std::make_pair(frame.width * scale, frame.height * scale);
  }
  return inner_size();
}

namespace {
std::optional<PixelRect> work_area_of(GdkMonitor* monitor) {
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  int scale = gdk_monitor_get_scale_factor(monitor);
  return PixelRect{area.x * scale, area.y * scale, area.width * scale, area.height * scale};
}
}  // namespace

std::optional<PixelRect> ShellWindow::current_monitor_work_area() const {
  if (window_ == nullptr) return std::nullopt;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk == nullptr) return std::nullopt;
  return work_area_of(gdk_display_get_monitor_at_window(gtk_widget_get_display(GTK_WIDGET(window_)), gdk));
}

std::optional<PixelRect> ShellWindow::primary_monitor_work_area() const {
  GdkDisplay* display = window_ != nullptr ? gtk_widget_get_display(GTK_WIDGET(window_)) : gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  return work_area_of(gdk_display_get_primary_monitor(display));
}

// ---------------------------------------------------------------- shell

Shell::Shell(Options options) : options_(std::move(options)) {}

support::Result<std::unique_ptr<Shell>> Shell::create(Options options) {
  if (!options.events) options.events = std::make_shared<ShellEventSink>();
  std::unique_ptr<Shell> shell(new Shell(std::move(options)));
  shell->web_context_ = create_page_context();
  if (shell->web_context_ == nullptr) return support::Error("failed to create the web context");
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(shell->web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  webkit_web_context_register_uri_scheme(shell->web_context_, kScheme, serve_asset, shell.get(), nullptr);
  shell->accel_group_ = gtk_accel_group_new();

  if (!shell->context().window_icon_rgba.empty()) {
    auto& rgba = shell->options_.context.window_icon_rgba;
    GdkPixbuf* view = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSize,
                                               kWindowIconSize, kWindowIconSize * 4, nullptr, nullptr);
    // The default icon outlives this shell: it gets pixels of its own.
    GdkPixbuf* icon = gdk_pixbuf_copy(view);
    g_object_unref(view);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }

  Shell* raw = shell.get();
  shell->options_.events->set_page_delivery(
      [raw](const std::string& name, const std::string& payload) { raw->deliver_event(name, payload); },
      [raw] { raw->deliver_batches(); });
  return shell;
}

Shell::~Shell() {
  options_.events->set_page_delivery({});
  windows_.clear();
  if (accel_group_ != nullptr) g_object_unref(accel_group_);
  if (web_context_ != nullptr) g_object_unref(web_context_);
}

support::Result<ShellWindow*> Shell::create_window(const WindowSpec& spec) {
  if (find_window(spec.label) != nullptr) return support::Error("a window labelled `" + spec.label + "` already exists");
  auto window = std::make_unique<ShellWindow>(*this, spec);
  if (window->gtk_window() == nullptr || window->web_view() == nullptr)
    return support::Error("failed to create window `" + spec.label + "`");
  ShellWindow* raw = window.get();
  windows_.push_back(std::move(window));
  if (spec.with_menu_bar) {
    // Room for the bar from the first map on, even before the application
    // installs its menu: the page never starts smaller than it was given.
    if (!build_menu_bar_) raw->set_menu_bar_height(menu_bar_height_for(raw->gtk_window()));
    install_menu_bar(*raw);
  }
  if (spec.visible) {
    raw->show();
    if (spec.focus) raw->focus();
  }
  return raw;
}

WebKitWebView* Shell::related_view() {
  for (auto& window : windows_)
    if (window->web_view() != nullptr) return window->web_view();
  return nullptr;
}

ShellWindow* Shell::find_window(std::string_view label) {
  for (auto& window : windows_)
    if (window->label() == label) return window.get();
  return nullptr;
}

std::vector<ShellWindow*> Shell::windows() {
  std::vector<ShellWindow*> out;
  for (auto& window : windows_) out.push_back(window.get());
  return out;
}

bool Shell::close_requested(ShellWindow& window) {
  return window_hook_ ? window_hook_(window, WindowEvent::CloseRequested) : false;
}

void Shell::window_destroyed(ShellWindow& window) {
  if (window_hook_) window_hook_(window, WindowEvent::Destroyed);
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (it->get() == &window) {
      // GTK is destroying the widgets; only our own references are left to drop.
      g_signal_handlers_disconnect_by_data(window.view_, &window);
      windows_.erase(it);
      return;
    }
  }
}

void Shell::set_menu_bar(std::function<GtkWidget*()> build) {
  build_menu_bar_ = std::move(build);
  for (auto& window : windows_)
    if (window->spec().with_menu_bar) install_menu_bar(*window);
}

void Shell::install_menu_bar(ShellWindow& window) {
  if (!build_menu_bar_ || window.gtk_window() == nullptr) return;
  auto* old = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window.gtk_window()), "tessaroune-menu-bar"));
  if (old != nullptr) gtk_widget_destroy(old);
  GtkWidget* bar = build_menu_bar_();
  if (bar == nullptr) return;
  gtk_box_pack_start(window.box(), bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(window.box(), bar, 0);
  gtk_widget_show_all(bar);
  g_object_set_data(G_OBJECT(window.gtk_window()), "tessaroune-menu-bar", bar);
  // The bar adds to the window: the page keeps the area it was given.
  int minimum = 0, natural = 0;
  gtk_widget_get_preferred_height(bar, &minimum, &natural);
  window.set_menu_bar_height(std::max(minimum, natural));
}

int Shell::menu_bar_height_for(GtkWindow* window) {
  GtkWidget* bar = gtk_menu_bar_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), gtk_menu_item_new_with_label("File"));
  g_object_ref_sink(bar);
  gtk_widget_set_parent_window(bar, gtk_widget_get_window(GTK_WIDGET(window)));
  gtk_widget_show_all(bar);
  int minimum = 0, natural = 0;
  gtk_widget_get_preferred_height(bar, &minimum, &natural);
  gtk_widget_destroy(bar);
  g_object_unref(bar);
  return std::max(minimum, natural);
}

bool Shell::navigation_requested(ShellWindow& window, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return false;  // what our own scheme answers
  std::string uri;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    uri = target == nullptr ? "" : target;
    if (page_navigation_allowed(uri)) {
      webkit_policy_decision_use(decision);
      return true;
    }
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    uri = std::string("new window: ") + (target == nullptr ? "" : target);
  }
  ++guard_counts_.refused_navigations;
  g_debug("window `%s`: refused to go to %s", window.label().c_str(), uri.c_str());
  webkit_policy_decision_ignore(decision);
  return true;
}

void Shell::web_process_ended(ShellWindow& window, WebKitWebProcessTerminationReason reason) {
  // Ended on purpose by the shell itself: nothing to mend.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  std::fprintf(stderr, "the page of window `%s` lost its web process (%s); loading it again\n", window.label().c_str(),
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "it crashed" : "it ran out of memory");
  if (window.reload_source_ != 0) return;
  // A page whose process ends again right after it was loaded waits a while
  // before the next try, so that a page that cannot run does not spin.
  gint64 now = g_get_monotonic_time();
  guint delay_ms = now - window.last_reload_us_ < 10 * G_USEC_PER_SEC ? 3000 : 0;
  window.reload_source_ = g_timeout_add(
      delay_ms,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<ShellWindow*>(data);
        self->reload_source_ = 0;
        self->last_reload_us_ = g_get_monotonic_time();
        ++self->shell_.guard_counts_.page_reloads;
        self->page_listeners_.clear();
        std::string uri = std::string(kPageOrigin) + self->spec_.page;
        webkit_web_view_load_uri(self->view_, uri.c_str());
        return G_SOURCE_REMOVE;
      },
      &window);
}

void Shell::menu_clicked(const std::string& id) {
  if (menu_handler_) menu_handler_(id);
}

namespace {

std::mutex before_exit_mutex;
// Never destroyed: the process ends without running static destructors.
std::function<void()>& before_exit() {
  static auto* work = new std::function<void()>;
  return *work;
}

}  // namespace

void Shell::set_before_exit(std::function<void()> work) {
  std::lock_guard lock(before_exit_mutex);
  before_exit() = std::move(work);
}

void Shell::exit_process(int status) {
  std::function<void()> last;
  {
    std::lock_guard lock(before_exit_mutex);
    last = std::exchange(before_exit(), {});
  }
  if (last) last();
  // Worker threads may still run: leaving through exit() would run static
  // destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

void Shell::deliver_event(const std::string& name, const std::string& payload) {
  for (auto& window : windows_) {
    bool listening = false;
    for (const auto& [id, event] : window->page_listeners())
      if (event == name) listening = true;
    if (!listening || window->web_view() == nullptr) continue;
    // GVariant strings must be UTF-8; the core writes its payloads as UTF-8 JSON.
    if (!g_utf8_validate(payload.data(), static_cast<gssize>(payload.size()), nullptr)) continue;
    hold_event(*window, name, payload);
  }
}

// The end of a batch of events: each shown window's page gets what was held
// for it in one call. Hidden windows keep theirs until they are shown (or
// their timer hands them over).
void Shell::deliver_batches() {
  for (auto& window : windows_)
    if (window->visible()) deliver_held_events(*window);
}

// Every page must see every event, in order, but handing each one over costs
// the page a call of its own (the level events come for every microphone
// buffer), so they are held and handed over together: for a shown window at
// the end of each batch; for a hidden one, whose page draws nothing, when the
// window is shown, a second after the first one held, or when 256 are held.
void Shell::hold_event(ShellWindow& window, const std::string& name, const std::string& payload) {
  constexpr std::size_t kMostHeld = 256;
  if (window.held_count_ > 0) window.held_events_ += ',';
  window.held_events_ += '[';
  window.held_events_ += support::to_compact_json(support::Json(name));
  window.held_events_ += ',';
  window.held_events_ += support::to_compact_json(support::Json(payload));
  window.held_events_ += ']';
  ++window.held_count_;
  if (window.held_count_ >= kMostHeld) {
    deliver_held_events(window);
    return;
  }
  if (window.held_timer_ == 0 && !window.visible()) {
    window.held_timer_ = g_timeout_add_seconds(1, +[](gpointer data) -> gboolean {
      auto* self = static_cast<ShellWindow*>(data);
      self->held_timer_ = 0;
      self->shell_.deliver_held_events(*self);
      return G_SOURCE_REMOVE;
    }, &window);
  }
}

void Shell::deliver_held_events(ShellWindow& window) {
  if (window.held_timer_ != 0) {
    g_source_remove(window.held_timer_);
    window.held_timer_ = 0;
  }
  if (window.held_count_ == 0 || window.web_view() == nullptr) return;
  std::string events = "[" + window.held_events_ + "]";
  window.held_events_.clear();
  window.held_count_ = 0;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "events", g_variant_new_string(events.c_str()));
  webkit_web_view_call_async_javascript_function(window.web_view(), kDeliverEventsBody.data(),
                                                 static_cast<gssize>(kDeliverEventsBody.size()),
                                                 g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
}

namespace {

struct Popup {
  std::shared_ptr<PageReply> reply;
  std::optional<std::string> chosen;
  GtkWidget* menu = nullptr;
  bool finished = false;
};

void popup_menu(ShellWindow& window, const support::Json& items, std::optional<std::pair<int, int>> at,
                std::shared_ptr<PageReply> reply) {
  auto* popup = new Popup{std::move(reply), std::nullopt, gtk_menu_new(), false};
  for (const auto& item : items) {
    if (!item.is_object() || !item.contains("id") || !item["id"].is_string() || !item.contains("text") ||
        !item["text"].is_string())
      continue;
    GtkWidget* entry = gtk_menu_item_new_with_label(item["text"].get<std::string>().c_str());
    g_object_set_data_full(G_OBJECT(entry), "tessaroune-id", g_strdup(item["id"].get<std::string>().c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* source, gpointer data) {
                       static_cast<Popup*>(data)->chosen =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(source), "tessaroune-id"));
                     }),
                     popup);
    gtk_menu_shell_append(GTK_MENU_SHELL(popup->menu), entry);
  }
  gtk_widget_show_all(popup->menu);
  // The item's "activate" comes right after the menu's "deactivate", in the
  // same call; answering from an idle callback sees the choice.
  g_signal_connect(popup->menu, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer data) {
                     post_to_main([popup = static_cast<Popup*>(data)] {
                       if (popup->finished) return;
                       popup->finished = true;
                       popup->reply->ok(popup->chosen ? support::Json(*popup->chosen) : support::Json(nullptr));
                       gtk_widget_destroy(popup->menu);
                       delete popup;
                     });
                   }),
                   popup);
  gtk_menu_attach_to_widget(GTK_MENU(popup->menu), GTK_WIDGET(window.web_view()), nullptr);
  GtkWidget* toplevel = GTK_WIDGET(window.gtk_window());
  GdkWindow* top_window = gtk_widget_get_window(toplevel);
  int x = 0, y = 0;
  bool placed = false;
  if (at) {
    // A position inside the page, in logical pixels from its top-left corner.
    placed = gtk_widget_translate_coordinates(GTK_WIDGET(window.web_view()), toplevel, at->first, at->second, &x, &y);
  } else if (top_window != nullptr) {
    // Where the pointer is. Popping up "at the pointer" needs a triggering
    // event, which a page's call does not carry.
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(toplevel)));
    if (pointer != nullptr) {
      gdk_window_get_device_position(top_window, pointer, &x, &y, nullptr);
      placed = true;
    }
  }
  if (top_window != nullptr && placed) {
    GdkRectangle rect{x, y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(popup->menu), top_window, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                           nullptr);
  }
  if (!gtk_widget_get_visible(popup->menu)) {
    // Nothing could be shown: the page gets "no choice" rather than waiting forever.
    popup->finished = true;
    popup->reply->ok(nullptr);
    gtk_widget_destroy(popup->menu);
    delete popup;
  }
}

}  // namespace

namespace {

// One message of a page on its way to its answer.
struct ShellCallRequest {
  Shell& shell;
  ShellWindow& window;
  const support::Json& message;
  const std::string& kind;
  const std::string& op;
  std::shared_ptr<PageReply> reply;
  const CommandHandler& commands;
  ShellEventSink& events;

  std::optional<std::string> text_field(const char* key) const {
    auto it = message.find(key);
    if (it == message.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
};

using ShellCallBody = void (*)(const ShellCallRequest& request);

// A kind of message, with its op where the kind has several ("*": any op),
// the permission it needs (none for the application's commands) and its body.
struct ShellCallEntry {
  std::string_view kind;
  std::string_view op;
  std::optional<ShellCall> needs;
  ShellCallBody body;
};

void invoke_command(const ShellCallRequest& r) {
  auto command = r.text_field("command");
  if (!command) {
    r.reply->fail("malformed bridge message");
    return;
  }
  support::Json args = r.message.contains("args") ? r.message["args"] : support::Json::object();
  if (args.is_null()) args = support::Json::object();
  if (!args.is_object()) {
    r.reply->fail("invalid args for command `" + *command + "`: the arguments must be a JSON object");
    return;
  }
  if (!r.commands) {
    r.reply->fail("Command " + *command + " not found");
    return;
  }
  auto answered = std::make_shared<std::atomic<bool>>(false);
  r.commands(r.window.label(), *command, args, [reply = r.reply, answered](support::Result<support::Json> result) {
    if (answered->exchange(true)) return;
    run_on_main([reply, result = std::move(result)] {
      if (result) reply->ok(result.value());
      else reply->fail(result.error().display());
    });
  });
}

void listen_or_unlisten(const ShellCallRequest& r) {
  auto id = r.message.contains("id") ? support::json_get_u64(r.message["id"]) : std::nullopt;
  auto event = r.text_field("event");
  if (!id || (r.kind == "listen" && !event)) {
    r.reply->fail("malformed bridge message");
    return;
  }
  if (r.kind == "listen") r.window.page_listeners()[*id] = *event;
  else r.window.page_listeners().erase(*id);
  r.reply->ok(nullptr);
}

void emit_event(const ShellCallRequest& r) {
  auto event = r.text_field("event");
  if (!event) {
    r.reply->fail("malformed bridge message");
    return;
  }
  support::Json payload = r.message.contains("payload") ? r.message["payload"] : support::Json(nullptr);
  r.events.emit(*event, support::to_compact_json(payload));
  r.reply->ok(nullptr);
}

void window_scale_factor(const ShellCallRequest& r) { r.reply->ok(r.window.scale_factor()); }

void window_inner_size(const ShellCallRequest& r) {
  auto size = r.window.inner_size().value_or(std::make_pair(0, 0));
  r.reply->ok(support::Json{{"width", size.first}, {"height", size.second}});
}

void window_start_dragging(const ShellCallRequest& r) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(r.window.gtk_window()));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0, y = 0;
  if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(r.window.gtk_window(), 1, x, y, GDK_CURRENT_TIME);
  r.reply->ok(nullptr);
}

void window_size_call(const ShellCallRequest& r) {
  auto width = json_dimension(r.message, "width");
  auto height = json_dimension(r.message, "height");
  if (!width || !height) {
    r.reply->fail("invalid window size");
    return;
  }
  if (r.op == "setMinSize") r.window.set_page_area_min_size(*width, *height);
  else r.window.resize_page_area(*width, *height);
  r.reply->ok(nullptr);
}

void unknown_window_call(const ShellCallRequest& r) { r.reply->fail("unknown window call `" + r.op + "`"); }

void popup_menu(ShellWindow& window, const support::Json& items, std::optional<std::pair<int, int>> at,
                std::shared_ptr<PageReply> reply);

void menu_popup(const ShellCallRequest& r) {
  auto it = r.message.find("items");
  if (it == r.message.end() || !it->is_array()) {
    r.reply->fail("malformed bridge message");
    return;
  }
  std::optional<std::pair<int, int>> at;
  if (auto position = r.message.find("position"); position != r.message.end() && position->is_object()) {
    auto x = position->find("x");
    auto y = position->find("y");
    if (x != position->end() && y != position->end() && x->is_number() && y->is_number())
      at = std::make_pair(static_cast<int>(x->get<double>()), static_cast<int>(y->get<double>()));
  }
  popup_menu(r.window, *it, at, r.reply);
}

void app_name(const ShellCallRequest& r) { r.reply->ok(r.shell.context().info.product_name); }
void app_version(const ShellCallRequest& r) { r.reply->ok(r.shell.context().info.version); }
void unknown_app_call(const ShellCallRequest& r) { r.reply->fail("unknown app call `" + r.op + "`"); }

// Looked up in order: the first entry of the kind whose op matches, or is "*".
constexpr std::array<ShellCallEntry, 14> kShellCalls{{
    {"invoke", "*", std::nullopt, invoke_command},
    {"listen", "*", ShellCall::Listen, listen_or_unlisten},
    {"unlisten", "*", ShellCall::Listen, listen_or_unlisten},
    {"emit", "*", ShellCall::Emit, emit_event},
    {"window", "scaleFactor", ShellCall::WindowQuery, window_scale_factor},
    {"window", "innerSize", ShellCall::WindowQuery, window_inner_size},
    {"window", "startDragging", ShellCall::WindowDrag, window_start_dragging},
    {"window", "setMinSize", ShellCall::WindowSetMinSize, window_size_call},
    {"window", "setSize", ShellCall::WindowSetSize, window_size_call},
    {"window", "*", std::nullopt, unknown_window_call},
    {"menu", "*", ShellCall::MenuPopup, menu_popup},
    {"app", "name", ShellCall::AppInfo, app_name},
    {"app", "version", ShellCall::AppInfo, app_version},
    {"app", "*", ShellCall::AppInfo, unknown_app_call},
}};

const ShellCallEntry* find_shell_call(std::string_view kind, std::string_view op) {
  for (const auto& entry : kShellCalls)
    if (entry.kind == kind && (entry.op == "*" || entry.op == op)) return &entry;
  return nullptr;
}

}  // namespace

void Shell::handle_message(ShellWindow& window, const std::string& text, WebKitScriptMessageReply* raw_reply,
                           JSCContext* js) {
  // The last holder of a reply may be a worker (a task command's responder
  // goes away after its answer was passed on); WebKit and JSC objects are let
  // go of on the main thread all the same.
  std::shared_ptr<PageReply> reply(new PageReply(raw_reply, js), [](PageReply* p) {
    run_on_main([p] { delete p; });
  });
  if (!window.from_our_top_frame(text)) {
    // Not our page's top frame: no answer at all, not even a refusal.
    ++guard_counts_.ignored_messages;
    g_debug("window `%s`: ignored a bridge message from a frame that is not our page's", window.label().c_str());
    reply->drop();
    return;
  }
  auto parsed = read_bridge_message(text);
  if (!parsed) {
    reply->fail(format_error_chain(parsed.error()));
    return;
  }
  if (!parsed->is_object() || !parsed->contains("kind") || !(*parsed)["kind"].is_string()) {
    reply->fail("malformed bridge message");
    return;
  }
  const support::Json& message = *parsed;
  const std::string kind = message["kind"].get<std::string>();
  const std::string op = message.contains("op") && message["op"].is_string() ? message["op"].get<std::string>() : "";
  const ShellCallEntry* entry = find_shell_call(kind, op);
  if (entry == nullptr) {
    reply->fail("unknown bridge message kind `" + kind + "`");
    return;
  }
  if (entry->needs && !context().capability.allows(window.label(), *entry->needs)) {
    reply->fail(not_allowed(*entry->needs, window.label()));
    return;
  }
  entry->body(ShellCallRequest{*this, window, message, kind, op, reply, options_.commands, *options_.events});
}

}  // namespace tessaroune::shell
