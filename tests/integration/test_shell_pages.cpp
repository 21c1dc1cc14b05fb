// The real pages in the real web engine, under Xvfb: the shortcut recorder
// gets Super through XTest as a keyboard gives it and stores "Cmd+…" in
// settings.json, and the Dictation view keeps its toolbar buttons inside the
// window with a long status text at the narrowest and a common width (a
// screenshot of each is left in screenshots/ for a look).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>

#include "fakes/app_rig.h"
#include "platform/global_shortcuts.h"
#include "services/dictation_flow.h"
#include "shell/app.h"
#include "shell/assets.h"
#include "shell/main_thread.h"
#include "support/files.h"
#include "support/json_io.h"
// Xlib last: its None and Status macros clash with names of gtest and of ours.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tessaroune::shell {
namespace {

using support::Json;

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// Runs a script in the page and gives its value as text; nullopt when it threw
// or the page is not there yet.
std::optional<std::string> run_script(WebKitWebView* view, const std::string& script) {
  struct Outcome {
    bool done = false;
    std::optional<std::string> value;
  } outcome;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) {
          char* text = jsc_value_to_string(value);
          out->value = text;
          g_free(text);
          g_object_unref(value);
        }
        if (error != nullptr) g_error_free(error);
        out->done = true;
      },
      &outcome);
  wait_until([&] { return outcome.done; }, std::chrono::seconds(30));
  return outcome.value;
}

// Keys from a connection of the test's own, as a keyboard gives them.
class Keyboard {
 public:
  Keyboard() : display_(XOpenDisplay(nullptr)) {}
  ~Keyboard() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ready() const { return display_ != nullptr; }
  void key(KeySym keysym, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), down ? True : False, CurrentTime);
    XFlush(display_);
  }
  // The modifiers held, in order, while the key goes down and up.
  void chord(std::initializer_list<KeySym> modifiers, KeySym keysym) {
    for (KeySym m : modifiers) key(m, true);
    pause();
    key(keysym, true);
    key(keysym, false);
    pause();
    for (KeySym m : modifiers) key(m, false);
  }
  // Super held while the letter goes down and up.
  void super_with(KeySym letter) {
    key(XK_Super_L, true);
    pause();
    key(letter, true);
    key(letter, false);
    pause();
    key(XK_Super_L, false);
  }

 private:
  static void pause() {
    wait_until([] { return false; }, std::chrono::seconds(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  Display* display_;
};

class ShellPagesTest : public ::testing::Test {
 protected:
  // The global shortcut service the state gets: the fake by default.
  virtual std::shared_ptr<platform::GlobalShortcuts> shortcut_service() { return rig_.shortcuts; }

  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    mark_main_thread();
    auto settings = support::parse_json_strict(
        support::read_file(std::filesystem::path(TESSAROUNE_TEST_FIXTURES_DIR) / "settings_default.json").value());
    ASSERT_TRUE(settings);
    (*settings)["shortcut"] = "Ctrl+Alt+D";
    (*settings)["onboardingCompleted"] = true;
    std::filesystem::create_directories(rig_.data);
    rig_.write(rig_.settings_path(), support::to_pretty_json(*settings));

    AppOptions options;
    options.state_options = [this] {
      auto state = rig_.options();
      state.shortcuts = shortcut_service();
      return state;
    };
    app_ = std::make_unique<Application>(std::move(options));
    auto context = generated_context_builder(embedded_assets());
    ASSERT_TRUE(context);
    ASSERT_TRUE(app_->start(std::move(context).value()));
    main_ = app_->shell()->find_window("main");
    ASSERT_NE(main_, nullptr);
    ASSERT_TRUE(wait_until([&] { return script("document.querySelector('.mac-sidebar') !== null") == "true"; }))
        << "the main page did not show its layout";
  }

  std::optional<std::string> script(const std::string& text) { return run_script(main_->web_view(), text); }

  void open_view(const std::string& label) {
    ASSERT_EQ(script("(() => { const b = [...document.querySelectorAll('.mac-sidebar-item')].find((e) => e.textContent === '" +
                     label + "'); if (!b) return false; b.click(); return true; })()"),
              "true");
  }

  // Gives the main window the X keyboard focus and its web view the GTK focus.
  void focus_window() {
    GtkWidget* widget = GTK_WIDGET(main_->gtk_window());
    gtk_window_present(main_->gtk_window());
    ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(widget); }));
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    XSetInputFocus(display, gdk_x11_window_get_xid(gtk_widget_get_window(widget)), RevertToParent, CurrentTime);
    XSync(display, False);
    gtk_widget_grab_focus(GTK_WIDGET(main_->web_view()));
    ASSERT_TRUE(wait_until([&] { return gtk_window_has_toplevel_focus(main_->gtk_window()); }, std::chrono::seconds(10)));
  }

  std::string stored_shortcut() {
    const Json settings = rig_.read_json(rig_.settings_path());
    if (!settings.contains("shortcut") || !settings["shortcut"].is_string()) return "";
    return settings["shortcut"].get<std::string>();
  }

  void resize(int width, int height) {
    gtk_window_resize(main_->gtk_window(), width, height);
    ASSERT_TRUE(wait_until([&] { return script("window.innerWidth") == std::to_string(width); }))
        << "the page is " << script("window.innerWidth").value_or("?") << " px wide";
  }

  // The page as the engine draws it in the window (reading the X window back
  // gives what GTK drew, not the web view's own surface).
  void screenshot(const std::string& name) {
    struct Shot {
      bool done = false;
      cairo_surface_t* surface = nullptr;
    } shot;
    webkit_web_view_get_snapshot(
        main_->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Shot*>(data);
          out->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          out->done = true;
        },
        &shot);
    ASSERT_TRUE(wait_until([&] { return shot.done; }, std::chrono::seconds(30)));
    ASSERT_NE(shot.surface, nullptr);
    std::filesystem::create_directories("screenshots");
    const std::string path = "screenshots/" + name + ".png";
    EXPECT_EQ(cairo_surface_write_to_png(shot.surface, path.c_str()), CAIRO_STATUS_SUCCESS) << path;
    cairo_surface_destroy(shot.surface);
  }

  fakes::AppRig rig_;
  std::unique_ptr<Application> app_;
  ShellWindow* main_ = nullptr;
};

