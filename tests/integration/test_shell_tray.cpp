// The tray icon as a tray host sees it, under Xvfb on a session bus of the
// test's own: the item registers with the watcher (also with one that starts
// or restarts later), its properties and its menu over dbusmenu follow the
// dictation state and the shortcut (beside the text, in the menu protocol's
// shortcut property), a click on a menu item reaches the application,
// Activate and ContextMenu pop one menu up however often they come, and the
// icon is named from the icon theme where it has one.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/app_rig.h"
#include "fakes/session_bus.h"
#include "fakes/temp_folder.h"
#include "fakes/test_assets.h"
#include "fakes/tray_watcher.h"
#include "fakes/wait.h"
#include "shell/app.h"
#include "shell/assets.h"
#include "shell/main_thread.h"
#include "shell/menus.h"
#include "shell/tray_item.h"
#include "support/json_io.h"

namespace tessaroune::shell {
namespace {

using fakes::FakeTrayWatcher;
using fakes::TrayItemAddress;

// One bus for the whole program: GIO keeps its session connection for the
// life of the process.
fakes::SessionBus* test_bus = nullptr;

class BusEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    test_bus = new fakes::SessionBus(/*export_address=*/true);
    ASSERT_TRUE(test_bus->ok());
    // The bus goes at the end of the program; that is no reason to end it early.
    GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(shared, nullptr);
    g_dbus_connection_set_exit_on_close(shared, FALSE);
    g_object_unref(shared);
  }
  void TearDown() override {
    delete test_bus;
    test_bus = nullptr;
  }
};
[[maybe_unused]] const auto* const kBus = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

using Variant = std::shared_ptr<GVariant>;
Variant own(GVariant* value) { return Variant(value, [](GVariant* v) { if (v != nullptr) g_variant_unref(v); }); }

using fakes::run_loop_once;
using fakes::wait_until;

// A host's connection of its own. Its calls run on a worker while the main
// loop, which serves the item, goes on.
class Host {
 public:
  Host() {
    bus_ = g_dbus_connection_new_for_address_sync(
        test_bus->address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  ~Host() {
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
    if (bus_ != nullptr) g_object_unref(bus_);
  }
  bool ok() const { return bus_ != nullptr; }

  // The reply, or null with the error's text in `error`.
  Variant call(const TrayItemAddress& at, const char* interface, const char* method, GVariant* args,
               std::string* error = nullptr) {
    if (args != nullptr) g_variant_ref_sink(args);
    auto job = std::async(std::launch::async, [&] {
      GError* failed = nullptr;
      GVariant* reply = g_dbus_connection_call_sync(bus_, at.name.c_str(), at.path.c_str(), interface, method, args,
                                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &failed);
      if (failed != nullptr) {
        if (error != nullptr) *error = failed->message;
        g_error_free(failed);
      }
      return reply;
    });
    while (job.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) run_loop_once();
    if (args != nullptr) g_variant_unref(args);
    return own(job.get());
  }

  // The item's properties by name; empty when it does not answer.
  std::map<std::string, Variant> properties(const TrayItemAddress& item) {
    std::map<std::string, Variant> out;
    auto reply = call(item, "org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    if (!reply) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(a{sv})", &iter);
    const gchar* name = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(iter, "{&sv}", &name, &value)) out[name] = own(value);
    g_variant_iter_free(iter);
    return out;
  }

  struct MenuEntry {
    int id = 0;
    std::string label;
    std::string shortcut;  // the printed "shortcut" property ([['Super', 'l']]), "" without one
  };
  // The menu's top-level items, in order; empty when it does not answer.
  std::vector<MenuEntry> menu(const TrayItemAddress& at) {
    std::vector<MenuEntry> out;
    const gchar* wanted[] = {"label", "shortcut", nullptr};
    auto reply = call(at, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, wanted));
    if (!reply) return out;
    GVariant* layout = g_variant_get_child_value(reply.get(), 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      MenuEntry entry;
      g_variant_get_child(child, 0, "i", &entry.id);
      GVariant* props = g_variant_get_child_value(child, 1);
      const gchar* label = "";
      g_variant_lookup(props, "label", "&s", &label);
      entry.label = label;
      if (GVariant* keys = g_variant_lookup_value(props, "shortcut", nullptr)) {
        gchar* printed = g_variant_print(keys, FALSE);
        entry.shortcut = printed;
        g_free(printed);
        g_variant_unref(keys);
      }
      out.push_back(std::move(entry));
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    return out;
  }

  // Sends `count` calls at once, as a host flooded with clicks would, and
  // waits for every answer; gives how many failed.
  int burst(const TrayItemAddress& at, const char* method, int count) {
    struct Tally {
      int answered = 0, failed = 0;
    } tally;
    for (int i = 0; i < count; ++i)
      g_dbus_connection_call(
          bus_, at.name.c_str(), at.path.c_str(), "org.kde.StatusNotifierItem", i % 2 == 0 ? method : "ContextMenu",
          g_variant_new("(ii)", 10 + i, 20), nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr,
          +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* t = static_cast<Tally*>(data);
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            if (reply == nullptr) ++t->failed;
            else g_variant_unref(reply);
            ++t->answered;
          },
          &tally);
    wait_until([&] { return tally.answered == count; }, std::chrono::seconds(60));
    return tally.failed + (count - tally.answered);
  }

