#include "shell/tray_item.h"

#include <libdbusmenu-glib/server.h>
#include <libdbusmenu-gtk/menuitem.h>
#include <libdbusmenu-gtk/parser.h>

#include <cstdio>
#include <string_view>
#include <utility>

namespace tessaroune::shell {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

constexpr const char* kItemXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

GVariant* pixmaps(const TrayIcon& icon) {
  const size_t bytes = static_cast<size_t>(icon.size) * static_cast<size_t>(icon.size) * 4;
  if (icon.size <= 0 || icon.rgba.size() != bytes) return no_pixmaps();
  std::vector<uint8_t> argb = argb32_network_order(icon.rgba);
  GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  GVariant* one = g_variant_new("(ii@ay)", icon.size, icon.size, data);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
}

constexpr const char* kShortcutKey = "tessaroune-shortcut-key";
constexpr const char* kShortcutModifiers = "tessaroune-shortcut-modifiers";

// The exported item of `item` carries its keys in the menu protocol's own
// property, an array of key-name arrays ([["Super", "l"]]); the host draws
// them beside the text.
void export_shortcut(GtkMenuItem* item) {
  DbusmenuMenuitem* exported = dbusmenu_gtk_parse_get_cached_item(GTK_WIDGET(item));
  if (exported == nullptr) return;
  const MenuShortcut keys = tray_menu_shortcut(item);
  if (keys.key == 0) dbusmenu_menuitem_property_remove(exported, DBUSMENU_MENUITEM_PROP_SHORTCUT);
  else dbusmenu_menuitem_property_set_shortcut(exported, keys.key, keys.modifiers);
}

}  // namespace

void set_tray_menu_shortcut(GtkMenuItem* item, MenuShortcut shortcut) {
  if (tray_menu_shortcut(item) == shortcut) return;
  g_object_set_data(G_OBJECT(item), kShortcutKey, GUINT_TO_POINTER(shortcut.key));
  g_object_set_data(G_OBJECT(item), kShortcutModifiers, GUINT_TO_POINTER(static_cast<guint>(shortcut.modifiers)));
  export_shortcut(item);
}

MenuShortcut tray_menu_shortcut(GtkMenuItem* item) {
  MenuShortcut keys;
  keys.key = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), kShortcutKey));
  if (keys.key != 0)
    keys.modifiers = static_cast<GdkModifierType>(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), kShortcutModifiers)));
  return keys;
}

std::vector<uint8_t> argb32_network_order(const std::vector<uint8_t>& rgba) {
  std::vector<uint8_t> argb(rgba.size() / 4 * 4);
  for (size_t at = 0; at + 4 <= rgba.size(); at += 4) {
    argb[at] = rgba[at + 3];
    argb[at + 1] = rgba[at];
    argb[at + 2] = rgba[at + 1];
    argb[at + 3] = rgba[at + 2];
  }
  return argb;
}

TrayItem::TrayItem(TrayItemSpec spec, GtkMenu* menu)
    : spec_(std::move(spec)), menu_(GTK_MENU(g_object_ref_sink(menu))) {}

support::Result<std::unique_ptr<TrayItem>> TrayItem::create(TrayItemSpec spec, GtkMenu* menu) {
  if (menu == nullptr) return support::Error("failed to create the tray icon: no menu");
  std::unique_ptr<TrayItem> item(new TrayItem(std::move(spec), menu));
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // No session bus, no tray host: the icon has nowhere to show.
  if (bus == nullptr) return item;
  auto exported = item->export_on(bus);
  g_object_unref(bus);
  if (!exported) return std::move(exported).error().context("failed to create the tray icon");
  return item;
}

