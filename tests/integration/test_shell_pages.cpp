// The real pages in the real web engine, under Xvfb: the shortcut recorder
// gets Super through XTest as a keyboard gives it and stores "Cmd+…" in
// settings.json, and the Dictation view keeps its toolbar buttons inside the
// window with a long status text at the narrowest and a common width (a
// screenshot of each is left in screenshots/ for a look), and the overlay's
// window shows exactly what its page draws in every state, with and without
// a compositor.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>

#include "integration/page_driver.h"
#include "platform/process.h"
#include "platform/global_shortcuts.h"
#include "services/dictation_flow.h"
// Xlib last: its None and Status macros clash with names of gtest and of ours.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tessaroune::shell {
namespace {

using support::Json;

using pages::run_script;
using pages::selection_text;
using pages::run_loop_once;
using pages::wait_until;

// Premultiplied ARGB pixels, one 32-bit word each, row after row.
struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> argb;
  std::uint32_t at(int x, int y) const { return argb[static_cast<std::size_t>(y) * width + x]; }
};

// What the X server holds for a window of the 32-bit visual: the pixels as
// they were left by every draw of it so far.
Pixels x_window_pixels(GtkWidget* widget) {
  Pixels out;
  GdkWindow* window = gtk_widget_get_window(widget);
  if (window == nullptr) return out;
  Display* display = GDK_WINDOW_XDISPLAY(window);
  gdk_display_flush(gdk_window_get_display(window));
  XSync(display, False);
  out.width = gdk_window_get_width(window);
  out.height = gdk_window_get_height(window);
  XImage* image = XGetImage(display, GDK_WINDOW_XID(window), 0, 0, static_cast<unsigned>(out.width),
                            static_cast<unsigned>(out.height), AllPlanes, ZPixmap);
  if (image == nullptr) return Pixels{};
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) out.argb.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y)));
  XDestroyImage(image);
  return out;
}

Pixels surface_pixels(cairo_surface_t* surface) {
  Pixels out;
  cairo_surface_flush(surface);
  out.width = cairo_image_surface_get_width(surface);
  out.height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x)
      out.argb.push_back(*reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride + x * 4));
  return out;
}

// A fresh draw of the page by the engine, on a transparent background.
std::optional<Pixels> page_snapshot(WebKitWebView* view) {
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } shot;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Shot*>(data);
        out->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        out->done = true;
      },
      &shot);
  wait_until([&] { return shot.done; }, std::chrono::seconds(30));
  if (shot.surface == nullptr) return std::nullopt;
  Pixels pixels = surface_pixels(shot.surface);
  cairo_surface_destroy(shot.surface);
  return pixels;
}

int channel(std::uint32_t pixel, int shift) { return static_cast<int>((pixel >> shift) & 0xff); }

// Pixels of the window that differ from a fresh draw by more than a rounding:
// where the fresh draw is transparent (outside the card) the window must be
// too, and where it is opaque (the card) the colour must be the same. A window
// that kept anything of an earlier draw differs. The card's anti-aliased rim,
// partly covered, is left out.
int differing_pixels(const Pixels& window, const Pixels& fresh) {
  if (window.width != fresh.width || window.height != fresh.height) return -1;
  int count = 0;
  for (std::size_t i = 0; i < fresh.argb.size(); ++i) {
    const int cover = channel(fresh.argb[i], 24);
    if (cover == 0) {
      count += channel(window.argb[i], 24) != 0 ? 1 : 0;
    } else if (cover == 255) {
      for (int shift : {0, 8, 16, 24})
        if (std::abs(channel(window.argb[i], shift) - channel(fresh.argb[i], shift)) > 6) {
          ++count;
          break;
        }
    }
  }
  return count;
}

void write_png(const Pixels& pixels, const std::string& path) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixels.width, pixels.height);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < pixels.height; ++y)
    for (int x = 0; x < pixels.width; ++x)
      *reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride + x * 4) = pixels.at(x, y);
  cairo_surface_mark_dirty(surface);
  cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
}

// A compositing manager on the test's display for as long as it lives.
class Compositor {
 public:
  Compositor() {
    gchar* argv[] = {const_cast<gchar*>("xcompmgr"), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
                       &pid_, &error)) {
      g_error_free(error);
      pid_ = 0;
    }
  }
  ~Compositor() {
    if (pid_ == 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ != 0; }

 private:
  GPid pid_ = 0;
};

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
  // The gap a hand leaves between two keys; the window takes in what came meanwhile.
  static void pause() {
    run_loop_once();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  Display* display_;
};