  // Records the item's signals by name.
  void listen(const TrayItemAddress& item) {
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        bus_, item.name.c_str(), "org.kde.StatusNotifierItem", nullptr, item.path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant* args,
            gpointer data) {
          std::string text;
          if (args != nullptr && g_variant_n_children(args) > 0) {
            gchar* printed = g_variant_print(args, FALSE);
            text = printed;
            g_free(printed);
          }
          static_cast<Host*>(data)->signals.emplace_back(signal, text);
        },
        this, nullptr));
  }
  std::vector<std::pair<std::string, std::string>> signals;

 private:
  GDBusConnection* bus_ = nullptr;
  std::vector<guint> subscriptions_;
};

std::string text_of(const Variant& value) {
  return value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ? g_variant_get_string(value.get(), nullptr)
                                                                            : "<not a text>";
}

// The item as this process's connection exports it.
TrayItemAddress our_item() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  TrayItemAddress at{g_dbus_connection_get_unique_name(bus), kTrayItemPath};
  g_object_unref(bus);
  return at;
}

// An icon theme folder holding the program's icon at one size, as an install
// leaves it; with the theme's index where a desktop has it.
struct ThemeFolder {
  explicit ThemeFolder(const std::string& name, bool index = true) {
    auto apps = folder.path() / "hicolor" / "48x48" / "apps";
    std::filesystem::create_directories(apps);
    if (index)
      testing::write_bytes(folder.path() / "hicolor" / "index.theme",
                          "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps\n\n"
                          "[48x48/apps]\nSize=48\nContext=Applications\nType=Threshold\n");
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 48, 48);
    gdk_pixbuf_fill(pixbuf, 0x3070c0ff);
    gdk_pixbuf_save(pixbuf, (apps / (name + ".png")).c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
  }
  std::string icons() const { return folder.path().string(); }
  testing::TempFolder folder;
};

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    mark_main_thread();
    ASSERT_TRUE(host_.ok());
    assets_.add("/index.html", fakes::kScriptOnlyPage);
    assets_.add("/page.js", "");
  }

  support::Status start() {
    AppOptions options;
    options.state_options = [this] { return rig_.options(); };
    options.tray_reachable = [] { return true; };
    app_ = std::make_unique<Application>(std::move(options));
    auto context = generated_context_builder(assets_.table());
    EXPECT_TRUE(context);
    return app_->start(std::move(context).value());
  }

  // The menu the item names.
  TrayItemAddress menu_of(const TrayItemAddress& item) {
    auto props = host_.properties(item);
    if (!props.count("Menu")) return {};
    return {item.name, g_variant_get_string(props["Menu"].get(), nullptr)};
  }

  std::vector<std::string> labels(const TrayItemAddress& menu) {
    std::vector<std::string> out;
    for (auto& entry : host_.menu(menu)) out.push_back(entry.label);
    return out;
  }

  // The first item's label and the keys beside it.
  std::pair<std::string, std::string> toggle(const TrayItemAddress& menu) {
    auto entries = host_.menu(menu);
    if (entries.empty()) return {};
    return {entries.front().label, entries.front().shortcut};
  }

  int item_id(const TrayItemAddress& menu, const std::string& label) {
    for (auto& entry : host_.menu(menu))
      if (entry.label == label) return entry.id;
    return -1;
  }

  // The menu popped up on the screen by a click on the icon, or null.
  static GtkMenu* shown_menu() {
    GtkMenu* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* window = windows; window != nullptr && found == nullptr; window = window->next) {
      auto* child = gtk_bin_get_child(GTK_BIN(window->data));
      if (child != nullptr && GTK_IS_MENU(child) && gtk_widget_get_mapped(child)) found = GTK_MENU(child);
    }
    g_list_free(windows);
    return found;
  }

  static std::vector<std::string> labels_of(GtkMenu* menu) {
    std::vector<std::string> out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* child = children; child != nullptr; child = child->next)
      out.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(child->data)));
    g_list_free(children);
    return out;
  }

  // The keys a popped-up item shows beside its text, as GTK writes them ("Super+L"); "" for none.
  static std::string keys_of(GtkMenuItem* item) {
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
    if (label == nullptr || !GTK_IS_ACCEL_LABEL(label)) return "<no accel label>";
    guint key = 0;
    GdkModifierType modifiers{};
    gtk_accel_label_get_accel(GTK_ACCEL_LABEL(label), &key, &modifiers);
    if (key == 0) return "";
    gchar* text = gtk_accelerator_get_label(key, modifiers);
    std::string out = text;
    g_free(text);
    return out;
  }

  // The menus' windows of this process, shown or not.
  static int menu_windows() {
    int count = 0;
    GList* windows = gtk_window_list_toplevels();
    for (GList* window = windows; window != nullptr; window = window->next) {
      auto* child = gtk_bin_get_child(GTK_BIN(window->data));
      if (child != nullptr && GTK_IS_MENU(child)) ++count;
    }
    g_list_free(windows);
    return count;
  }

  static GtkMenuItem* item_of(GtkMenu* menu, const std::string& label) {
    GtkMenuItem* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* child = children; child != nullptr; child = child->next)
      if (label == gtk_menu_item_get_label(GTK_MENU_ITEM(child->data))) found = GTK_MENU_ITEM(child->data);
    g_list_free(children);
    return found;
  }

  Host host_;
  fakes::AppRig rig_;
  fakes::TestAssets assets_;
  std::unique_ptr<Application> app_;
};

