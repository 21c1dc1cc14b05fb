#include <algorithm>
#include <utility>

#include "shell/page_guard.h"
#include "shell/shell.h"

namespace tessaroune::shell {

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
  // GTK promises no cleared buffer to an app-paintable window: each draw
  // starts from full transparency, so only what the view paints shows. (The
  // view itself lays every repainted area over its last frame, which is why
  // the overlay page keeps its card opaque.)
  g_signal_connect(window_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                     cairo_save(cr);
                     cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
                     cairo_set_source_rgba(cr, 0, 0, 0, 0);
                     cairo_paint(cr);
                     cairo_restore(cr);
                     return FALSE;  // the children draw next
                   }),
                   nullptr);
}

void ShellWindow::capture_keys(bool on) {
  if (on == capture_keys_) return;
  if (on && (window_ == nullptr || !gtk_window_is_active(window_))) return;
  capture_keys_ = on;
  if (shell_.key_capture_hook_) shell_.key_capture_hook_(*this, on);
}

void ShellWindow::connect_window_signals() {
  // GTK gives a key to the window's accelerators before the focused widget;
  // while the page captures keys they go to the page alone. (The web view
  // answers every key itself and hands back those the page left alone, which
  // come here again and stop here.)
  for (const char* signal : {"key-press-event", "key-release-event"})
    g_signal_connect(window_, signal, G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer data) -> gboolean {
                       auto* self = static_cast<ShellWindow*>(data);
                       if (!self->capture_keys_) return FALSE;
                       gtk_window_propagate_key_event(self->window_, event);
                       return TRUE;
                     }),
                     this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     static_cast<ShellWindow*>(data)->capture_keys(false);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "hide", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<ShellWindow*>(data)->capture_keys(false);
                   }),
                   this);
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
  g_signal_connect(window_, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
                     if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0)
                       static_cast<ShellWindow*>(data)->set_iconified(
                           (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0);
                     return FALSE;
                   }),
                   this);
}

ShellWindow::~ShellWindow() {
  capture_keys(false);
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
  if (window_ == nullptr || !spec_.focusable) return;
  gtk_window_present(window_);  // which also deiconifies
  set_iconified(false);
}

void ShellWindow::minimize() {
  if (window_ == nullptr) return;
  gtk_window_iconify(window_);
  set_iconified(true);
}

void ShellWindow::unminimize() {
  if (window_ == nullptr) return;
  gtk_window_deiconify(window_);
  set_iconified(false);
}

void ShellWindow::set_iconified(bool iconified) {
  if (iconified == iconified_) return;
  iconified_ = iconified;
  if (!iconified_ && visible()) shell_.deliver_held_events(*this);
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
}  // namespace tessaroune::shell
