#pragma once
// The application menu bar, the tray icon with its menu, and the texts of the
// two start/stop items.

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/tray_item.h"
#include "support/error.h"

namespace tessaroune::shell {

class Shell;

// A shortcut as the user reads it on this system: the settings' text with the
// Super words ("Cmd", "Command", "Meta") shown as "Super" and "Option" as "Alt",
// each part trimmed of white space.
std::string shortcut_label(std::string_view shortcut);
// The start/stop text of both menus: "Stop Narrating" while listening, else
// "Start Narrating". The tray's item shows the shortcut beside it (menu_shortcut).
std::string toggle_menu_label(bool listening);
// The keys a shortcut text names as a menu shows them: "Cmd+L" is Super and
// the L key. Key 0 for no shortcut ("") or one that cannot be read.
MenuShortcut menu_shortcut(std::string_view shortcut);

// A menu item that outlives the call that made it; its text can be set from any thread.
class MenuItem {
 public:
  explicit MenuItem(GtkMenuItem* item);
  ~MenuItem();
  MenuItem(const MenuItem&) = delete;
  MenuItem& operator=(const MenuItem&) = delete;
  void set_text(std::string text);   // marshalled to the main thread
  // As set_text, with `shortcut`'s keys shown beside the text in a tray menu
  // (none for ""), in one step.
  void set_text(std::string text, std::string shortcut);
  std::string text() const;          // main thread only
  GtkMenuItem* gtk() const { return item_; }

 private:
  GtkMenuItem* item_;
};

struct ToggleMenuItems {
  std::shared_ptr<MenuItem> app_item;
  std::shared_ptr<MenuItem> tray_item;
};

// Sets both start/stop texts, and the tray's shortcut while not listening; a
// missing item is skipped.
void set_toggle_menu_labels(const ToggleMenuItems& items, bool listening, std::string_view shortcut);

// Builds the application menu bar and installs it in the shell (at the top of
// the main window). Item clicks with an id of the application's go to
// Shell::menu_clicked; the standard items act by themselves. Gives the
// application submenu's "toggle" item.
support::Result<std::shared_ptr<MenuItem>> setup_app_menu(Shell& shell);

struct Tray {
  std::shared_ptr<MenuItem> toggle_item;
  std::shared_ptr<TrayItem> item;  // the icon on the session bus; lives as long as the process
};

// The tray icon's image: the icon `name` by name where the desktop's icon theme
// has it (`installed`), or the icon theme folder beside the executable does
// (`beside_executable`, as an install puts it there: <prefix>/share/icons);
// else the pixels `rgba` (kWindowIconSize square), where there are any.
TrayIcon tray_icon(const std::string& name, GtkIconTheme* installed, const std::string& beside_executable,
                   const std::vector<unsigned char>& rgba);

// The tray icon "tessaroune-tray" (title and tooltip "Tessaroune", the
// program's icon "tessaroune" as its image, see tray_icon) with its menu:
// "toggle" (`first_toggle_text`), "settings", "quit". A click on the icon
// opens the menu.
support::Result<Tray> create_tray(Shell& shell, const std::string& first_toggle_text);

}  // namespace tessaroune::shell