TEST_F(TrayTest, RegistersWithItsPropertiesAndAMenuThatFollowsTheState) {
  FakeTrayWatcher watcher(test_bus->address());
  ASSERT_TRUE(watcher.ok());
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_until([&] { return watcher.items() == 1; }));
  auto item = *watcher.last_item();
  EXPECT_EQ(item.name, our_item().name);
  EXPECT_EQ(item.path, our_item().path);

  auto props = host_.properties(item);
  ASSERT_FALSE(props.empty());
  for (auto [name, value] : std::map<std::string, std::string>{{"Category", "ApplicationStatus"},
                                                               {"Id", "tessaroune-tray"},
                                                               {"Title", "Tessaroune"},
                                                               {"Status", "Active"}})
    EXPECT_EQ(text_of(props[name]), value) << name;
  ASSERT_TRUE(props["ItemIsMenu"]);
  EXPECT_TRUE(g_variant_get_boolean(props["ItemIsMenu"].get()));
  ASSERT_TRUE(props["ToolTip"]);
  const gchar *tip_icon = nullptr, *tip_title = nullptr, *tip_text = nullptr;
  g_variant_get(props["ToolTip"].get(), "(&sa(iiay)&s&s)", &tip_icon, nullptr, &tip_title, &tip_text);
  EXPECT_STREQ(tip_title, "Tessaroune");
  EXPECT_STREQ(tip_text, "");

  // Run from the build tree no icon theme has the program's icon: the window
  // icon's pixels in their own colours, ARGB in network byte order, and no name.
  EXPECT_EQ(text_of(props["IconName"]), "");
  ASSERT_TRUE(props["IconPixmap"]);
  ASSERT_EQ(g_variant_n_children(props["IconPixmap"].get()), 1u);
  gint32 width = 0, height = 0;
  GVariant* pixels = nullptr;
  g_variant_get_child(props["IconPixmap"].get(), 0, "(ii@ay)", &width, &height, &pixels);
  EXPECT_EQ(width, static_cast<int>(kWindowIconSize));
  EXPECT_EQ(height, static_cast<int>(kWindowIconSize));
  gsize size = 0;
  auto* argb = static_cast<const uint8_t*>(g_variant_get_fixed_array(pixels, &size, 1));
  const auto& rgba = app_->shell()->context().window_icon_rgba;
  ASSERT_EQ(size, rgba.size());
  // A pixel in the middle, where the icon is drawn.
  const size_t at = (kWindowIconSize * kWindowIconSize / 2 + kWindowIconSize / 2) * 4;
  EXPECT_EQ(std::vector<uint8_t>(argb + at, argb + at + 4),
            (std::vector<uint8_t>{rgba[at + 3], rgba[at], rgba[at + 1], rgba[at + 2]}));
  g_variant_unref(pixels);

  // The menu the item names, relabelled as the state and the shortcut change;
  // the keys go beside the start text, not into it.
  auto menu = menu_of(item);
  ASSERT_FALSE(menu.path.empty());
  using Labels = std::vector<std::string>;
  using Toggle = std::pair<std::string, std::string>;
  const Toggle start_with_l{"Start Narrating", "[['Super', 'l']]"};
  EXPECT_TRUE(wait_until([&] { return labels(menu) == Labels{"Start Narrating", "Settings...", "Quit"}; }))
      << labels(menu).size();
  EXPECT_TRUE(wait_until([&] { return toggle(menu) == start_with_l; })) << toggle(menu).second;
  for (const auto& entry : host_.menu(menu))
    if (entry.label != "Start Narrating") {
      EXPECT_EQ(entry.shortcut, "") << entry.label;
    }
  app_->state()->events()->emit("dictation://state-changed",
                                support::to_compact_json(support::Json{{"phase", "listening"}, {"message", "Listening"}}));
  EXPECT_TRUE(wait_until([&] { return toggle(menu) == Toggle{"Stop Narrating", ""}; })) << toggle(menu).second;
  EXPECT_EQ(labels(menu), (Labels{"Stop Narrating", "Settings...", "Quit"}));
  app_->state()->events()->emit("dictation://state-changed",
                                support::to_compact_json(support::Json{{"phase", "ready"}, {"message", "Ready"}}));
  ASSERT_TRUE(wait_until([&] { return toggle(menu) == start_with_l; })) << toggle(menu).second;
  app_->runtime()->wait_idle();
  for (auto [shortcut, keys] : std::vector<std::pair<const char*, const char*>>{
           {"\"Cmd+K\"", "[['Super', 'k']]"},
           {"\"Option+Shift+F5\"", "[['Alt', 'Shift', 'F5']]"},
           {"\"Ctrl+Space\"", "[['Control', 'space']]"}}) {
    app_->state()->events()->emit("settings://shortcut-changed", shortcut);
    EXPECT_TRUE(wait_until([&] { return toggle(menu) == Toggle{"Start Narrating", keys}; }))
        << shortcut << ": " << toggle(menu).second;
    app_->runtime()->wait_idle();
  }

  // A click on "Settings..." as the host sends it brings the hidden main window back.
  ShellWindow* main = app_->shell()->find_window("main");
  ASSERT_NE(main, nullptr);
  main->hide();
  ASSERT_TRUE(wait_until([&] { return !main->visible(); }));
  int settings = item_id(menu, "Settings...");
  ASSERT_GE(settings, 0);
  std::string error;
  EXPECT_TRUE(host_.call(menu, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", settings, "clicked", g_variant_new_int32(0), 0u), &error))
      << error;
  EXPECT_TRUE(wait_until([&] { return main->visible(); }));
}

TEST_F(TrayTest, AClickOnTheIconOpensTheMenuAndTheOtherButtonsDoNothing) {
  ASSERT_TRUE(start());
  const auto item = our_item();
  struct Case {
    const char* method;
    GVariant* (*args)();
    bool opens;
  };
  const Case cases[] = {
      {"Activate", [] { return g_variant_new("(ii)", 100, 200); }, true},
      {"ContextMenu", [] { return g_variant_new("(ii)", 100, 200); }, true},
      {"SecondaryActivate", [] { return g_variant_new("(ii)", 100, 200); }, false},
      {"Scroll", [] { return g_variant_new("(is)", 120, "vertical"); }, false},
  };
  using Labels = std::vector<std::string>;
  for (const auto& c : cases) {
    std::string error;
    EXPECT_TRUE(host_.call(item, "org.kde.StatusNotifierItem", c.method, c.args(), &error)) << c.method << ": " << error;
    if (c.opens) {
      // It stays open until the user picks an item or clicks elsewhere.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      run_loop_once();
      ASSERT_TRUE(wait_until([&] { return shown_menu() != nullptr; })) << c.method;
      EXPECT_EQ(labels_of(shown_menu()), (Labels{"Start Narrating", "Settings...", "Quit"})) << c.method;
      EXPECT_EQ(keys_of(item_of(shown_menu(), "Start Narrating")), "Super+L") << c.method;
      EXPECT_EQ(keys_of(item_of(shown_menu(), "Quit")), "") << c.method;
      gtk_menu_shell_deactivate(GTK_MENU_SHELL(shown_menu()));
      ASSERT_TRUE(wait_until([&] { return shown_menu() == nullptr; }));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      run_loop_once();
      EXPECT_EQ(shown_menu(), nullptr) << c.method;
    }
  }

  // The menu shows the texts of the moment, and its items are the application's.
  app_->state()->events()->emit("dictation://state-changed",
                                support::to_compact_json(support::Json{{"phase", "listening"}, {"message", "Listening"}}));
  ASSERT_TRUE(wait_until([&] { return app_->toggle_items().tray_item->text() == "Stop Narrating"; }));
  ShellWindow* main = app_->shell()->find_window("main");
  ASSERT_NE(main, nullptr);
  main->hide();
  ASSERT_TRUE(wait_until([&] { return !main->visible(); }));
  ASSERT_TRUE(host_.call(item, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0)));
  ASSERT_TRUE(wait_until([&] { return shown_menu() != nullptr; }));
  EXPECT_EQ(labels_of(shown_menu()), (Labels{"Stop Narrating", "Settings...", "Quit"}));
  EXPECT_EQ(keys_of(item_of(shown_menu(), "Stop Narrating")), "");
  // A change while it is up shows in it at once (the dictation ended meanwhile).
  app_->state()->events()->emit("dictation://state-changed",
                                support::to_compact_json(support::Json{{"phase", "ready"}, {"message", "Ready"}}));
  EXPECT_TRUE(wait_until([&] { return labels_of(shown_menu()).front() == "Start Narrating"; }));
  EXPECT_EQ(keys_of(item_of(shown_menu(), "Start Narrating")), "Super+L");
  GtkMenuItem* settings = item_of(shown_menu(), "Settings...");
  ASSERT_NE(settings, nullptr);
  gtk_menu_shell_activate_item(GTK_MENU_SHELL(shown_menu()), GTK_WIDGET(settings), TRUE);
  EXPECT_TRUE(wait_until([&] { return main->visible(); }));
  EXPECT_TRUE(wait_until([&] { return shown_menu() == nullptr; }));
  // Still there for the host.
  EXPECT_EQ(text_of(host_.properties(item)["Id"]), "tessaroune-tray");
}

