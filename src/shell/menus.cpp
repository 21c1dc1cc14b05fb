#include "shell/menus.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/global_shortcuts.h"
#include "platform/system_info.h"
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

std::string toggle_menu_label(bool listening) { return listening ? "Stop Narrating" : "Start Narrating"; }

namespace {

// The key value of the key a shortcut's code names, as a US keyboard labels
// it (the shortcut is grabbed by the key's place, not by its character).
guint key_of_code(std::string_view code) {
  auto numbered = [&](std::string_view prefix, int lowest, int highest) -> int {
    if (code.size() <= prefix.size() || code.substr(0, prefix.size()) != prefix) return -1;
    int n = 0;
    for (char c : code.substr(prefix.size())) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    return n >= lowest && n <= highest ? n : -1;
  };
  if (code.size() == 4 && code.substr(0, 3) == "Key" && code[3] >= 'A' && code[3] <= 'Z')
    return GDK_KEY_a + static_cast<guint>(code[3] - 'A');
  if (int n = numbered("Digit", 0, 9); n >= 0) return GDK_KEY_0 + static_cast<guint>(n);
  if (int n = numbered("Numpad", 0, 9); n >= 0) return GDK_KEY_KP_0 + static_cast<guint>(n);
  if (int n = numbered("F", 1, 35); n >= 0) return GDK_KEY_F1 + static_cast<guint>(n - 1);
  static constexpr std::pair<std::string_view, guint> kNamed[] = {
      {"Backquote", GDK_KEY_grave},
      {"Backslash", GDK_KEY_backslash},
      {"BracketLeft", GDK_KEY_bracketleft},
      {"BracketRight", GDK_KEY_bracketright},
      {"Comma", GDK_KEY_comma},
      {"Equal", GDK_KEY_equal},
      {"Minus", GDK_KEY_minus},
      {"Period", GDK_KEY_period},
      {"Quote", GDK_KEY_apostrophe},
      {"Semicolon", GDK_KEY_semicolon},
      {"Slash", GDK_KEY_slash},
      {"Backspace", GDK_KEY_BackSpace},
      {"CapsLock", GDK_KEY_Caps_Lock},
      {"Enter", GDK_KEY_Return},
      {"Space", GDK_KEY_space},
      {"Tab", GDK_KEY_Tab},
      {"Delete", GDK_KEY_Delete},
      {"End", GDK_KEY_End},
      {"Home", GDK_KEY_Home},
      {"Insert", GDK_KEY_Insert},
      {"PageDown", GDK_KEY_Page_Down},
      {"PageUp", GDK_KEY_Page_Up},
      {"NumLock", GDK_KEY_Num_Lock},
      {"PrintScreen", GDK_KEY_Print},
      {"ScrollLock", GDK_KEY_Scroll_Lock},
      {"ArrowUp", GDK_KEY_Up},
      {"ArrowDown", GDK_KEY_Down},
      {"ArrowLeft", GDK_KEY_Left},
      {"ArrowRight", GDK_KEY_Right},
      {"Escape", GDK_KEY_Escape},
      {"Pause", GDK_KEY_Pause},
      {"NumpadAdd", GDK_KEY_KP_Add},
      {"NumpadDecimal", GDK_KEY_KP_Decimal},
      {"NumpadDivide", GDK_KEY_KP_Divide},
      {"NumpadEnter", GDK_KEY_KP_Enter},
      {"NumpadEqual", GDK_KEY_KP_Equal},
      {"NumpadMultiply", GDK_KEY_KP_Multiply},
      {"NumpadSubtract", GDK_KEY_KP_Subtract},
      {"MediaPlayPause", GDK_KEY_AudioPlay},
      {"MediaPlay", GDK_KEY_AudioPlay},
      {"MediaPause", GDK_KEY_AudioPause},
      {"MediaStop", GDK_KEY_AudioStop},
      {"MediaTrackNext", GDK_KEY_AudioNext},
      {"MediaTrackPrevious", GDK_KEY_AudioPrev},
      {"AudioVolumeUp", GDK_KEY_AudioRaiseVolume},
      {"AudioVolumeDown", GDK_KEY_AudioLowerVolume},
      {"AudioVolumeMute", GDK_KEY_AudioMute},
  };
  for (const auto& [name, key] : kNamed)
    if (name == code) return key;
  return 0;
}

}  // namespace