class ShellPagesTest : public pages::MainPageTest {
 protected:
  void adjust_settings(Json& settings) override {
    settings["shortcut"] = "Ctrl+Alt+D";
    settings["onboardingCompleted"] = true;
  }
  // The overlay hides itself after some states; its page takes the next one
  // when the hold is up.
  std::chrono::milliseconds hidden_window_hold() const override { return std::chrono::milliseconds(100); }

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
    // The core takes the shortcut again in its own time, after the reply.
    EXPECT_TRUE(wait_until([&] { return rig_.shortcuts->registered().contains(c.grabbed); }))
        << ::testing::PrintToString(rig_.shortcuts->calls());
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

// Each state of a dictation in the overlay, as its window holds it, against a
// fresh draw of the page in that state: the window keeps nothing of an earlier
// state (no "Ready" under the wave, no wave behind "Transcribing", no
// "Transcribing" under "Done") and nothing outside the rounded card. The states
// follow each other as in a dictation, the window shown throughout where the
// overlay stays shown. Both pictures of each state are left in screenshots/.
TEST_F(ShellPagesTest, TheOverlayWindowShowsOnlyWhatItsPageDraws) {
  ShellWindow* overlay = app_->shell()->find_window("overlay");
  ASSERT_NE(overlay, nullptr);
  GtkWidget* widget = GTK_WIDGET(overlay->gtk_window());
  auto overlay_script = [&](const std::string& text) { return run_script(overlay->web_view(), text); };
  ASSERT_TRUE(wait_until([&] { return overlay_script("document.querySelector('.overlay-card') !== null") == "true"; }));
  std::filesystem::create_directories("screenshots");

  struct State {
    std::string phase, message, label;  // the label the card shows ("" for the wave)
  };
  const std::vector<State> states = {
      {"ready", "Ready", "Ready"},
      {"listening", "Listening", ""},
      {"processing", "Transcribing", "Transcribing"},
      {"processing", "Still transcribing the last dictation", "Still transcribing the last dictation"},
      {"done", "Done", "Done"},
      {"error", "No microphone found", "Error"},
  };
  auto run_states = [&](const std::string& setting) {
    for (const auto& state : states) {
      SCOPED_TRACE(setting + ": " + state.phase);
      emit("dictation://state-changed", Json{{"phase", state.phase}, {"message", state.message}});
      const std::string shown = state.label.empty()
                                    ? "document.querySelector('.overlay-wave-wrap') !== null"
                                    : "document.querySelector('.overlay-label')?.textContent === '" + state.label + "'";
      ASSERT_TRUE(wait_until([&] { return overlay_script(shown) == "true"; })) << "the page did not take the state";
      if (state.phase == "listening") {
        // A live wave for a while, then still, so that both pictures can agree.
        for (int i = 0; i < 40; ++i) {
          Json levels = Json::array();
          for (int k = 0; k < 20; ++k) levels.push_back(((i * 7 + k * 3) % 10) / 25.0);
          emit("dictation://waveform", levels);
          run_loop_once();
          std::this_thread::sleep_for(std::chrono::milliseconds(25));  // the pace of the microphone's batches
        }
      }
      // The overlay's own listener hides it for some states; the look of each is what counts here.
      app_->runtime()->wait_idle();
      run_loop_once();
      overlay->show();
      ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(widget); }));

      Pixels window, page;
      int differing = -1;
      bool same = wait_until(
          [&] {
            auto fresh = page_snapshot(overlay->web_view());
            if (!fresh) return false;
            page = *fresh;
            window = x_window_pixels(widget);
            differing = differing_pixels(window, page);
            return differing == 0;
          },
          std::chrono::seconds(20));
      const std::string name = "screenshots/overlay-" + setting + "-" + state.phase;
      write_png(window, name + "-window.png");
      write_png(page, name + "-page.png");
      EXPECT_TRUE(same) << differing << " of " << window.width << " x " << window.height
                        << " pixels differ from a fresh draw (" << name << "-*.png)";
      ASSERT_EQ(window.width, 188);
      ASSERT_EQ(window.height, 54);
      // Outside the rounded card nothing at all.
      for (auto [x, y] : {std::pair{0, 0}, std::pair{187, 0}, std::pair{0, 53}, std::pair{187, 53}})
        EXPECT_EQ(window.at(x, y) >> 24, 0u) << "corner " << x << "," << y;
    }
  };
  run_states("plain");
  Compositor compositor;
  ASSERT_TRUE(compositor.started()) << "xcompmgr did not start";
  ASSERT_TRUE(wait_until([] { return gdk_screen_is_composited(gdk_screen_get_default()) == TRUE; },
                         std::chrono::seconds(20)));
  run_states("composited");
}

