// The application shell over the application state with fakes of the
// platform, under Xvfb: start-up, the windows, the menu labels, the overlay
// following the dictation state, the shortcut fallback, the commands
// reaching the dispatcher through a real page, and the way out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "fakes/app_rig.h"
#include "fakes/test_assets.h"
#include "fakes/text_target.h"
#include "fakes/wait.h"
#include "integration/page_driver.h"
#include "platform/process.h"
#include "commands/commands.h"
#include "shell/app.h"
#include "shell/menus.h"
#include "shell/startup.h"
#include "shell/main_thread.h"
#include "support/files.h"
#include "support/json_io.h"

#include <X11/Xatom.h>
#include <gdk/gdkx.h>
// Xlib names a type Status; ours is support::Status.
#undef Status

namespace tessaroune::shell {
namespace {

using support::Json;

// The main page sends a few commands and reports their answers as one event.
const std::string kPageScript = fakes::page_script(R"JS(
  if (t.window.label !== 'main') return;
  const r = {};
  r.debug = await attempt(() => t.invoke('is_debug_build'));
  r.settings = await attempt(() => t.invoke('get_settings'));
  r.unknown = await attempt(() => t.invoke('Get_settings'));
  r.badArgs = await attempt(() => t.invoke('set_active_model', {}));
  await t.emit('test://report', r);
)JS");

using fakes::run_loop_once;
using fakes::wait_until;

// The page has answered what was asked of it before, and done what the answers
// set off: a view takes its scripts and editing commands in the order they come.
void wait_for_page(ShellWindow* window) {
  for (int round = 0; round < 2; ++round) ASSERT_EQ(pages::run_script(window->web_view(), "true"), "true");
}

class ShellAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    mark_main_thread();
    assets_.add("/index.html", fakes::kScriptOnlyPage);
    assets_.add("/page.js", kPageScript);
  }

  void write_settings_with_shortcut(const std::string& shortcut) {
    auto settings = support::parse_json_strict(
        support::read_file(std::filesystem::path(TESSAROUNE_TEST_FIXTURES_DIR) / "settings_default.json").value());
    ASSERT_TRUE(settings);
    (*settings)["shortcut"] = shortcut;
    std::filesystem::create_directories(rig_.data);
    rig_.write(rig_.settings_path(), support::to_pretty_json(*settings));
  }

  support::Status start() {
    AppOptions options;
    options.state_options = [this] { return rig_.options(); };
    options.tray_reachable = [this] { return tray_reachable_; };
    app_ = std::make_unique<Application>(std::move(options));
    auto context = generated_context_builder(assets_.table());
    EXPECT_TRUE(context);
    return app_->start(std::move(context).value());
  }

  ShellWindow* window(const char* label) { return app_->shell()->find_window(label); }
  std::string app_label() { return app_->toggle_items().app_item->text(); }
  // The tray's start/stop item as a menu shows it: the text, then (after a
  // tab here) the keys drawn beside it.
  std::string tray_label() {
    const auto& item = app_->toggle_items().tray_item;
    return item->text() + keys_label(tray_menu_shortcut(item->gtk()));
  }
  static std::string keys_label(MenuShortcut keys) {
    if (keys.key == 0) return "";
    gchar* text = gtk_accelerator_get_label(keys.key, keys.modifiers);
    std::string out = std::string("\t") + text;
    g_free(text);
    return out;
  }
  void emit_state(const std::string& phase, const std::string& message) {
    app_->state()->events()->emit("dictation://state-changed",
                                  support::to_compact_json(Json{{"phase", phase}, {"message", message}}));
  }

  // Activates the item of the window's menu bar with that text (mnemonic included).
  static void activate_menu_item(ShellWindow* window, const std::string& text) {
    auto* bar = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window->gtk_window()), "tessaroune-menu-bar"));
    ASSERT_NE(bar, nullptr);
    std::function<GtkMenuItem*(GtkWidget*)> find = [&](GtkWidget* shell) -> GtkMenuItem* {
      GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
      GtkMenuItem* found = nullptr;
      for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
        if (!GTK_IS_MENU_ITEM(child->data)) continue;
        auto* item = GTK_MENU_ITEM(child->data);
        const char* label = gtk_menu_item_get_label(item);
        if (label != nullptr && text == label) found = item;
        else if (GtkWidget* sub = gtk_menu_item_get_submenu(item)) found = find(sub);
      }
      g_list_free(children);
      return found;
    };
    GtkMenuItem* item = find(bar);
    ASSERT_NE(item, nullptr) << text;
    gtk_menu_item_activate(item);
  }

  fakes::AppRig rig_;
  fakes::TestAssets assets_;
  bool tray_reachable_ = true;
  std::unique_ptr<Application> app_;
};