TEST_F(TrayTest, AFloodOfClicksShowsOneMenu) {
  ASSERT_TRUE(start());
  const auto item = our_item();
  const int before = menu_windows();
  ASSERT_EQ(host_.burst(item, "Activate", 1), 0);
  ASSERT_TRUE(wait_until([&] { return shown_menu() != nullptr; }));
  GtkMenu* first = shown_menu();
  const int one_open = menu_windows();
  EXPECT_GT(one_open, before);

  // Clicks while it is up, Activate and ContextMenu in turn: the same menu
  // stays, and no other window is made.
  ASSERT_EQ(host_.burst(item, "Activate", 200), 0);
  run_loop_once();
  EXPECT_EQ(shown_menu(), first);
  EXPECT_EQ(menu_windows(), one_open);

  // Closed, it leaves nothing behind, and the next click opens one again.
  gtk_menu_shell_deactivate(GTK_MENU_SHELL(first));
  ASSERT_TRUE(wait_until([&] { return shown_menu() == nullptr && menu_windows() == before; })) << menu_windows();
  ASSERT_EQ(host_.burst(item, "ContextMenu", 1), 0);
  ASSERT_TRUE(wait_until([&] { return shown_menu() != nullptr; }));
  EXPECT_EQ(menu_windows(), one_open);
  gtk_menu_shell_deactivate(GTK_MENU_SHELL(shown_menu()));
  ASSERT_TRUE(wait_until([&] { return menu_windows() == before; }));
}

