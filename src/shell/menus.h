#pragma once
// The application menu bar, the tray icon with its menu, and the texts of the
// two start/stop items.

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <string_view>

#include "support/error.h"

namespace tessaroune::shell {

class Shell;

// A shortcut as the user reads it on this system: the settings' text with the
// Super words ("Cmd", "Command", "Meta") shown as "Super" and "Option" as "Alt",
// each part trimmed of white space.
std::string shortcut_label(std::string_view shortcut);
// "Stop Narrating" while listening; otherwise "Start Narrating", a tab and the
// shortcut's label, or "Start Narrating" alone for no shortcut ("").
std::string tray_toggle_menu_label(bool listening, std::string_view shortcut);
// The application menu's start/stop text (no shortcut).
std::string app_toggle_menu_label(bool listening);

// A menu item that outlives the call that made it; its text can be set from any thread.
class MenuItem {
 public:
  explicit MenuItem(GtkMenuItem* item);
  ~MenuItem();
  MenuItem(const MenuItem&) = delete;
  MenuItem& operator=(const MenuItem&) = delete;
  void set_text(std::string text);   // marshalled to the main thread
  std::string text() const;          // main thread only
  GtkMenuItem* gtk() const { return item_; }

 private:
  GtkMenuItem* item_;
};

struct ToggleMenuItems {
  std::shared_ptr<MenuItem> app_item;
  std::shared_ptr<MenuItem> tray_item;
};

// Sets both start/stop texts; a missing item is skipped.
void set_toggle_menu_labels(const ToggleMenuItems& items, bool listening, std::string_view shortcut);

// Builds the application menu bar and installs it in the shell (at the top of
// the main window). Item clicks with an id of the application's go to
// Shell::menu_clicked; the standard items act by themselves. Gives the
// application submenu's "toggle" item.
support::Result<std::shared_ptr<MenuItem>> setup_app_menu(Shell& shell);

class TrayItem;

struct Tray {
  std::shared_ptr<MenuItem> toggle_item;
  std::shared_ptr<TrayItem> item;  // the icon on the session bus; lives as long as the process
};

// The tray icon "tessaroune-tray" (title and tooltip "Tessaroune", the window
// icon as its image where the context has one) with its menu: "toggle"
// (`first_toggle_text`), "settings", "quit". A click on the icon opens the menu.
support::Result<Tray> create_tray(Shell& shell, const std::string& first_toggle_text);

}  // namespace tessaroune::shell
