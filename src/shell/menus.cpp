#include "shell/menus.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/global_shortcuts.h"
#include "shell/bridge_script.h"
#include "shell/main_thread.h"
#include "shell/shell.h"
#include "shell/tray_item.h"
#include "support/utf8.h"

namespace tessaroune::shell {

std::string shortcut_label(std::string_view shortcut) {
  std::string text;
  size_t start = 0;
  while (true) {
    size_t plus = shortcut.find('+', start);
    // Spaces around a part ("Cmd + K") are no part of its name.
    std::string_view part = support::trim_white_space(
        shortcut.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    switch (platform::shortcut_detail::modifier_bit(part)) {
      case platform::kShortcutSuper: text += "Super"; break;
      case platform::kShortcutAlt: text += "Alt"; break;
      default: text += part;
    }
    if (plus == std::string_view::npos) break;
    text += '+';
    start = plus + 1;
  }
  return text;
}

std::string tray_toggle_menu_label(bool listening, std::string_view shortcut) {
  if (listening) return "Stop Narrating";
  // Without a shortcut (none registered) nothing follows the text.
  std::string keys = shortcut_label(shortcut);
  if (keys.empty()) return "Start Narrating";
  return "Start Narrating\t" + keys;
}

std::string app_toggle_menu_label(bool listening) { return listening ? "Stop Narrating" : "Start Narrating"; }

MenuItem::MenuItem(GtkMenuItem* item) : item_(GTK_MENU_ITEM(g_object_ref(item))) {}

MenuItem::~MenuItem() {
  // The last holder may be a worker thread; GTK objects go away on the main thread.
  GtkMenuItem* item = item_;
  run_on_main([item] { g_object_unref(item); });
}

void MenuItem::set_text(std::string text) {
  GtkMenuItem* item = GTK_MENU_ITEM(g_object_ref(item_));
  run_on_main([item, text = std::move(text)] {
    gtk_menu_item_set_label(item, text.c_str());
    g_object_unref(item);
  });
}

std::string MenuItem::text() const {
  const char* label = gtk_menu_item_get_label(item_);
  return label == nullptr ? std::string() : std::string(label);
}

void set_toggle_menu_labels(const ToggleMenuItems& items, bool listening, std::string_view shortcut) {
  if (items.app_item) items.app_item->set_text(app_toggle_menu_label(listening));
  if (items.tray_item) items.tray_item->set_text(tray_toggle_menu_label(listening, shortcut));
}

namespace {

// An item whose click is reported to the shell by id.
GtkWidget* app_item(Shell& shell, const char* id, const char* text) {
  GtkWidget* item = gtk_menu_item_new_with_label(text);
  g_object_set_data_full(G_OBJECT(item), "tessaroune-id", g_strdup(id), g_free);
  g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* source, gpointer data) {
                     auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(source), "tessaroune-id"));
                     static_cast<Shell*>(data)->menu_clicked(id);
                   }),
                   &shell);
  return item;
}

void add_accelerator(Shell& shell, GtkWidget* item, guint key, GdkModifierType modifiers) {
  gtk_widget_add_accelerator(item, "activate", shell.accel_group(), key, modifiers, GTK_ACCEL_VISIBLE);
}

struct StandardAction {
  Shell* shell;
  void (*act)(Shell&);
};

// A predefined item: it acts by itself and reports nothing to the application.
GtkWidget* standard_item(Shell& shell, const char* text, void (*act)(Shell&)) {
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(text);
  g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                          auto* action = static_cast<StandardAction*>(data);
                          action->act(*action->shell);
                        }),
                        new StandardAction{&shell, act},
                        [](gpointer data, GClosure*) { delete static_cast<StandardAction*>(data); },
                        static_cast<GConnectFlags>(0));
  return item;
}

ShellWindow* active_window(Shell& shell) {
  for (auto* window : shell.windows())
    if (window->gtk_window() != nullptr && gtk_window_is_active(window->gtk_window())) return window;
  return shell.find_window("main");
}

void editing_command(Shell& shell, const char* command) {
  if (auto* window = active_window(shell); window && window->web_view())
    webkit_web_view_execute_editing_command(window->web_view(), command);
}