TEST_F(TrayTest, NamesTheIconTheDesktopThemeHas) {
  // The program's icon installed where the desktop looks (the default theme's folders).
  ThemeFolder installed("tessaroune");
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  gchar** saved = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &saved, &count);
  gtk_icon_theme_prepend_search_path(theme, installed.icons().c_str());
  ASSERT_TRUE(start());
  auto props = host_.properties(our_item());
  gtk_icon_theme_set_search_path(theme, const_cast<const gchar**>(saved), count);
  g_strfreev(saved);
  EXPECT_EQ(text_of(props["IconName"]), "tessaroune");
  EXPECT_EQ(text_of(props["IconThemePath"]), "");
  ASSERT_TRUE(props["IconPixmap"]);
  EXPECT_EQ(g_variant_n_children(props["IconPixmap"].get()), 0u);
}

TEST_F(TrayTest, StartsWithoutAWatcherAndRegistersWithOneThatComesLater) {
  ASSERT_TRUE(start());
  EXPECT_EQ(text_of(host_.properties(our_item())["Id"]), "tessaroune-tray");

  // A host that starts after the application, then one that restarts.
  for (int round = 0; round < 2; ++round) {
    FakeTrayWatcher watcher(test_bus->address());
    ASSERT_TRUE(watcher.ok());
    EXPECT_TRUE(wait_until([&] { return watcher.items() == 1; })) << "round " << round;
    auto registered = watcher.last_item();
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->name, our_item().name);
  }
}