TEST_F(ShellPagesTest, RecordsSuperShortcutsFromTheKeyboard) {
  Keyboard keyboard;
  ASSERT_TRUE(keyboard.ready());
  open_view("Input");
  focus_window();
  const std::string field = "document.querySelector('[aria-label=\"Dictation shortcut\"]')";
  ASSERT_TRUE(wait_until([&] { return script(field + ".value") == "Ctrl+Alt+D"; }));

  struct Case {
    KeySym letter;
    const char* stored;
    const char* shown;
    const char* grabbed;  // the canonical form the core registers
  };
  for (const Case& c : {Case{XK_k, "Cmd+K", "Super+K", "super+KeyK"}, Case{XK_l, "Cmd+L", "Super+L", "super+KeyL"}}) {
    SCOPED_TRACE(c.stored);
    // A click (or the focus arriving) starts recording.
    ASSERT_EQ(script("(() => { const f = " + field + "; f.focus(); f.click(); return true; })()"), "true");
    ASSERT_TRUE(wait_until([&] {
      return script("document.hasFocus() && document.activeElement === " + field + " && " + field + ".value === 'Press keys...'") ==
             "true";
    }));
    keyboard.super_with(c.letter);
    ASSERT_TRUE(wait_until([&] { return stored_shortcut() == c.stored; }))
        << "settings.json holds " << stored_shortcut() << ", the field shows " << script(field + ".value").value_or("?");
    // Recording ends with the core's reply; the field then shows the stored shortcut.
    EXPECT_TRUE(wait_until([&] {
      return script("!" + field + ".classList.contains('mac-shortcut-field--recording') && " + field + ".value") == c.shown;
    })) << script(field + ".value").value_or("?");
    EXPECT_TRUE(rig_.shortcuts->registered().contains(c.grabbed)) << ::testing::PrintToString(rig_.shortcuts->calls());
  }
  // Super alone records nothing: the field shows the held modifier and waits.
  ASSERT_EQ(script(field + ".click() ?? true"), "true");
  ASSERT_TRUE(wait_until([&] { return script(field + ".value") == "Press keys..."; }));
  keyboard.key(XK_Super_L, true);
  EXPECT_TRUE(wait_until([&] { return script(field + ".value") == "Super"; }, std::chrono::seconds(20)));
  keyboard.key(XK_Super_L, false);
  keyboard.key(XK_Escape, true);
  keyboard.key(XK_Escape, false);
  EXPECT_TRUE(wait_until([&] { return script(field + ".value") == "Super+L"; }, std::chrono::seconds(20)));
  EXPECT_EQ(stored_shortcut(), "Cmd+L");
}

// The real X11 grab of the global shortcut, as the application has it.
class ShellPagesGrabTest : public ShellPagesTest {
 protected:
  std::shared_ptr<platform::GlobalShortcuts> shortcut_service() override {
    return platform::make_x11_global_shortcuts();
  }
  bool suspended() {
    auto cell = app_->state()->registered_shortcut_cell();
    std::lock_guard lock(cell->mutex);
    return cell->suspended;
  }
};