// Cut and Copy with nothing selected would put an empty text on the system
// clipboard over what the user had copied: they run only when the page has a
// selection (in a text field, or of the page's text). The call holds the view
// until it answers.
void selection_command(Shell& shell, const char* command) {
  auto* window = active_window(shell);
  if (window == nullptr || window->web_view() == nullptr) return;
  webkit_web_view_evaluate_javascript(
      window->web_view(), kPageHasSelection.data(), static_cast<gssize>(kPageHasSelection.size()), nullptr, nullptr,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::string> wanted(static_cast<std::string*>(data));
        auto* view = WEBKIT_WEB_VIEW(source);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(view, result, &error);
        if (error != nullptr) g_error_free(error);
        if (value == nullptr) return;
        const bool selected = jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
        g_object_unref(value);
        if (selected) webkit_web_view_execute_editing_command(view, wanted->c_str());
      },
      new std::string(command));
}

GtkWidget* submenu(const char* title, const std::vector<GtkWidget*>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (auto* item : items) gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  GtkWidget* head = gtk_menu_item_new_with_label(title);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(head), menu);
  return head;
}

GtkWidget* separator() { return gtk_separator_menu_item_new(); }

// As closing the main window does: hidden only where a tray can bring the
// windows back.
void hide_app(Shell& shell) {
  for (auto* window : shell.windows())
    if (window->label() != "overlay" && window->visible()) shell.put_away(*window);
}

void show_all(Shell& shell) {
  for (auto* window : shell.windows())
    if (window->label() != "overlay") {
      window->show();
      window->unminimize();
    }
}

void close_window(Shell& shell) {
  if (auto* window = active_window(shell); window && window->gtk_window()) gtk_window_close(window->gtk_window());
}

}  // namespace

support::Result<std::shared_ptr<MenuItem>> setup_app_menu(Shell& shell) {
  auto toggle = std::make_shared<std::shared_ptr<MenuItem>>();
  Shell* raw = &shell;
  shell.set_menu_bar([raw, toggle]() -> GtkWidget* {
    Shell& shell = *raw;
    const std::string& name = shell.context().info.product_name;
    GtkWidget* toggle_item = app_item(shell, "toggle", "Start Narrating");
    GtkWidget* settings_item = app_item(shell, "settings", "Settings...");
    add_accelerator(shell, settings_item, GDK_KEY_comma, GDK_CONTROL_MASK);
    GtkWidget* new_dictation = app_item(shell, "new-dictation", "New Dictation");
    add_accelerator(shell, new_dictation, GDK_KEY_n, GDK_CONTROL_MASK);
    GtkWidget* quit = standard_item(shell, ("_Quit " + name).c_str(), [](Shell&) { Shell::exit_process(0); });
    add_accelerator(shell, quit, GDK_KEY_q, GDK_CONTROL_MASK);

    GtkWidget* bar = gtk_menu_bar_new();
    // The application submenu has no Services item and no Hide Others: X11
    // has no services menu to host, and an application may not hide the
    // windows of others. Hide and Show All act on our own windows.
    GtkWidget* app_menu = submenu(name.c_str(), {
        app_item(shell, "about", ("About " + name).c_str()), separator(), toggle_item, settings_item, separator(),
        standard_item(shell, ("_Hide " + name).c_str(), hide_app), standard_item(shell, "Show _All", show_all),
        separator(), quit});
    GtkWidget* file_menu = submenu("File", {new_dictation, separator(),
                                            standard_item(shell, "_Close Window", close_window)});
    GtkWidget* edit_menu = submenu("Edit", {
        standard_item(shell, "_Undo", [](Shell& s) { editing_command(s, WEBKIT_EDITING_COMMAND_UNDO); }),
        standard_item(shell, "_Redo", [](Shell& s) { editing_command(s, WEBKIT_EDITING_COMMAND_REDO); }),
        separator(),
        standard_item(shell, "Cu_t", [](Shell& s) { selection_command(s, WEBKIT_EDITING_COMMAND_CUT); }),
        standard_item(shell, "_Copy", [](Shell& s) { selection_command(s, WEBKIT_EDITING_COMMAND_COPY); }),
        standard_item(shell, "_Paste", [](Shell& s) { editing_command(s, WEBKIT_EDITING_COMMAND_PASTE); }),
        standard_item(shell, "Select _All", [](Shell& s) { editing_command(s, WEBKIT_EDITING_COMMAND_SELECT_ALL); })});
    GtkWidget* view_menu = submenu("View", {standard_item(shell, "_Full Screen", [](Shell& s) {
      auto* window = active_window(s);
      if (window == nullptr || window->gtk_window() == nullptr) return;
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window->gtk_window()));
      bool full = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
      if (full) gtk_window_unfullscreen(window->gtk_window());
      else gtk_window_fullscreen(window->gtk_window());
    })});
    GtkWidget* window_menu = submenu("Window", {
        standard_item(shell, "_Minimize", [](Shell& s) {
          if (auto* w = active_window(s); w && w->gtk_window()) gtk_window_iconify(w->gtk_window());
        }),
        standard_item(shell, "Ma_ximize", [](Shell& s) {
          if (auto* w = active_window(s); w && w->gtk_window()) {
            if (gtk_window_is_maximized(w->gtk_window())) gtk_window_unmaximize(w->gtk_window());
            else gtk_window_maximize(w->gtk_window());
          }
        }),
        separator(), standard_item(shell, "_Close Window", close_window), separator(),
        standard_item(shell, "Show _All", show_all)});
    GtkWidget* help_menu = submenu("Help", {app_item(shell, "settings", (name + " Settings").c_str())});
    for (auto* head : {app_menu, file_menu, edit_menu, view_menu, window_menu, help_menu})
      gtk_menu_shell_append(GTK_MENU_SHELL(bar), head);
    if (*toggle) (*toggle).reset();
    *toggle = std::make_shared<MenuItem>(GTK_MENU_ITEM(toggle_item));
    return bar;
  });
  if (!*toggle) return support::Error("failed to build the application menu");
  return *toggle;
}

