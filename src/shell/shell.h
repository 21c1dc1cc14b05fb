#pragma once
// The desktop shell: GTK windows holding WebKit views of the embedded pages,
// the page bridge (commands, events, window, menu and application calls), and
// the hooks the application installs. Everything here runs on the GTK main
// thread; other threads reach it through run_on_main.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.h"
#include "shell/event_sink.h"
#include "support/error.h"
#include "support/json_io.h"

namespace tessaroune::shell {

// Takes the one answer to a page's command; may be called from any thread.
using CommandResponder = std::function<void(support::Result<support::Json>)>;
// Handles a page's command ("Command {name} not found" for a name it does not know).
using CommandHandler = std::function<void(const std::string& window_label, const std::string& name,
                                          const support::Json& args, CommandResponder respond)>;

// A rectangle in physical pixels, in the coordinates of window positions.
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PixelRect&) const = default;
};

class Shell;

// The engine's own context menu keeps only Cut, Copy, Paste and Select All
// (text fields, selected text); its Back, Forward and Reload would throw the
// page's state away. Returns whether anything is left to show.
bool keep_edit_items(WebKitContextMenu* menu);

class ShellWindow {
 public:
  ShellWindow(Shell& shell, WindowSpec spec);
  ~ShellWindow();
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;

  const std::string& label() const { return spec_.label; }
  const WindowSpec& spec() const { return spec_; }
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  GtkBox* box() const { return box_; }

  void show();
  void hide();
  void focus();
  void minimize();
  void unminimize();
  bool visible() const;
  // Whether the page can be seen: shown and not iconified. An iconified
  // window's page is treated as a hidden one's (its events are held).
  bool page_shown() const { return visible() && !iconified_; }
  void set_always_on_top(bool on);
  void set_focusable(bool on);
  // Lets pointer events through to whatever lies below (an empty input shape).
  void set_ignore_cursor_events(bool ignore);
  bool ignores_cursor_events() const { return ignore_cursor_events_; }
  int scale_factor() const;
  void set_position(int x_physical, int y_physical);
  std::optional<std::pair<int, int>> outer_size() const;  // physical pixels
  std::optional<std::pair<int, int>> inner_size() const;  // physical pixels
  std::optional<PixelRect> current_monitor_work_area() const;
  std::optional<PixelRect> primary_monitor_work_area() const;

  // Event names the page listens to, by the page's listener id.
  std::map<std::uint64_t, std::string>& page_listeners() { return page_listeners_; }

  // The page area's size in logical pixels: the window's inner size less the
  // menu bar above the page.
  void resize_page_area(int width, int height);
  void set_page_area_min_size(int width, int height);

  // While on, every key pressed in the window goes to its page: the window's
  // accelerators do not fire, and the shell's key-capture hook is told (the
  // application lets go of the global shortcut). Ends by itself when the
  // window loses the focus, is hidden or its page loads again.
  void capture_keys(bool on);
  bool captures_keys() const { return capture_keys_; }

  // The secret the bridge of this window's pages sends with every message.
  const std::string& bridge_token() const { return bridge_token_; }

 private:
  friend class Shell;
  // Steps of the construction, in this order.
  void create_gtk_window();
  void apply_size_hints();
  void make_transparent();
  void create_web_view();
  void connect_bridge();
  void guard_navigation();
  void reload_after_web_process_end();
  void connect_window_signals();
  void load_page();

  void apply_input_shape();
  // Iconified as asked (without a window manager nothing changes on the
  // screen) or as the window manager reports; handing the page what it
  // missed when that ends.
  void set_iconified(bool iconified);
  // Room the menu bar takes above the page (logical pixels); the window grows by it.
  void set_menu_bar_height(int height);
  bool from_our_top_frame(std::string_view message_text) const;

  Shell& shell_;
  WindowSpec spec_;
  GtkWindow* window_ = nullptr;
  GtkBox* box_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  bool ignore_cursor_events_ = false;
  bool iconified_ = false;
  bool capture_keys_ = false;
  int menu_bar_height_ = 0;
  int page_min_width_ = 0;
  int page_min_height_ = 0;
  std::string bridge_token_;
  guint reload_source_ = 0;
  // Whether the view has shown its own page once (about:blank is allowed only before).
  bool page_shown_ = false;
  gint64 last_reload_us_ = 0;
  std::map<std::uint64_t, std::string> page_listeners_;
  std::vector<gulong> handlers_;
  // Events held for the page while the window is hidden: the JSON text of
  // [name, payload] pairs, comma-separated, and the timer that hands them over.
  std::string held_events_;
  std::size_t held_count_ = 0;
  guint held_timer_ = 0;
  gint64 last_delivery_us_ = 0;  // when the page was last handed events (monotonic clock)
};

enum class WindowEvent { CloseRequested, Destroyed };

// The steps of the way out (Shell::exit_process), in the order they run.
enum class ExitStep {
  FinishHistoryWrite,  // a dictation's history entry being written is written whole
  FinishPutBack,       // a paste whose put-back of the user's clipboard is still due completes
  RestoreKeyboard,     // the keyboard map goes back to what it was before the application typed
  HandOverSelections,  // the selections the application serves go to whoever keeps them after it
};
inline constexpr std::size_t kExitStepCount = 4;

