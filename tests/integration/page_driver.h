#pragma once
// The real pages in the real web engine, for tests under Xvfb: the application
// started over an AppRig with the embedded pages, scripts run in a window's
// page, and what the engine draws taken as a picture.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/app_rig.h"
#include "fakes/wait.h"
#include "platform/global_shortcuts.h"
#include "platform/process.h"
#include "shell/app.h"
#include "shell/assets.h"
#include "shell/main_thread.h"
#include "support/files.h"
#include "support/json_io.h"

namespace tessaroune::shell::pages {

// The tests of this folder wait with the main loop running.
using fakes::run_loop_once;
using fakes::wait_until;

// Runs a program to its end while the main loop goes on serving the windows.
inline bool run_beside_loop(const std::string& program, std::vector<std::string> args) {
  std::atomic<bool> done = false, ok = false;
  std::thread runner([&] {
    platform::ProcessSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    spec.time_limit = std::chrono::seconds(60);
    auto result = platform::run_process(spec);
    ok = result.ok() && result->success();
    done = true;
  });
  wait_until([&] { return done.load(); }, std::chrono::seconds(70));
  runner.join();
  return ok;
}

// The streams this process records from the sound server now: source-outputs
// of a client (the test microphone's own output on its master has none); -1
// when pactl cannot tell.
inline int recording_streams() {
  platform::ProcessSpec spec;
  spec.program = "pactl";
  spec.args = {"list", "short", "source-outputs"};
  spec.time_limit = std::chrono::seconds(20);
  auto result = platform::run_process(spec);
  if (!result.ok() || !result->success()) return -1;
  std::istringstream lines(result->stdout_text);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string index, source, client;
    if (fields >> index >> source >> client && client != "-") ++count;
  }
  return count;
}


// Runs a script in the page and gives its value as text; nullopt when it threw
// or the page is not there yet.
inline std::optional<std::string> run_script(WebKitWebView* view, const std::string& script) {
  struct Outcome {
    bool done = false;
    std::optional<std::string> value;
  };
  auto outcome = std::make_shared<Outcome>();
  auto* held = new std::shared_ptr<Outcome>(outcome);
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> out(static_cast<std::shared_ptr<Outcome>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) {
          char* text = jsc_value_to_string(value);
          (*out)->value = text;
          g_free(text);
          g_object_unref(value);
        }
        if (error != nullptr) g_error_free(error);
        (*out)->done = true;
      },
      held);
  wait_until([&] { return outcome->done; }, std::chrono::seconds(30));
  return outcome->value;
}

// The page as the engine draws it (the web view's own surface); null when none came.
inline cairo_surface_t* take_snapshot(WebKitWebView* view) {
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  };
  auto shot = std::make_shared<Shot>();
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Shot>> out(static_cast<std::shared_ptr<Shot>*>(data));
        (*out)->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        (*out)->done = true;
      },
      new std::shared_ptr<Shot>(shot));
  wait_until([&] { return shot->done; }, std::chrono::seconds(30));
  return shot->surface;
}

// The mean relative luminance (0 black to 1 white) of a rectangle of a snapshot.
inline double mean_luminance(cairo_surface_t* surface, int x, int y, int width, int height) {
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  double sum = 0;
  int count = 0;
  for (int row = y; row < y + height && row < cairo_image_surface_get_height(surface); ++row) {
    for (int col = x; col < x + width && col < cairo_image_surface_get_width(surface); ++col) {
      const unsigned char* p = data + row * stride + col * 4;  // B, G, R, A in memory
      sum += (0.0722 * p[0] + 0.7152 * p[1] + 0.2126 * p[2]) / 255.0;
      ++count;
    }
  }
  return count == 0 ? 0 : sum / count;
}

// The application over an AppRig with the embedded pages and its main window;
// each test's settings start from the default fixture.
class MainPageTest : public ::testing::Test {
 protected:
  // Changes to the default settings before the application starts.
  virtual void adjust_settings(support::Json& settings) { settings["onboardingCompleted"] = true; }
  // What the page shows once it is laid out.
  virtual std::string ready_selector() const { return ".mac-sidebar"; }
  // The global shortcut service the state gets: the fake by default.
  virtual std::shared_ptr<platform::GlobalShortcuts> shortcut_service() { return rig_.shortcuts; }
  // The audio host the state gets: the fake by default.
  virtual std::shared_ptr<platform::AudioHost> audio_host() { return rig_.audio; }
  // Last changes to the state's options (the speech-to-text program, say).
  virtual void adjust_state(app_state::AppStateOptions&) {}
  // How long a hidden window's events wait for it: the application's own hold by default.
  virtual std::chrono::milliseconds hidden_window_hold() const { return Shell::kHiddenWindowHold; }

  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    mark_main_thread();
    auto settings = support::parse_json_strict(
        support::read_file(std::filesystem::path(TESSAROUNE_TEST_FIXTURES_DIR) / "settings_default.json").value());
    ASSERT_TRUE(settings);
    adjust_settings(*settings);
    std::filesystem::create_directories(rig_.data);
    rig_.write(rig_.settings_path(), support::to_pretty_json(*settings));