TEST_F(ShellAppTest, StartsWithItsWindowsLabelsAndStateAndServesCommands) {
  ASSERT_TRUE(start());
  std::mutex mutex;
  std::optional<Json> report;
  app_->shell()->events().listen("test://report", [&](const std::string& payload) {
    std::lock_guard lock(mutex);
    report = support::parse_json_strict(payload).value();
  });

  ShellWindow* main = window("main");
  ShellWindow* overlay = window("overlay");
  ASSERT_NE(main, nullptr);
  ASSERT_NE(overlay, nullptr);
  EXPECT_STREQ(gtk_window_get_title(main->gtk_window()), "Tessaroune");
  EXPECT_TRUE(main->visible());
  EXPECT_STREQ(gtk_window_get_title(overlay->gtk_window()), "Tessaroune Overlay");
  EXPECT_FALSE(overlay->visible());
  EXPECT_TRUE(overlay->ignores_cursor_events());
  EXPECT_FALSE(gtk_window_get_accept_focus(overlay->gtk_window()));
  EXPECT_FALSE(gtk_window_get_decorated(overlay->gtk_window()));
  EXPECT_EQ(window("about"), nullptr);
  // The menu bar adds to the window: the page has the whole 960 x 820.
  EXPECT_TRUE(wait_until([&] {
    GtkAllocation page{};
    gtk_widget_get_allocation(GTK_WIDGET(main->web_view()), &page);
    return page.width == 960 && page.height == 820;
  }));
  auto inner = main->inner_size();
  ASSERT_TRUE(inner);
  EXPECT_EQ(*inner, std::make_pair(960, 820));
  // A size the page asks for is the page area's too.
  main->resize_page_area(800, 700);
  EXPECT_TRUE(wait_until([&] {
    GtkAllocation page{};
    gtk_widget_get_allocation(GTK_WIDGET(main->web_view()), &page);
    return page.width == 800 && page.height == 700;
  }));

  EXPECT_EQ(app_label(), "Start Narrating");
  EXPECT_EQ(tray_label(), "Start Narrating\tSuper+L");
  EXPECT_EQ(rig_.shortcuts->registered(), std::set<std::string>{"super+KeyL"});
  EXPECT_TRUE(std::filesystem::exists(rig_.settings_path()));
  EXPECT_EQ(rig_.read(rig_.history_path()), "[]");

  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex);
    return report.has_value();
  }));
  std::lock_guard lock(mutex);
#ifdef TESSAROUNE_DEBUG_BUILD
  EXPECT_EQ((*report)["debug"], (Json{{"ok", true}}));
#else
  EXPECT_EQ((*report)["debug"], (Json{{"ok", false}}));
#endif
  EXPECT_EQ((*report)["settings"]["ok"]["shortcut"], "Cmd+L");
  EXPECT_EQ((*report)["unknown"], (Json{{"error", "Command Get_settings not found"}, {"type", "string"}}));
  EXPECT_EQ((*report)["badArgs"]["error"].get<std::string>().rfind("invalid args `modelId` for command `set_active_model`", 0),
            0u)
      << (*report)["badArgs"];
}