support::Status TrayItem::export_on(GDBusConnection* bus) {
  GError* error = nullptr;
  info_ = g_dbus_node_info_new_for_xml(kItemXml, &error);
  if (info_ == nullptr) {
    support::Error failed(error->message);
    g_error_free(error);
    return failed;
  }
  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* args,
          GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<TrayItem*>(data);
        if (g_str_equal(method, "Activate") || g_str_equal(method, "ContextMenu")) {
          gint32 x = 0, y = 0;
          g_variant_get(args, "(ii)", &x, &y);
          self->open_menu(x, y);
        }
        // SecondaryActivate (a middle click) and Scroll have no meaning here.
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
          gpointer data) -> GVariant* {
        GVariant* value = static_cast<TrayItem*>(data)->property(name);
        if (value == nullptr)
          g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return value;
      },
      nullptr,
      {}};
  registration_ = g_dbus_connection_register_object(bus, kTrayItemPath, info_->interfaces[0], &vtable, this, nullptr,
                                                    &error);
  if (registration_ == 0) {
    support::Error failed(error->message);
    g_error_free(error);
    return failed;
  }
  bus_ = G_DBUS_CONNECTION(g_object_ref(bus));

  // The menu's items stay our GtkMenuItems: a new label reaches the host as a
  // property change of its dbusmenu item.
  DbusmenuServer* server = dbusmenu_server_new(kTrayMenuPath);
  DbusmenuMenuitem* root = dbusmenu_gtk_parse_menu_structure(GTK_WIDGET(menu_));
  dbusmenu_server_set_root(server, root);
  if (root != nullptr) g_object_unref(root);
  menu_server_ = G_OBJECT(server);
  // Keys set before the menu was exported.
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
  for (GList* child = children; child != nullptr; child = child->next)
    if (GTK_IS_MENU_ITEM(child->data)) export_shortcut(GTK_MENU_ITEM(child->data));
  g_list_free(children);

  // Called at once when a watcher is there, and each time one appears later
  // (a host that starts after us or restarts).
  watch_ = g_bus_watch_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection* connection, const gchar*, const gchar* owner, gpointer data) {
        static_cast<TrayItem*>(data)->register_with_watcher(connection, owner);
      },
      nullptr, this, nullptr);
  return {};
}

void TrayItem::register_with_watcher(GDBusConnection* bus, const char* watcher_owner) {
  // Our unique name: the watcher then finds the item at the usual path.
  g_dbus_connection_call(
      bus, watcher_owner, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", g_dbus_connection_get_unique_name(bus)), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
      nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply != nullptr) g_variant_unref(reply);
        if (error != nullptr) {
          std::fprintf(stderr, "the tray host did not take the tray icon: %s\n", error->message);
          g_error_free(error);
        }
      },
      nullptr);
}

TrayItem::~TrayItem() {
  if (popup_ != nullptr) {
    GtkWidget* popup = popup_;
    g_object_remove_weak_pointer(G_OBJECT(popup), reinterpret_cast<gpointer*>(&popup_));
    gtk_widget_destroy(popup);
  }
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
  if (menu_server_ != nullptr) g_object_unref(menu_server_);
  if (info_ != nullptr) g_dbus_node_info_unref(info_);
  if (bus_ != nullptr) g_object_unref(bus_);
  g_object_unref(menu_);
}

GVariant* TrayItem::property(const char* name) const {
  std::string_view wanted(name);
  auto text = [](const std::string& value) { return g_variant_new_string(value.c_str()); };
  if (wanted == "Category") return g_variant_new_string("ApplicationStatus");
  if (wanted == "Id") return text(spec_.id);
  if (wanted == "Title") return text(spec_.title);
  if (wanted == "Status") return g_variant_new_string("Active");
  if (wanted == "WindowId") return g_variant_new_int32(0);
  if (wanted == "IconThemePath") return text(spec_.icon.theme_path);
  if (wanted == "IconName") return text(spec_.icon.name);
  if (wanted == "IconPixmap") return pixmaps(spec_.icon);
  if (wanted == "OverlayIconName" || wanted == "AttentionIconName" || wanted == "AttentionMovieName")
    return g_variant_new_string("");
  if (wanted == "OverlayIconPixmap" || wanted == "AttentionIconPixmap") return no_pixmaps();
  if (wanted == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), spec_.tooltip.c_str(), "");
  // The host draws the menu on any click rather than asking us to act.
  if (wanted == "ItemIsMenu") return g_variant_new_boolean(TRUE);
  if (wanted == "Menu") return g_variant_new_object_path(kTrayMenuPath);
  return nullptr;
}