    AppOptions options;
    options.state_options = [this] {
      auto state = rig_.options();
      state.shortcuts = shortcut_service();
      state.audio_host = audio_host();
      adjust_state(state);
      return state;
    };
    options.hidden_window_hold = hidden_window_hold();
    app_ = std::make_unique<Application>(std::move(options));
    auto context = generated_context_builder(embedded_assets());
    ASSERT_TRUE(context);
    ASSERT_TRUE(app_->start(std::move(context).value()));
    main_ = app_->shell()->find_window("main");
    ASSERT_NE(main_, nullptr);
    ASSERT_TRUE(wait_until([&] { return script("document.querySelector('" + ready_selector() + "') !== null") == "true"; },
                           std::chrono::seconds(60)))
        << "the main page did not show " << ready_selector();
  }

  std::optional<std::string> script(const std::string& text) { return run_script(main_->web_view(), text); }

  void open_view(const std::string& label) {
    ASSERT_EQ(script("(() => { const b = [...document.querySelectorAll('.mac-sidebar-item')].find((e) => e.textContent === '" +
                     label + "'); if (!b) return false; b.click(); return true; })()"),
              "true");
  }

  // Sizes the window's page area (the inner size, below the menu bar) and waits for the page to take it.
  void resize(int width, int height) {
    main_->resize_page_area(width, height);
    const std::string wanted = std::to_string(width) + "x" + std::to_string(height);
    auto page_size = [&] { return script("window.innerWidth + 'x' + window.innerHeight").value_or("?"); };
    ASSERT_TRUE(wait_until([&] { return page_size() == wanted; })) << "the page is " << page_size() << ", not " << wanted;
  }

  // Waits until the page has drawn what it shows now: two frames have passed
  // and no transition or animation runs any more. Screenshots and measurements
  // of the layout come after it.
  void settle_page() {
    ASSERT_EQ(script("window.tessarouneDrawn = false; requestAnimationFrame(() => requestAnimationFrame(() => "
                     "{ window.tessarouneDrawn = true; })); true"),
              "true");
    ASSERT_TRUE(wait_until([&] {
      return script("window.tessarouneDrawn && document.getAnimations().every((a) => a.playState !== 'running')") ==
             "true";
    })) << "the page did not come to rest";
  }

  // Emits an event as the core does; the pages get it with the next batch.
  void emit(const std::string& name, const support::Json& payload) {
    app_->state()->events()->emit(name, support::to_compact_json(payload));
  }

  // Leaves the page as drawn in screenshots/NAME.png for a look.
  void screenshot(const std::string& name) {
    cairo_surface_t* surface = take_snapshot(main_->web_view());
    ASSERT_NE(surface, nullptr);
    std::filesystem::create_directories("screenshots");
    const std::string path = "screenshots/" + name + ".png";
    EXPECT_EQ(cairo_surface_write_to_png(surface, path.c_str()), CAIRO_STATUS_SUCCESS) << path;
    cairo_surface_destroy(surface);
  }

  fakes::AppRig rig_;
  std::unique_ptr<Application> app_;
  ShellWindow* main_ = nullptr;
};

// The text on an X selection ("clipboard" or "primary"), read by xclip while
// the main loop goes on serving the windows (the app may be its owner).
inline std::string selection_text(const char* selection) {
  std::string text;
  std::atomic<bool> done = false;
  std::thread reader([&] {
    platform::ProcessSpec spec;
    spec.program = "xclip";
    spec.args = {"-selection", selection, "-out"};
    spec.time_limit = std::chrono::seconds(20);
    auto result = platform::run_process(spec);
    if (result.ok() && result->success()) text = result->stdout_text;
    done = true;
  });
  wait_until([&] { return done.load(); });
  reader.join();
  return text;
}

}  // namespace tessaroune::shell::pages