TEST_F(ShellAppTest, OverlayAndMenuLabelsFollowTheDictationState) {
  ASSERT_TRUE(start());
  ShellWindow* overlay = window("overlay");
  ASSERT_NE(overlay, nullptr);
  struct Case {
    std::string phase, message;
    bool shown, click_through;
    std::string app_text, tray_text;
  };
  const std::string start_tray = "Start Narrating\tSuper+L";
  std::vector<Case> cases = {
      {"processing", "Transcribing", true, true, "Start Narrating", start_tray},
      {"listening", "Listening", true, false, "Stop Narrating", "Stop Narrating"},
      {"done", "No speech detected", true, true, "Start Narrating", start_tray},
      {"ready", "Ready", false, true, "Start Narrating", start_tray},
      // The test looks at the whole text, message included.
      {"error", "failed while processing", true, true, "Start Narrating", start_tray},
      {"error", "No microphone found", false, true, "Start Narrating", start_tray},
  };
  for (const auto& c : cases) {
    // Tasks of successive events are not ordered: each event is judged alone here.
    app_->runtime()->wait_idle();
    run_loop_once();
    emit_state(c.phase, c.message);
    EXPECT_TRUE(wait_until([&] {
      return overlay->visible() == c.shown && overlay->ignores_cursor_events() == c.click_through &&
             app_label() == c.app_text && tray_label() == c.tray_text;
    })) << c.phase << " " << c.message << ": shown " << overlay->visible() << ", click-through "
        << overlay->ignores_cursor_events() << ", labels " << app_label() << " / " << tray_label();
    if (c.shown) {
      // 12 pixels in from the bottom-right corner of Xvfb's 1920 x 1080 screen.
      EXPECT_TRUE(wait_until([&] {
        int x = 0, y = 0;
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(overlay->gtk_window())), &x, &y);
        return x == 1920 - 188 - 12 && y == 1080 - 54 - 12;
      }));
      int width = 0, height = 0;
      gtk_window_get_size(overlay->gtk_window(), &width, &height);
      EXPECT_EQ(width, 188);
      EXPECT_EQ(height, 54);
    }
  }

  // With the overlay switched off a listening dictation leaves it hidden and passing clicks.
  types::SettingsPatch patch;
  patch.overlay_enabled = false;
  ASSERT_TRUE(app_->state()->update_settings(patch));
  emit_state("listening", "Listening");
  ASSERT_TRUE(wait_until([&] { return app_label() == "Stop Narrating"; }));
  app_->runtime()->wait_idle();
  run_loop_once();
  EXPECT_FALSE(overlay->visible());
  EXPECT_TRUE(overlay->ignores_cursor_events());

  // A new shortcut relabels the tray item at once, without the settings.
  // (Label updates in flight land in any order: let the state's one finish first.)
  emit_state("ready", "Ready");
  ASSERT_TRUE(wait_until([&] { return app_label() == "Start Narrating"; }));
  app_->runtime()->wait_idle();
  run_loop_once();
  app_->state()->events()->emit("settings://shortcut-changed", "\"Cmd+K\"");
  EXPECT_TRUE(wait_until([&] { return tray_label() == "Start Narrating\tSuper+K"; })) << tray_label();
}

TEST_F(ShellAppTest, ClosingMainHidesItTheOverlayStaysAndAboutOpensOnce) {
  ASSERT_TRUE(start());
  ShellWindow* main = window("main");
  ASSERT_NE(main, nullptr);
  gtk_window_close(main->gtk_window());
  ASSERT_TRUE(wait_until([&] { return !main->visible(); }));
  EXPECT_EQ(window("main"), main);
  app_->menu_event_handler("settings");
  EXPECT_TRUE(wait_until([&] { return main->visible(); }));

  // A close request to the overlay is refused.
  ShellWindow* overlay = window("overlay");
  ASSERT_NE(overlay, nullptr);
  emit_state("processing", "Transcribing");
  ASSERT_TRUE(wait_until([&] { return overlay->visible(); }));
  gtk_window_close(overlay->gtk_window());
  run_loop_once();
  EXPECT_EQ(window("overlay"), overlay);
  EXPECT_TRUE(overlay->visible());

  // Where no tray can show the icon, closing the main window leaves it on
  // the screen (minimised, where a window manager does that).
  tray_reachable_ = false;
  gtk_window_close(main->gtk_window());
  run_loop_once();
  EXPECT_TRUE(main->visible());
  EXPECT_EQ(window("main"), main);
  // "Hide Tessaroune" follows the same rule: shown, else it could not be reached.
  activate_menu_item(main, "_Hide Tessaroune");
  run_loop_once();
  EXPECT_TRUE(main->visible());
  tray_reachable_ = true;
  activate_menu_item(main, "_Hide Tessaroune");
  EXPECT_TRUE(wait_until([&] { return !main->visible(); }));
  EXPECT_TRUE(overlay->visible()) << "the overlay is not the user's to hide";
  activate_menu_item(main, "Show _All");
  EXPECT_TRUE(wait_until([&] { return main->visible(); }));

  app_->menu_event_handler("about");
  ShellWindow* about = window("about");
  ASSERT_NE(about, nullptr);
  EXPECT_STREQ(gtk_window_get_title(about->gtk_window()), "About Tessaroune");
  app_->menu_event_handler("about");
  EXPECT_EQ(window("about"), about);
  EXPECT_EQ(app_->shell()->windows().size(), 3u);

  // Closing the About window destroys it; the next click makes a new one.
  gtk_window_close(about->gtk_window());
  ASSERT_TRUE(wait_until([&] { return window("about") == nullptr; }));
  app_->menu_event_handler("about");
  EXPECT_NE(window("about"), nullptr);
}