// What another client reads of a selection ("clipboard" or "primary"); empty
// when it cannot. The main loop runs meanwhile: the owner may be this process.

bool set_selection(const char* selection, const std::string& text) {
  platform::ProcessSpec spec;
  spec.program = "xclip";
  spec.args = {"-selection", selection, "-in"};
  spec.stdin_data = text;
  spec.capture_output = false;  // its server would hold the pipes
  spec.time_limit = std::chrono::seconds(30);
  auto done = platform::run_process(spec);
  return done.ok() && done->success() && wait_until([&] { return selection_text(selection) == text; });
}

class ShellPagesClipboardTest : public ShellPagesTest {
 protected:
  void adjust_settings(Json& settings) override {
    ShellPagesTest::adjust_settings(settings);
    std::filesystem::create_directories(rig_.data);
    rig_.write_history({Json{{"id", "6f1c2a9e-3b4d-4c5e-8f70-1a2b3c4d5e6f"},
                             {"text", "Second dictation"},
                             {"createdAt", "2025-03-02T10:00:00.250+00:00"},
                             {"modelId", "base.en"},
                             {"durationMs", 4200}},
                        Json{{"id", "0d9e8f7a-6b5c-4d3e-9f21-a0b1c2d3e4f5"},
                             {"text", "First dictation"},
                             {"createdAt", "2025-03-01T09:15:02+00:00"},
                             {"modelId", "small.en"},
                             {"durationMs", 0}}});
  }

  // A click of the pointer, as a mouse gives it, in the middle of the page's
  // first element matching `selector`, `dx` pixels to the side (clicks at one
  // place in quick succession would make a double click, which selects).
  void click(const std::string& selector, int dx) {
    auto at = script("(() => { const e = document.querySelector('" + selector +
                     "'); if (!e) return ''; const r = e.getBoundingClientRect();"
                     " return Math.round(r.left + r.width / 2) + ',' + Math.round(r.top + r.height / 2); })()");
    ASSERT_TRUE(at && at->find(',') != std::string::npos) << selector;
    int x = std::stoi(at->substr(0, at->find(','))) + dx, y = std::stoi(at->substr(at->find(',') + 1));
    GtkWidget* view = GTK_WIDGET(main_->web_view());
    int root_x = 0, root_y = 0, in_x = 0, in_y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(main_->gtk_window())), &root_x, &root_y);
    ASSERT_TRUE(gtk_widget_translate_coordinates(view, GTK_WIDGET(main_->gtk_window()), x, y, &in_x, &in_y));
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    XTestFakeMotionEvent(display, -1, root_x + in_x, root_y + in_y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
    const std::string clicks = script("window.__clicks").value_or("0");
    ASSERT_TRUE(wait_until([&] { return script("window.__clicks").value_or("0") != clicks; })) << selector;
  }

  // The Transcripts view with the whole of the transcript's text selected,
  // CLIPBOARD set to "KEEPME" before: `body` is the text selected.
  void select_transcript_body(std::string& body) {
    open_view("Transcripts");
    ASSERT_TRUE(set_selection("clipboard", "KEEPME"));
    ASSERT_EQ(script("(() => { const body = document.querySelector('[data-testid=\"transcript-body\"]');"
                     " const range = document.createRange(); range.selectNodeContents(body);"
                     " getSelection().removeAllRanges(); getSelection().addRange(range); return true; })()"),
              "true");
    body = script("document.querySelector('[data-testid=\"transcript-body\"]').textContent").value_or("?");
  }
};