TEST_F(ShellPagesGrabTest, TheRecorderGetsTheWindowsAndTheGlobalShortcutsKeys) {
  Keyboard keyboard;
  ASSERT_TRUE(keyboard.ready());
  ASSERT_EQ(app_->state()->registered_shortcut(), "control+alt+KeyD");
  open_view("Input");
  focus_window();
  const std::string field = "document.querySelector('[aria-label=\"Dictation shortcut\"]')";
  struct Case {
    std::initializer_list<KeySym> modifiers;
    KeySym key;
    const char* stored;
  };
  // The registered global shortcut, New Dictation's and Quit's accelerators.
  for (const Case& c : {Case{{XK_Control_L, XK_Alt_L}, XK_d, "Ctrl+Alt+D"}, Case{{XK_Control_L}, XK_n, "Ctrl+N"},
                        Case{{XK_Control_L}, XK_q, "Ctrl+Q"}}) {
    SCOPED_TRACE(c.stored);
    ASSERT_EQ(script("(() => { const f = " + field + "; f.focus(); f.click(); return true; })()"), "true");
    ASSERT_TRUE(wait_until([&] { return script(field + ".value") == "Press keys..."; }));
    ASSERT_TRUE(wait_until([&] { return suspended(); })) << "the global shortcut was not let go";
    keyboard.chord(c.modifiers, c.key);
    ASSERT_TRUE(wait_until([&] { return stored_shortcut() == c.stored; }))
        << "settings.json holds " << stored_shortcut() << ", the field shows " << script(field + ".value").value_or("?");
    EXPECT_TRUE(wait_until([&] {
      return script("!" + field + ".classList.contains('mac-shortcut-field--recording')") == "true" && !suspended();
    }));
    app_->runtime()->wait_idle();
    EXPECT_FALSE(app_->state()->dictation().is_listening()) << "the keys started a dictation";
  }
  EXPECT_EQ(app_->state()->registered_shortcut(), "control+KeyQ");
  // Recording over, the new shortcut is the global one again: it starts a dictation.
  keyboard.chord({XK_Control_L}, XK_q);
  EXPECT_TRUE(wait_until([&] { return app_->state()->dictation().is_listening(); }, std::chrono::seconds(20)));
  app_->state()->stop_dictation();
}

TEST_F(ShellPagesTest, LongStatusKeepsTheToolbarButtonsInsideTheWindow) {
  const std::string message = services::dictation_flow::runtime_missing_message(
      support::Error("whisper runtime not found. Run `scripts/fetch-speech-runtime` or set TESSAROUNE_WHISPER_CLI"));
  app_->state()->events()->emit("dictation://state-changed",
                                support::to_compact_json(Json{{"phase", "error"}, {"message", message}}));
  ASSERT_TRUE(wait_until([&] {
    return script("document.querySelector('.mac-state-text')?.title ?? ''") == message;
  })) << "the page did not show the status";

  // Positions in the page's own pixels, taken by the engine's layout.
  const std::string measure = R"JS((() => {
    const box = (e) => { if (!e) return null; const b = e.getBoundingClientRect();
      return { left: b.left, right: b.right, width: b.width, height: b.height }; };
    const start = [...document.querySelectorAll('.mac-toolbar .mac-btn')].find((b) => b.textContent === 'Start');
    const card = document.querySelector('.mac-hero');
    const monitor = [...document.querySelectorAll('.mac-group-title')].find((h) => h.textContent === 'Audio Monitor');
    const state = document.querySelector('.mac-state-text');
    return JSON.stringify({
      width: window.innerWidth, start: box(start), title: box(document.querySelector('.mac-toolbar-title')),
      card: box(card), badge: box(card && card.querySelector('.mac-badge')),
      monitor: box(monitor), monitorLine: monitor ? parseFloat(getComputedStyle(monitor).lineHeight) : 0,
      stateCut: state ? state.scrollWidth > state.clientWidth : false,
      model: box(document.querySelector('.mac-toolbar .mac-summary-model')),
    });
  })())JS";

  for (int width : {760, 960}) {
    SCOPED_TRACE(width);
    resize(width, 700);
    screenshot("dictation-runtime-missing-" + std::to_string(width));
    auto text = script(measure);
    ASSERT_TRUE(text);
    auto m = support::parse_json_strict(*text);
    ASSERT_TRUE(m) << *text;
    const Json& g = *m;
    ASSERT_TRUE(g["start"].is_object()) << *text;
    EXPECT_GE(g["start"]["left"].get<double>(), 0) << *text;
    EXPECT_LE(g["start"]["right"].get<double>(), width) << *text;
    // The title keeps its text and starts at the content's edge, not after room for window buttons.
    EXPECT_GT(g["title"]["width"].get<double>(), 40) << *text;
    EXPECT_LT(g["title"]["left"].get<double>(), 40) << *text;
    EXPECT_LE(g["badge"]["right"].get<double>(), g["card"]["right"].get<double>()) << *text;
    EXPECT_LT(g["monitor"]["height"].get<double>(), 1.5 * g["monitorLine"].get<double>()) << *text;
    EXPECT_TRUE(g["stateCut"].get<bool>()) << *text;
    EXPECT_GT(g["model"]["width"].get<double>(), 30) << *text;
  }
  // The settings' own fields (drop-downs, the number field) for a look.
  open_view("General");
  ASSERT_TRUE(wait_until([&] { return script("document.querySelector('.mac-number-input') !== null") == "true"; }));
  screenshot("general-960");
}

}  // namespace
}  // namespace tessaroune::shell