TEST(TrayItemTest, AnItemWithoutAnIconShowsNone) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label("Only"));
  auto made = TrayItem::create({.id = "test-tray", .title = "Test", .tooltip = "Test", .icon = {}}, GTK_MENU(menu));
  ASSERT_TRUE(made);
  auto item = std::move(made).value();
  ASSERT_TRUE(item->exported());
  Host host;
  ASSERT_TRUE(host.ok());
  auto props = host.properties(our_item());
  EXPECT_EQ(text_of(props["IconName"]), "");
  EXPECT_EQ(text_of(props["IconThemePath"]), "");
  ASSERT_TRUE(props["IconPixmap"]);
  EXPECT_EQ(g_variant_n_children(props["IconPixmap"].get()), 0u);
}

GtkIconTheme* theme_of(const std::string& folder) {
  GtkIconTheme* theme = gtk_icon_theme_new();
  const gchar* search[] = {folder.c_str()};
  gtk_icon_theme_set_search_path(theme, search, 1);
  return theme;
}

TEST(TrayIconTest, ByNameWhereAThemeHasItElseThePixels) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  ThemeFolder desktop("tessaroune"), prefix("tessaroune", /*index=*/false), other("something-else");
  const std::vector<unsigned char> pixels(kWindowIconSize * kWindowIconSize * 4, 0x80);
  struct Case {
    const char* what;
    std::string installed, beside;
    std::vector<unsigned char> rgba;
    std::string name, theme_path;
    bool pixmap;
  };
  const std::vector<Case> cases = {
      {"in the desktop's theme", desktop.icons(), prefix.icons(), pixels, "tessaroune", "", false},
      {"beside the executable only", other.icons(), prefix.icons(), pixels, "tessaroune", prefix.icons(), false},
      {"in no theme", other.icons(), other.icons(), pixels, "", "", true},
      {"no install folder", other.icons(), "", pixels, "", "", true},
      {"in no theme, and no pixels", other.icons(), "/nonexistent/share/icons", {}, "", "", false},
      {"pixels of the wrong size", other.icons(), "", {1, 2, 3, 4}, "", "", false},
  };
  for (const auto& c : cases) {
    GtkIconTheme* installed = theme_of(c.installed);
    TrayIcon icon = tray_icon("tessaroune", installed, c.beside, c.rgba);
    g_object_unref(installed);
    EXPECT_EQ(icon.name, c.name) << c.what;
    EXPECT_EQ(icon.theme_path, c.theme_path) << c.what;
    EXPECT_EQ(icon.size, c.pixmap ? static_cast<int>(kWindowIconSize) : 0) << c.what;
    EXPECT_EQ(icon.rgba, c.pixmap ? pixels : std::vector<unsigned char>{}) << c.what;
  }
}

TEST(TrayItemTest, PixelsGoOutAsArgbInNetworkOrder) {
  EXPECT_EQ(argb32_network_order({1, 2, 3, 4, 0x10, 0x20, 0x30, 0xff}),
            (std::vector<uint8_t>{4, 1, 2, 3, 0xff, 0x10, 0x20, 0x30}));
  EXPECT_TRUE(argb32_network_order({}).empty());
}

}  // namespace
}  // namespace tessaroune::shell
