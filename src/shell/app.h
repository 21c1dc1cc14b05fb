#pragma once
// The application around the shell: start-up (the setup hook), the window
// and menu handlers, the listeners that keep the menus and the overlay in step
// with the dictation, and the run of the main loop.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_state/app_state.h"
#include "shell/context.h"
#include "shell/menus.h"
#include "shell/shell.h"
#include "support/error.h"

namespace tessaroune::shell {

inline constexpr std::string_view kFallbackShortcut = "Cmd+L";

// The three windows the application makes (the main one comes from the context).
WindowSpec overlay_window_spec();
WindowSpec about_window_spec();

// What a "dictation://state-changed" payload does to the overlay: shown while
// the JSON text holds "listening", "processing" or "done" (and the overlay is
// enabled), taking clicks only while listening.
struct OverlayDecision {
  bool show = false;
  bool ignore_cursor_events = true;
  bool operator==(const OverlayDecision&) const = default;
};
OverlayDecision overlay_decision(bool overlay_enabled, std::string_view payload);

// The shortcut text of a "settings://shortcut-changed" payload: the JSON text
// with its leading and trailing double quotes removed.
std::string shortcut_from_payload(std::string_view payload);

// The overlay's place: 12 physical pixels in from the bottom-right corner of the work area.
std::pair<int, int> overlay_position(const PixelRect& work_area, int width, int height);
void position_overlay_bottom_right(ShellWindow& window);

struct AppOptions {
  // The state's options without the event sink and runtime, which the shell fills in.
  std::function<app_state::AppStateOptions()> state_options;
  // Whether a tray can show the icon now (closing the main window hides it
  // only then, else minimises it). The bus and X11 by default.
  std::function<bool()> tray_reachable;
  // How long a hidden window's events wait for it at most (Shell::Options).
  std::chrono::milliseconds hidden_window_hold = Shell::kHiddenWindowHold;
};

// The dictation status when neither the saved shortcut nor the fallback could
// be registered: it names the keys and says where to choose another.
std::string shortcut_unavailable_message(const std::string& saved, const std::string& fallback);

class Application {
 public:
  explicit Application(AppOptions options);
  ~Application();

  // Builds the context on a thread of its own, the shell and the main window,
  // runs the setup hook and then the main loop. Returns the exit status on a
  // failure to start; a running application ends through exit_process.
  int run();

  // Steps of the run, for tests that drive the shell themselves.
  support::Status start(AppContext context);
  support::Status setup_hook();
  bool window_event_hook(ShellWindow& window, WindowEvent event);
  void menu_event_handler(const std::string& id);
  support::Status show_about_window();
  // Shows, unminimises and focuses the main window (a second launch asks for it).
  void show_main_window();

  Shell* shell() { return shell_.get(); }
  const std::optional<app_state::AppState>& state() const { return state_; }
  const ToggleMenuItems& toggle_items() const { return toggle_items_; }
  std::shared_ptr<support::Runtime> runtime() const { return runtime_; }

 private:
  void handle_command(const std::string& name, const support::Json& args, CommandResponder respond);
  void overlay_visibility_task(const std::string& payload);
  void register_start_shortcut(const std::string& saved);

  AppOptions options_;
  std::shared_ptr<support::Runtime> runtime_;
  std::shared_ptr<ShellEventSink> events_;
  std::unique_ptr<Shell> shell_;
  std::optional<app_state::AppState> state_;
  ToggleMenuItems toggle_items_;
  Tray tray_;
};

}  // namespace tessaroune::shell