// Quit hands the selections the app serves on before the process ends.
TEST_F(ShellAppTest, QuitHandsTheSelectionsOverBeforeTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(start().ok());
  rig_.insertion.on_hand_over([] { std::fputs("selections handed over\n", stderr); });
  EXPECT_EXIT(app_->menu_event_handler("quit"), ::testing::ExitedWithCode(0), "selections handed over");
}

TEST_F(ShellAppTest, AnUnusableSavedShortcutFallsBackToTheDefault) {
  write_settings_with_shortcut("Cmd+Shift+K");
  rig_.shortcuts->refuse("shift+super+KeyK");
  ::testing::internal::CaptureStderr();
  auto started = start();
  auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started) << format_error_chain(started.error());
  EXPECT_NE(err.find("failed to register saved shortcut `Cmd+Shift+K`: shortcut is taken"), std::string::npos) << err;
  EXPECT_EQ(rig_.shortcuts->registered(), std::set<std::string>{"super+KeyL"});
  EXPECT_EQ(rig_.read_json(rig_.settings_path())["shortcut"], "Cmd+L");
  EXPECT_EQ(app_->state()->current_settings().shortcut, "Cmd+L");
  EXPECT_EQ(tray_label(), "Start Narrating\tSuper+L");
}

struct NoShortcutCase {
  std::string saved, canonical, status;
};

class ShellAppNoShortcutTest : public ShellAppTest, public ::testing::WithParamInterface<NoShortcutCase> {};

TEST_P(ShellAppNoShortcutTest, StartsWithoutAGlobalShortcutWhenNeitherCanBeHad) {
  const auto& c = GetParam();
  write_settings_with_shortcut(c.saved);
  rig_.shortcuts->refuse(c.canonical);
  rig_.shortcuts->refuse("super+KeyL");
  ::testing::internal::CaptureStderr();
  auto started = start();
  auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started) << format_error_chain(started.error());
  EXPECT_NE(err.find("failed to register saved shortcut `" + c.saved + "`"), std::string::npos) << err;
  EXPECT_NE(err.find("failed to register fallback shortcut `Cmd+L`"), std::string::npos) << err;
  EXPECT_TRUE(rig_.shortcuts->registered().empty());
  EXPECT_EQ(rig_.read_json(rig_.settings_path())["shortcut"], c.saved) << "the saved text stays";
  auto status = app_->state()->dictation().status();
  EXPECT_EQ(status.phase, types::DictationPhase::Error);
  EXPECT_EQ(status.message, c.status);
  EXPECT_TRUE(window("main")->visible());
  // No shortcut works: the tray names none.
  EXPECT_TRUE(wait_until([&] { return tray_label() == "Start Narrating"; })) << tray_label();

  // Other settings still change without trying the taken keys again.
  types::SettingsPatch overlay_off;
  overlay_off.overlay_enabled = false;
  auto calls = rig_.shortcuts->calls().size();
  EXPECT_TRUE(commands::update_settings(*app_->state(), overlay_off));
  EXPECT_EQ(rig_.shortcuts->calls().size(), calls);
  // The same text sent again once its keys are free is registered: the status
  // is Ready and the tray names the shortcut.
  rig_.shortcuts->allow(c.canonical);
  types::SettingsPatch same;
  same.shortcut = c.saved;
  auto again = commands::update_settings(*app_->state(), same);
  ASSERT_TRUE(again) << format_error_chain(again.error());
  EXPECT_EQ(rig_.shortcuts->registered(), std::set<std::string>{c.canonical});
  EXPECT_EQ(app_->state()->dictation().status().phase, types::DictationPhase::Ready);
  EXPECT_EQ(app_->state()->dictation().status().message, "Ready");
  EXPECT_TRUE(wait_until([&] { return tray_label() == "Start Narrating" + keys_label(menu_shortcut(c.saved)); })) << tray_label();

  // A new shortcut chosen in Input replaces it.
  types::SettingsPatch shortcut;
  shortcut.shortcut = "Cmd+Shift+J";
  auto changed = commands::update_settings(*app_->state(), shortcut);
  ASSERT_TRUE(changed) << format_error_chain(changed.error());
  EXPECT_EQ(rig_.shortcuts->registered(), std::set<std::string>{"shift+super+KeyJ"});
}