namespace {

// The tray host loads the icon by name from a folder of ours.
std::optional<std::filesystem::path> write_tray_icon(const Shell& shell) {
  const auto& rgba = shell.context().window_icon_rgba;
  if (rgba.size() != kWindowIconSize * kWindowIconSize * 4) return std::nullopt;
  std::filesystem::path folder = std::filesystem::path(g_get_user_runtime_dir()) / "tessaroune-tray";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::nullopt;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSize,
                                               kWindowIconSize, kWindowIconSize * 4, nullptr, nullptr);
  auto file = folder / "tessaroune-tray.png";
  gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return std::nullopt;
  return folder;
}

}  // namespace

support::Result<Tray> create_tray(Shell& shell, const std::string& first_toggle_text) {
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* toggle = app_item(shell, "toggle", first_toggle_text.c_str());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), toggle);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), app_item(shell, "settings", "Settings..."));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), app_item(shell, "quit", "Quit"));
  gtk_widget_show_all(menu);

  TrayItemSpec spec{.id = "tessaroune-tray", .title = "Tessaroune", .tooltip = "Tessaroune", .icon = {}};
  // The window icon in its own colours, by name from the folder written for
  // it and as pixels; without one the item has no image of its own.
  const auto& rgba = shell.context().window_icon_rgba;
  if (rgba.size() == kWindowIconSize * kWindowIconSize * 4) {
    spec.icon.size = static_cast<int>(kWindowIconSize);
    spec.icon.rgba.assign(rgba.begin(), rgba.end());
    if (auto folder = write_tray_icon(shell)) {
      spec.icon.name = "tessaroune-tray";
      spec.icon.theme_path = folder->string();
    }
  }
  auto item = TrayItem::create(std::move(spec), GTK_MENU(menu));
  if (!item) {
    gtk_widget_destroy(menu);
    return std::move(item).error();
  }
  return Tray{std::make_shared<MenuItem>(GTK_MENU_ITEM(toggle)), std::shared_ptr<TrayItem>(std::move(item).value())};
}

}  // namespace tessaroune::shell
