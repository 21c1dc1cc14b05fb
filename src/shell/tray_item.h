#pragma once
// A tray icon as KDE Plasma's tray and GNOME's AppIndicator extension show
// them: a StatusNotifierItem exported on the session bus, registered with the
// StatusNotifierWatcher whenever one is there, with its GtkMenu exported over
// dbusmenu for the host to draw.

#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/error.h"

namespace tessaroune::shell {

// Where the item and its menu live on our bus connection. A host handed only
// our bus name looks for the item at this path.
inline constexpr const char* kTrayItemPath = "/StatusNotifierItem";
inline constexpr const char* kTrayMenuPath = "/MenuBar";

// Pixels of an RGBA image (4 bytes each, R G B A) as a StatusNotifier host
// takes them: ARGB32 in network byte order, that is A R G B.
std::vector<uint8_t> argb32_network_order(const std::vector<uint8_t>& rgba);

struct TrayIcon {
  std::string name;        // looked up in theme_path, then in the icon theme; "" for none
  std::string theme_path;  // the folder holding name's PNG, or ""
  int size = 0;            // the side of the square pixel image; 0 for none
  std::vector<uint8_t> rgba;
};

// The keys shown beside a tray menu item's text, as the host's menu and ours
// draw them. They only show the program's global shortcut: pressing them in
// the menu does nothing more.
struct MenuShortcut {
  guint key = 0;  // a GDK key value; 0 for no shortcut
  GdkModifierType modifiers = static_cast<GdkModifierType>(0);
  bool operator==(const MenuShortcut&) const = default;
};

// Sets or (with key 0) clears the keys shown beside `item` of a tray menu:
// the exported item's "shortcut" property and the copies popped up from then on.
void set_tray_menu_shortcut(GtkMenuItem* item, MenuShortcut shortcut);
// The keys set for `item`; key 0 for none.
MenuShortcut tray_menu_shortcut(GtkMenuItem* item);

struct TrayItemSpec {
  std::string id;
  std::string title;
  std::string tooltip;
  TrayIcon icon;
};

// Main thread only. The item answers a host's Activate (left click) and
// ContextMenu by popping its menu up at the pointer; SecondaryActivate and
// Scroll do nothing.
class TrayItem {
 public:
  // Exports the item and `menu` (a reference is kept). Without a session bus
  // the item is made but not exported: no host could show it. A missing
  // watcher is no failure either; the item registers when one appears, and
  // again whenever a watcher comes back.
  static support::Result<std::unique_ptr<TrayItem>> create(TrayItemSpec spec, GtkMenu* menu);
  ~TrayItem();
  TrayItem(const TrayItem&) = delete;
  TrayItem& operator=(const TrayItem&) = delete;

  GtkMenu* menu() const { return menu_; }
  // Whether the item is on the session bus.
  bool exported() const { return registration_ != 0; }
  // Pops a copy of the menu up at the pointer (at x, y where no pointer is
  // known); its items activate the menu's own. While one is up, that one
  // stays and no other opens: a host may send a click per press, or many.
  void open_menu(int x, int y);

 private:
  TrayItem(TrayItemSpec spec, GtkMenu* menu);
  support::Status export_on(GDBusConnection* bus);
  GVariant* property(const char* name) const;
  void register_with_watcher(GDBusConnection* bus, const char* watcher_owner);

  TrayItemSpec spec_;
  GtkMenu* menu_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0;
  guint watch_ = 0;
  GObject* menu_server_ = nullptr;
  GtkWidget* popup_ = nullptr;  // the copy on the screen, or null; cleared when it goes
};

}  // namespace tessaroune::shell