TEST_F(ShellAppTest, ANewShortcutLeavesAnotherErrorStatusAlone) {
  write_settings_with_shortcut("Cmd+L");
  rig_.shortcuts->refuse("super+KeyL");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(start());
  (void)::testing::internal::GetCapturedStderr();
  // A dictation failed since: its status is not the shortcut's to clear.
  app_->state()->dictation().set_error(*app_->state()->events(), "No microphone found");
  types::SettingsPatch shortcut;
  shortcut.shortcut = "Ctrl+Alt+D";
  ASSERT_TRUE(commands::update_settings(*app_->state(), shortcut));
  EXPECT_EQ(app_->state()->dictation().status().message, "No microphone found");
}

INSTANTIATE_TEST_SUITE_P(
    SavedAndFallbackTaken, ShellAppNoShortcutTest,
    ::testing::Values(NoShortcutCase{"Cmd+Shift+K", "shift+super+KeyK", "No global shortcut: Super+Shift+K and Super+L are taken by another "
                                                    "program or cannot be used. Choose another shortcut in Input."},
                      NoShortcutCase{"Cmd+L", "super+KeyL", "No global shortcut: Super+L is taken by another program or cannot be "
                                              "used. Choose another shortcut in Input."}));

TEST_F(ShellAppTest, TheStartUpFailureDialogShowsTheWholeMessage) {
  GtkWidget* dialog = startup_failure_dialog("Failed to setup app: error encountered during setup hook: failed to "
                                             "read settings: bad\xff\n\nData folder: /home/u/.local/share/x");
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Tessaroune");
  gchar* primary = nullptr;
  gchar* secondary = nullptr;
  g_object_get(dialog, "text", &primary, "secondary-text", &secondary, nullptr);
  EXPECT_STREQ(primary, "Tessaroune could not start");
  EXPECT_STREQ(secondary, "Failed to setup app: error encountered during setup hook: failed to read settings: "
                          "bad\uFFFD\n\nData folder: /home/u/.local/share/x");
  g_free(primary);
  g_free(secondary);
  gtk_widget_destroy(dialog);
}

// The engine's menu as it comes for a text field and for the page itself.
TEST_F(ShellAppTest, TheEnginesContextMenuKeepsOnlyTheEditItems) {
  struct Case {
    const char* what;
    std::vector<WebKitContextMenuAction> offered;
    std::vector<WebKitContextMenuAction> kept;
  };
  const std::vector<Case> cases{
      {"text field",
       {WEBKIT_CONTEXT_MENU_ACTION_UNICODE, WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_DELETE, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
        WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS},
       {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}},
      {"selected text", {WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
       {WEBKIT_CONTEXT_MENU_ACTION_COPY}},
      {"page",
       {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, WEBKIT_CONTEXT_MENU_ACTION_RELOAD},
       {}},
  };
  for (const auto& c : cases) {
    WebKitContextMenu* menu = webkit_context_menu_new();
    for (auto action : c.offered)
      webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(action));
    EXPECT_EQ(keep_edit_items(menu), !c.kept.empty()) << c.what;
    std::vector<WebKitContextMenuAction> kept;
    for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next)
      kept.push_back(webkit_context_menu_item_get_stock_action(static_cast<WebKitContextMenuItem*>(item->data)));
    EXPECT_EQ(kept, c.kept) << c.what;
    g_object_unref(menu);
  }
}

// What another client reads of the clipboard's text; empty when it cannot.
// The main loop keeps running meanwhile: the owner may be this process.
std::string clipboard_text() { return pages::selection_text("clipboard"); }