// Copy and Cut, by every key of theirs, with nothing selected where the user
// clicked: both selections stay the user's, and the page still gets the key.
// With something selected they copy it.
TEST_F(ShellPagesClipboardTest, CopyAndCutKeysWithNothingSelectedLeaveTheSelectionsAlone) {
  Keyboard keyboard;
  ASSERT_TRUE(keyboard.ready());
  focus_window();
  ASSERT_EQ(script("window.__keys = 0; window.__clicks = 0;"
                   " document.addEventListener('keyup', () => ++window.__keys);"
                   " document.addEventListener('mouseup', () => ++window.__clicks); true"),
            "true");
  struct Place {
    const char* what;
    const char* view;
    const char* selector;
  };
  // (Shift+Delete on a transcript row deletes its entry, as the page has it:
  // the row comes last.)
  const Place places[] = {
      {"the sidebar", "Transcripts", ".mac-sidebar-item--selected"},
      {"an empty pane", "Transcripts", ".mac-detail-pane"},
      {"a number field", "General", "input[aria-label=\"Silence Timeout\"]"},
      {"a transcript row", "Transcripts", ".mac-detail-list button"},
  };
  struct Keys {
    const char* what;
    std::initializer_list<KeySym> modifiers;
    KeySym key;
  };
  const Keys keys[] = {{"Ctrl+C", {XK_Control_L}, XK_c},
                       {"Ctrl+X", {XK_Control_L}, XK_x},
                       {"Ctrl+Insert", {XK_Control_L}, XK_Insert},
                       {"Shift+Delete", {XK_Shift_L}, XK_Delete}};
  for (const Place& place : places) {
    open_view(place.view);
    int dx = -18;
    for (const Keys& k : keys) {
      SCOPED_TRACE(std::string(place.what) + ", " + k.what);
      ASSERT_TRUE(set_selection("clipboard", "KEEPME"));
      ASSERT_TRUE(set_selection("primary", "KEEP PRIMARY"));
      click(place.selector, dx);
      dx += 12;
      const std::string seen = script("window.__keys").value_or("?");
      keyboard.chord(k.modifiers, k.key);
      // The page had the key; what the engine did with it has reached this
      // process by the answer to a later script.
      ASSERT_TRUE(wait_until([&] { return std::stoi(script("window.__keys").value_or("0")) > std::stoi(seen); }));
      EXPECT_EQ(selection_text("clipboard"), "KEEPME");
      EXPECT_EQ(selection_text("primary"), "KEEP PRIMARY");
    }
  }

  // Selected text of the page, and of a text field, is copied and cut as before.
  std::string body;
  ASSERT_NO_FATAL_FAILURE(select_transcript_body(body));
  keyboard.chord({XK_Control_L}, XK_c);
  EXPECT_TRUE(wait_until([&] { return selection_text("clipboard") == body; })) << selection_text("clipboard");
  ASSERT_EQ(script("(() => { const f = document.createElement('textarea'); f.value = 'Typed words';"
                   " document.body.appendChild(f); f.focus(); f.select(); return true; })()"),
            "true");
  keyboard.chord({XK_Control_L}, XK_x);
  EXPECT_TRUE(wait_until([] { return selection_text("clipboard") == "Typed words"; })) << selection_text("clipboard");
  EXPECT_TRUE(wait_until([&] { return script("document.activeElement.value") == ""; }));
  // A caret in the emptied field: nothing selected, nothing taken.
  ASSERT_TRUE(set_selection("clipboard", "KEEPME"));
  const std::string seen = script("window.__keys").value_or("?");
  keyboard.chord({XK_Control_L}, XK_x);
  ASSERT_TRUE(wait_until([&] { return std::stoi(script("window.__keys").value_or("0")) > std::stoi(seen); }));
  EXPECT_EQ(selection_text("clipboard"), "KEEPME");
  // The engine's own commands, as its context menu runs them, likewise.
  for (const char* command : {WEBKIT_EDITING_COMMAND_COPY, WEBKIT_EDITING_COMMAND_CUT}) {
    webkit_web_view_execute_editing_command(main_->web_view(), command);
    ASSERT_TRUE(script("true"));
    EXPECT_EQ(selection_text("clipboard"), "KEEPME") << command;
  }
}

// Text the user copied in the main window (the toolkit owns CLIPBOARD then)
// goes, at Quit, to what keeps the clipboard after the app: here, with no
// clipboard manager, the clipboard program (the rig's).
TEST_F(ShellPagesClipboardTest, TextCopiedInTheWindowIsKeptAtQuit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Keyboard keyboard;
  ASSERT_TRUE(keyboard.ready());
  focus_window();
  std::string body;
  ASSERT_NO_FATAL_FAILURE(select_transcript_body(body));
  keyboard.chord({XK_Control_L}, XK_c);
  ASSERT_TRUE(wait_until([&] { return selection_text("clipboard") == body; })) << selection_text("clipboard");
  Shell::route_endings_to_exit();
  rig_.insertion.on_hand_over([insertion = rig_.insertion] {
    std::fprintf(stderr, "kept: [%s]\n", insertion.clipboard().value_or("<none>").c_str());
  });
  EXPECT_EXIT(app_->menu_event_handler("quit"), ::testing::ExitedWithCode(0), "kept: \\[" + body + "\\]");
}

}  // namespace
}  // namespace tessaroune::shell