MenuShortcut menu_shortcut(std::string_view shortcut) {
  auto parsed = platform::parse_shortcut(shortcut);
  if (!parsed) return {};
  MenuShortcut keys;
  keys.key = key_of_code(parsed->code);
  if (keys.key == 0) return {};
  guint modifiers = 0;
  if (parsed->modifiers & platform::kShortcutShift) modifiers |= GDK_SHIFT_MASK;
  if (parsed->modifiers & platform::kShortcutControl) modifiers |= GDK_CONTROL_MASK;
  if (parsed->modifiers & platform::kShortcutAlt) modifiers |= GDK_MOD1_MASK;
  if (parsed->modifiers & platform::kShortcutSuper) modifiers |= GDK_SUPER_MASK;
  keys.modifiers = static_cast<GdkModifierType>(modifiers);
  return keys;
}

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

void MenuItem::set_text(std::string text, std::string shortcut) {
  GtkMenuItem* item = GTK_MENU_ITEM(g_object_ref(item_));
  run_on_main([item, text = std::move(text), shortcut = std::move(shortcut)] {
    // The keys first: a copy of the menu on the screen takes both with the label.
    set_tray_menu_shortcut(item, menu_shortcut(shortcut));
    gtk_menu_item_set_label(item, text.c_str());
    g_object_unref(item);
  });
}

std::string MenuItem::text() const {
  const char* label = gtk_menu_item_get_label(item_);
  return label == nullptr ? std::string() : std::string(label);
}

void set_toggle_menu_labels(const ToggleMenuItems& items, bool listening, std::string_view shortcut) {
  if (items.app_item) items.app_item->set_text(toggle_menu_label(listening));
  // "Stop Narrating" has no keys of its own beside it.
  if (items.tray_item) items.tray_item->set_text(toggle_menu_label(listening), listening ? "" : std::string(shortcut));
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

// Whether an icon theme folder has `name` in its hicolor theme at any size,
// as an install lays it out (hicolor/48x48/apps/NAME.png, hicolor/scalable/
// apps/NAME.svg). Read from the files: a prefix's hicolor folder need not have
// the index that a theme lookup goes by.
bool hicolor_has(const std::filesystem::path& icons, const std::string& name) {
  std::error_code ec;
  for (std::filesystem::directory_iterator size(icons / "hicolor", ec), end; !ec && size != end; size.increment(ec)) {
    for (const char* kind : {".png", ".svg"})
      if (std::filesystem::is_regular_file(size->path() / "apps" / (name + kind), ec)) return true;
  }
  return false;
}

}  // namespace

TrayIcon tray_icon(const std::string& name, GtkIconTheme* installed, const std::string& beside_executable,
                   const std::vector<unsigned char>& rgba) {
  TrayIcon icon;
  // By name the host draws the icon at the size and scale it needs; the
  // host's theme is the desktop's, so what our theme has, the host's has.
  if (installed != nullptr && gtk_icon_theme_has_icon(installed, name.c_str())) {
    icon.name = name;
    return icon;
  }
  // An install into a prefix the desktop does not search: the host is told
  // where the folder is.
  if (!beside_executable.empty() && hicolor_has(beside_executable, name)) {
    icon.name = name;
    icon.theme_path = beside_executable;
    return icon;
  }
  // Not installed (run from the build tree): the pixels themselves.
  if (rgba.size() == kWindowIconSize * kWindowIconSize * 4) {
    icon.size = static_cast<int>(kWindowIconSize);
    icon.rgba.assign(rgba.begin(), rgba.end());
  }
  return icon;
}

support::Result<Tray> create_tray(Shell& shell, const std::string& first_toggle_text) {
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* toggle = app_item(shell, "toggle", first_toggle_text.c_str());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), toggle);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), app_item(shell, "settings", "Settings..."));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), app_item(shell, "quit", "Quit"));
  gtk_widget_show_all(menu);

  // The name the desktop entry gives, as installed beside the program:
  // <prefix>/bin/tessaroune and <prefix>/share/icons/hicolor.
  std::string beside;
  if (auto executable = platform::executable_path())
    beside = (executable->parent_path().parent_path() / "share" / "icons").string();
  TrayItemSpec spec{.id = "tessaroune-tray",
                    .title = "Tessaroune",
                    .tooltip = "Tessaroune",
                    .icon = tray_icon("tessaroune", gtk_icon_theme_get_default(), beside,
                                      shell.context().window_icon_rgba)};
  auto item = TrayItem::create(std::move(spec), GTK_MENU(menu));
  if (!item) {
    gtk_widget_destroy(menu);
    return std::move(item).error();
  }
  return Tray{std::make_shared<MenuItem>(GTK_MENU_ITEM(toggle)), std::shared_ptr<TrayItem>(std::move(item).value())};
}

}  // namespace tessaroune::shell