TEST_F(ShellAppTest, CopyAndCutWithNothingSelectedLeaveTheClipboardAlone) {
  platform::ProcessSpec copy;
  copy.program = "xclip";
  copy.args = {"-selection", "clipboard", "-in"};
  copy.stdin_data = "what the user copied";
  copy.capture_output = false;  // its server would hold the pipes
  copy.time_limit = std::chrono::seconds(30);
  auto copied = platform::run_process(copy);
  ASSERT_TRUE(copied.ok() && copied->success());
  ASSERT_TRUE(wait_until([] { return clipboard_text() == "what the user copied"; }));

  ASSERT_TRUE(start());
  ShellWindow* main = window("main");
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(wait_until([&] { return !webkit_web_view_is_loading(main->web_view()); }));
  for (const char* item : {"_Copy", "Cu_t"}) {
    SCOPED_TRACE(item);
    activate_menu_item(main, item);
    // The engine has answered whether there is a selection, and would have copied it.
    wait_for_page(main);
    EXPECT_EQ(clipboard_text(), "what the user copied");
  }

  // With something selected, Copy still copies it.
  webkit_web_view_evaluate_javascript(main->web_view(), "document.body.textContent = 'Words on the page'; true", -1,
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(wait_until([&] { return pages::run_script(main->web_view(), "document.body.textContent") == "Words on the page"; }));
  activate_menu_item(main, "Select _All");
  activate_menu_item(main, "_Copy");
  EXPECT_TRUE(wait_until([] { return clipboard_text() == "Words on the page"; })) << clipboard_text();
}

TEST_F(ShellAppTest, AFailingStateStopsStartUpBeforeTheTray) {
  std::filesystem::create_directories(rig_.data);
  rig_.write(rig_.settings_path(), std::string("\xff\xfe not text", 11));
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_EQ(format_error_chain(started.error()).rfind("Failed to setup app: error encountered during setup hook: ", 0),
            0u);
  EXPECT_FALSE(app_->state().has_value());
  EXPECT_EQ(app_->toggle_items().tray_item, nullptr);
}

// The ICCCM state a window manager gives a client window: 1 normal,
// 3 iconic, 0 withdrawn (no state at all).
long wm_state(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk == nullptr) return 0;
  Display* x = GDK_WINDOW_XDISPLAY(gdk);
  Atom property = XInternAtom(x, "WM_STATE", False), type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  long state = 0;
  if (XGetWindowProperty(x, GDK_WINDOW_XID(gdk), property, 0, 2, False, property, &type, &format, &items, &after,
                         &data) == Success &&
      format == 32 && items >= 1)
    state = reinterpret_cast<long*>(data)[0];
  if (data != nullptr) XFree(data);
  return state;
}

bool window_manager_running() {
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False), type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  bool running = XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, False, XA_WINDOW, &type, &format, &items,
                                    &after, &data) == Success &&
                 items == 1;
  if (data != nullptr) XFree(data);
  return running;
}

// As users have it: a window manager. Where no tray can show the icon,
// closing the main window and "Hide Tessaroune" leave it iconified (reachable
// from the taskbar), never withdrawn; with a tray Hide withdraws it.
// (Run in a process of its own, see tests/CMakeLists.txt.)
TEST_F(ShellAppTest, UnderAWindowManagerCloseAndHideIconifyWithoutATray) {
  fakes::ChildProcess window_manager;
  ASSERT_TRUE(window_manager.start({"openbox", "--sm-disable"}));
  ASSERT_TRUE(wait_until(window_manager_running)) << "openbox did not start";
  tray_reachable_ = false;
  ASSERT_TRUE(start());
  ShellWindow* main = window("main");
  ASSERT_NE(main, nullptr);
  GtkWindow* gtk = main->gtk_window();
  constexpr long kNormal = 1, kIconic = 3, kWithdrawn = 0;
  ASSERT_TRUE(wait_until([&] { return wm_state(gtk) == kNormal; })) << wm_state(gtk);

  struct Step {
    const char* what;
    bool tray;
    std::function<void()> act;
    long state;
  };
  const Step steps[] = {
      {"close without a tray", false, [&] { gtk_window_close(gtk); }, kIconic},
      {"Settings... shows it again", false, [&] { app_->menu_event_handler("settings"); }, kNormal},
      {"Hide without a tray", false, [&] { activate_menu_item(main, "_Hide Tessaroune"); }, kIconic},
      {"Show All", false, [&] { activate_menu_item(main, "Show _All"); }, kNormal},
      {"Hide with a tray", true, [&] { activate_menu_item(main, "_Hide Tessaroune"); }, kWithdrawn},
      {"Show All again", true, [&] { activate_menu_item(main, "Show _All"); }, kNormal},
  };
  for (const auto& step : steps) {
    tray_reachable_ = step.tray;
    step.act();
    EXPECT_TRUE(wait_until([&] { return wm_state(gtk) == step.state; }, std::chrono::seconds(10)))
        << step.what << ": state " << wm_state(gtk) << ", wanted " << step.state;
  }
}

