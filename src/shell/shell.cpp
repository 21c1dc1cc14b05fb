#include "shell/shell.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <utility>

#include "platform/posted_keys.h"
#include "platform/process.h"
#include "shell/page_views.h"

namespace tessaroune::shell {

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

void Shell::put_away(ShellWindow& window) {
  if (tray_reachable_ && tray_reachable_()) window.hide();
  else window.minimize();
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
  platform::restore_keyboard_maps();
  // Worker threads may still run: leaving through exit() would run static
  // destructors under them. Programs they started (a transcription) end
  // with this process, and so does whatever those started.
  platform::end_running_programs();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace tessaroune::shell