namespace {

// The exported menu cannot be popped up itself: the dbusmenu layer hides it
// again as soon as it shows. A copy made at each click activates the
// exported items instead; while it is up it follows their texts, keys and
// sensitivity.
void follow(GtkWidget* copy, GtkWidget* original) {
  const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(original));
  gtk_menu_item_set_label(GTK_MENU_ITEM(copy), label == nullptr ? "" : label);
  gtk_widget_set_sensitive(copy, gtk_widget_get_sensitive(original));
  const MenuShortcut keys = tray_menu_shortcut(GTK_MENU_ITEM(original));
  if (auto* text = gtk_bin_get_child(GTK_BIN(copy)); text != nullptr && GTK_IS_ACCEL_LABEL(text))
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(text), keys.key, keys.modifiers);
}

GtkWidget* popup_copy(GtkMenu* menu) {
  GtkWidget* copy = gtk_menu_new();
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* child = children; child != nullptr; child = child->next) {
    auto* widget = GTK_WIDGET(child->data);
    if (!gtk_widget_get_visible(widget)) continue;
    GtkWidget* item = nullptr;
    if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
      item = gtk_separator_menu_item_new();
    } else if (GTK_IS_MENU_ITEM(widget)) {
      item = gtk_menu_item_new_with_label("");
      follow(item, widget);
      g_signal_connect_object(item, "activate", G_CALLBACK(+[](GtkMenuItem* original) {
                                gtk_menu_item_activate(original);
                              }),
                              widget, G_CONNECT_SWAPPED);
      // Texts change from other threads' events while the menu is up; the
      // keys change with the label.
      for (const char* change : {"notify::label", "notify::sensitive"})
        g_signal_connect_object(widget, change, G_CALLBACK(+[](GtkWidget* original, GParamSpec*, GtkWidget* shown) {
                                  follow(shown, original);
                                }),
                                item, static_cast<GConnectFlags>(0));
    }
    if (item != nullptr) gtk_menu_shell_append(GTK_MENU_SHELL(copy), item);
  }
  g_list_free(children);
  gtk_widget_show_all(copy);
  // The menu deactivates before its chosen item activates: it goes once
  // both are done.
  g_signal_connect(copy, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell) {
                     g_idle_add_full(
                         G_PRIORITY_DEFAULT_IDLE,
                         +[](gpointer widget) {
                           gtk_widget_destroy(GTK_WIDGET(widget));
                           return G_SOURCE_REMOVE;
                         },
                         g_object_ref(shell), g_object_unref);
                   }),
                   nullptr);
  return copy;
}

}  // namespace

void TrayItem::open_menu(int x, int y) {
  // One menu at a time: a second click while it is up (or a flood of them)
  // leaves the one shown. One on its way out after a deactivate is not up.
  if (popup_ != nullptr && gtk_widget_get_visible(popup_)) return;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat == nullptr ? nullptr : gdk_seat_get_pointer(seat);
  // Where the click was: the pointer, which a host's coordinates may not
  // match on a scaled screen.
  if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  GdkRectangle at{x, y, 1, 1};
  // The click happened in the host: the menu takes the pointer with a motion
  // at its place (no button, so no release picks an item).
  GdkEvent* trigger = gdk_event_new(GDK_MOTION_NOTIFY);
  trigger->motion.window = GDK_WINDOW(g_object_ref(root));
  trigger->motion.time = GDK_CURRENT_TIME;
  trigger->motion.x = trigger->motion.x_root = x;
  trigger->motion.y = trigger->motion.y_root = y;
  if (pointer != nullptr) gdk_event_set_device(trigger, pointer);
  GtkWidget* popup = popup_copy(menu_);
  gtk_menu_popup_at_rect(GTK_MENU(popup), root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
  gdk_event_free(trigger);
  // A menu that could not take the pointer does not show, and never deactivates.
  if (!gtk_widget_get_visible(popup)) {
    gtk_widget_destroy(popup);
    return;
  }
  if (popup_ != nullptr) g_object_remove_weak_pointer(G_OBJECT(popup_), reinterpret_cast<gpointer*>(&popup_));
  popup_ = popup;
  g_object_add_weak_pointer(G_OBJECT(popup_), reinterpret_cast<gpointer*>(&popup_));
}

}  // namespace tessaroune::shell