// Quit and the ending signals leave through the same steps, in their order;
// a signal then ends the process by itself, as it would have without a
// handler.
TEST_F(ShellAppTest, QuitAndEndingSignalsRunTheExitStepsInOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(start().ok());
  Shell::route_endings_to_exit();
  rig_.insertion.on_hand_over([] { std::fputs("step: hand-over\n", stderr); });
  Shell::set_exit_step(ExitStep::FinishPutBack, [] { std::fputs("step: put-back\n", stderr); });
  Shell::set_exit_step(ExitStep::RestoreKeyboard, [] { std::fputs("step: keyboard\n", stderr); });
  const char* steps = "step: put-back\nstep: keyboard\nstep: hand-over\n";
  EXPECT_EXIT(app_->menu_event_handler("quit"), ::testing::ExitedWithCode(0), steps);
  for (auto [signal, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}, std::pair{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    EXPECT_EXIT(
        {
          kill(getpid(), signal);
          wait_until([] { return false; });
        },
        ::testing::KilledBySignal(signal), std::string("ending on ") + name + "\n" + steps);
  }
}

// A step that never returns holds the way out up for the bound at most. A
// second signal meanwhile lets the way out finish (Ctrl+C twice must not cost
// the user's clipboard); a third ends the process at once.
TEST_F(ShellAppTest, AHungExitStepEndsWithinTheBoundASecondSignalFinishesAThirdEndsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(start().ok());
  Shell::route_endings_to_exit();
  Shell::set_exit_step(ExitStep::RestoreKeyboard, [] {
    for (;;) pause();
  });
  EXPECT_EXIT(app_->menu_event_handler("quit"), ::testing::ExitedWithCode(0),
              "the way out did not finish within 5 s; ending now");
  EXPECT_EXIT(
      {
        kill(getpid(), SIGTERM);
        wait_until([] { return false; });
      },
      ::testing::KilledBySignal(SIGTERM), "the way out did not finish within 5 s");

  // Signals that come during a step of the way out that SIGINT began (raise
  // runs the handler before it returns).
  rig_.insertion.on_hand_over([] { std::fputs("step: hand-over\n", stderr); });
  struct Case {
    int more;  // signals after the first
    int ended_by;
    bool handed_over;
  };
  for (const Case& c : {Case{1, SIGINT, true}, Case{2, SIGTERM, false}}) {
    SCOPED_TRACE(c.more);
    Shell::set_exit_step(ExitStep::RestoreKeyboard, [more = c.more] {
      std::fputs("step: keyboard\n", stderr);
      for (int i = 0; i < more; ++i) raise(SIGTERM);
    });
    using ::testing::HasSubstr;
    using ::testing::Not;
    EXPECT_EXIT(
        {
          kill(getpid(), SIGINT);
          wait_until([] { return false; });
        },
        ::testing::KilledBySignal(c.ended_by),
        c.handed_over ? ::testing::Matcher<const std::string&>(::testing::AllOf(HasSubstr("step: keyboard"), HasSubstr("step: hand-over"),
                                         Not(HasSubstr("did not finish"))))
                      : ::testing::Matcher<const std::string&>(::testing::AllOf(
                            HasSubstr("step: keyboard"), Not(HasSubstr("step: hand-over")),
                            Not(HasSubstr("did not finish")))));
  }

  // A main loop that never gets to the way out (stuck in a wait of its own):
  // the signal ends the process all the same, after the bound (a second one
  // waits for it too) or at a third one.
  for (int signals : {1, 2, 3}) {
    SCOPED_TRACE(signals);
    EXPECT_EXIT(
        {
          for (int i = 0; i < signals; ++i) kill(getpid(), SIGHUP);
          for (;;) pause();
        },
        ::testing::KilledBySignal(SIGHUP), "");
  }
}

}  // namespace
}  // namespace tessaroune::shell