class Shell {
 public:
  static constexpr std::chrono::milliseconds kHiddenWindowHold{20000};
  struct Options {
    AppContext context;
    CommandHandler commands;
    std::shared_ptr<ShellEventSink> events;
    // How long a hidden or iconified window's events are held at most before
    // its page gets them (see hold_event).
    std::chrono::milliseconds hidden_window_hold = kHiddenWindowHold;
  };
  // On the main thread, after gtk_init. Registers the page scheme.
  static support::Result<std::unique_ptr<Shell>> create(Options options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  const AppContext& context() const { return options_.context; }
  ShellEventSink& events() { return *options_.events; }
  std::shared_ptr<ShellEventSink> shared_events() { return options_.events; }

  // Fails when a window of that label exists or GTK cannot make it.
  support::Result<ShellWindow*> create_window(const WindowSpec& spec);
  ShellWindow* find_window(std::string_view label);
  std::vector<ShellWindow*> windows();

  // Called for every close request and destruction; returning true from a
  // close request keeps the window.
  void set_window_event_hook(std::function<bool(ShellWindow&, WindowEvent)> hook) { window_hook_ = std::move(hook); }

  // Told when a window starts or stops giving every key to its page.
  void set_key_capture_hook(std::function<void(ShellWindow&, bool)> hook) { key_capture_hook_ = std::move(hook); }

  // Whether a tray can show the icon now; by default none can.
  void set_tray_check(std::function<bool()> reachable) { tray_reachable_ = std::move(reachable); }
  // Puts a window out of the way: hidden where a tray can show the icon (the
  // tray brings it back), else minimised, since a hidden window could then
  // never be reached again.
  void put_away(ShellWindow& window);

  // The application menu bar, shown at the top of the windows made with
  // with_menu_bar; replaces any earlier one.
  void set_menu_bar(std::function<GtkWidget*()> build);
  GtkAccelGroup* accel_group() const { return accel_group_; }
  void set_menu_handler(std::function<void(const std::string& id)> handler) { menu_handler_ = std::move(handler); }
  // Reports a click on a menu item with an id of the application's.
  void menu_clicked(const std::string& id);

  // The way out of a running application, one path whatever ends it: Quit, a
  // failed start, SIGTERM, SIGINT or SIGHUP, the X display gone. It runs the
  // exit steps in the order of ExitStep, ends the programs the application
  // started, flushes standard output and error and ends the process at once
  // (no static destructors: worker threads may still run). Each step bounds
  // its own waits; should one hang all the same, the process ends kExitBound
  // after the way out began, and a second signal ends it at once. Only the
  // first caller goes through; a later one waits for the end.
  [[noreturn]] static void exit_process(int status);
  // The same for a signal: the process then ends by that signal, as it would
  // have without a handler (a shell sees 128 + the signal's number).
  [[noreturn]] static void exit_on_signal(int signal);
  // What `step` does on the way out; empty for nothing. Replaces an earlier one.
  static void set_exit_step(ExitStep step, std::function<void()> work);
  static void clear_exit_steps();
  // Sends SIGTERM, SIGINT and SIGHUP (handled from the main loop) and the loss
  // of the X display to the way out. Once, after gtk_init.
  static void route_endings_to_exit();
  static constexpr std::chrono::seconds kExitBound{5};

  // What the guards of the web views have turned away or mended so far.
  struct GuardCounts {
    std::uint64_t refused_navigations = 0;
    std::uint64_t ignored_messages = 0;
    std::uint64_t page_reloads = 0;
  };
  const GuardCounts& guard_counts() const { return guard_counts_; }

  // Called before a page's listener of `name` is added: the page's first one
  // is handed the last of the events that each say a whole state (the
  // dictation's), so a page that loads after a state change shows it.
  void page_listens(ShellWindow& window, const std::string& name);

  // How often, at most, a shown window that never takes the focus (the
  // overlay) has its page handed events: its live wave moves at that pace.
  static constexpr std::chrono::milliseconds kGlancedWindowInterval{150};

 private:
  explicit Shell(Options options);
  friend class ShellWindow;
  // `oversized`: the message is past the size limit and `text` is only its start.
  void handle_message(ShellWindow& window, const std::string& text, WebKitScriptMessageReply* reply,
                      JSCContext* js, bool oversized = false);
  bool navigation_requested(ShellWindow& window, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void web_process_ended(ShellWindow& window, WebKitWebProcessTerminationReason reason);
  // Loads the window's own page again after `delay_ms` (once, however often asked meanwhile).
  void load_own_page(ShellWindow& window, guint delay_ms);
  void deliver_event(const std::string& name, const std::string& payload);
  void hold_event(ShellWindow& window, const std::string& name, const std::string& payload);
  void deliver_batches();
  void deliver_held_events(ShellWindow& window);
  void window_destroyed(ShellWindow& window);
  bool close_requested(ShellWindow& window);
  void install_menu_bar(ShellWindow& window);
  // The height a menu bar of one item takes in `window`'s style (logical pixels).
  static int menu_bar_height_for(GtkWindow* window);
  // The view whose web process a new window's view joins (all windows share
  // one); null while there is no window.
  WebKitWebView* related_view();

  Options options_;
  WebKitWebContext* web_context_ = nullptr;
  GtkAccelGroup* accel_group_ = nullptr;
  std::vector<std::unique_ptr<ShellWindow>> windows_;
  std::function<bool(ShellWindow&, WindowEvent)> window_hook_;
  std::function<bool()> tray_reachable_;
  std::function<void(ShellWindow&, bool)> key_capture_hook_;
  std::function<GtkWidget*()> build_menu_bar_;
  std::function<void(const std::string&)> menu_handler_;
  GuardCounts guard_counts_;
  // The last payload of each event in kLatestValueEvents, by name.
  std::map<std::string, std::string, std::less<>> latest_values_;
};

}  // namespace tessaroune::shell
