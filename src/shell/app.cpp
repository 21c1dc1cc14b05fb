#include "shell/app.h"

#include <pthread.h>

#include <cstdio>
#include <utility>

#include "app_state/shortcut.h"
#include "commands/dispatcher.h"
#include "services/paths.h"
#include "shell/main_thread.h"
#include "shell/startup.h"

namespace tessaroune::shell {

WindowSpec overlay_window_spec() {
  return WindowSpec{
      .label = "overlay",
      .page = "index.html?overlay=1",
      .title = "Tessaroune Overlay",
      .width = 188,
      .height = 54,
      .resizable = false,
      .visible = false,
      .focus = false,
      .focusable = false,
      .decorated = false,
      .transparent = true,
      .always_on_top = true,
      .skip_taskbar = true,
  };
}

WindowSpec about_window_spec() {
  return WindowSpec{
      .label = "about",
      .page = "index.html?about=1",
      .title = "About Tessaroune",
      .width = 500,
      .height = 580,
      .resizable = false,
      .centered = true,
      .minimizable = false,
      .maximizable = false,
  };
}

OverlayDecision overlay_decision(bool overlay_enabled, std::string_view payload) {
  if (!overlay_enabled) return {false, true};
  bool listening = payload.find("listening") != std::string_view::npos;
  if (listening || payload.find("processing") != std::string_view::npos ||
      payload.find("done") != std::string_view::npos)
    return {true, !listening};
  return {false, true};
}

std::string shortcut_from_payload(std::string_view payload) {
  while (!payload.empty() && payload.front() == '"') payload.remove_prefix(1);
  while (!payload.empty() && payload.back() == '"') payload.remove_suffix(1);
  return std::string(payload);
}

std::pair<int, int> overlay_position(const PixelRect& area, int width, int height) {
  constexpr int kMargin = 12;
  return {area.x + area.width - width - kMargin, area.y + area.height - height - kMargin};
}

void position_overlay_bottom_right(ShellWindow& window) {
  auto area = window.current_monitor_work_area();
  if (!area) area = window.primary_monitor_work_area();
  if (!area) return;
  auto size = window.outer_size();
  if (!size) return;
  auto [x, y] = overlay_position(*area, size->first, size->second);
  window.set_position(x, y);
}

std::string shortcut_unavailable_message(const std::string& saved, const std::string& fallback) {
  std::string keys = saved == fallback ? shortcut_label(fallback)
                                       : shortcut_label(saved) + " and " + shortcut_label(fallback);
  return std::string(app_state::kNoShortcutStatusPrefix) + keys + (saved == fallback ? " is" : " are") +
         " taken by another program or cannot be used. Choose another shortcut in Input.";
}

Application::Application(AppOptions options) : options_(std::move(options)) {
  runtime_ = std::make_shared<support::Runtime>();
  if (!options_.tray_reachable) options_.tray_reachable = tray_host_present;
  events_ = std::make_shared<ShellEventSink>();
}

// A running application leaves through exit_process and never gets here;
// tests do. Tasks and the main-thread calls they queued refer to this object,
// so both are finished before the shell goes.
Application::~Application() {
  Shell::clear_exit_steps();
  runtime_->wait_idle();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  toggle_items_ = {};
  tray_ = {};
  shell_.reset();
}

namespace {

// The shortcut the tray's start item shows: none while none is registered.
std::string shown_shortcut(const app_state::AppState& state, std::string shortcut) {
  return state.registered_shortcut() ? std::move(shortcut) : std::string();
}

struct ContextJob {
  support::Result<AppContext> result = support::Error("not built");
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  job->result = generated_context_builder(embedded_assets());
  return nullptr;
}

[[noreturn]] void fail_run(const std::string& message, int status) {
  report_startup_failure(message);
  Shell::exit_process(status);
}

// What the user copied in the app's own windows (the toolkit owns CLIPBOARD
// then) outlives the app, as any GTK application's copy does: the clipboard
// manager stores it when there is one; else its text goes to the clipboard
// program, which goes on serving it.
void keep_own_copy(const services::InsertionService& insertion) {
  if (!on_main_thread()) return;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || gdk_selection_owner_get_for_display(display, GDK_SELECTION_CLIPBOARD) == nullptr) return;
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (gdk_display_supports_clipboard_persistence(display)) {
    // Every target the owner offers.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    gtk_clipboard_store(clipboard);
    return;
  }
  gchar* text = gtk_clipboard_wait_for_text(clipboard);
  if (text == nullptr) return;
  if (auto kept = insertion.copy_text(text); !kept)
    std::fprintf(stderr, "the text copied in the app goes with it: %s\n", format_error_chain(kept.error()).c_str());
  g_free(text);
}

}  // namespace

int Application::run() {
  if (!gtk_init_check(nullptr, nullptr))
    fail_run("error while running Tessaroune: failed to open the display", 1);
  mark_main_thread();
  Shell::route_endings_to_exit();

  // The context is built on a thread with a large stack, as the generated
  // asset table can be deep; nothing else runs meanwhile.
  ContextJob job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  pthread_t thread;
  if (pthread_create(&thread, &attributes, build_context, &job) != 0)
    fail_run("unable to create thread with 8MiB stack", 101);
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
  if (!job.result) fail_run("failed to build the application context: " + format_error_chain(job.result.error()), 101);

  if (claim_single_instance(job.result->info.identifier, [this] { show_main_window(); }) == InstanceRole::HandedOver)
    Shell::exit_process(0);
  // Where no session bus tells instances apart, the data folder's lock does.
  auto data_dir = services::resolve_app_data_dir(services::data_dir_sources_from_process());
  std::optional<DataFolderLock> lock;
  if (data_dir) {
    auto locked = DataFolderLock::acquire(*data_dir);
    if (!locked) fail_run(format_error_chain(locked.error()), 1);
    lock.emplace(std::move(locked).value());
  }

  if (auto started = start(std::move(job.result).value()); !started) {
    std::string message = format_error_chain(started.error());
    // The shell's own failures say so; a failed setup already says where it failed.
    if (message.rfind("Failed to setup app: ", 0) != 0) message = "error while running Tessaroune: " + message;
    if (data_dir) message += "\n\nData folder: " + data_dir->string();
    // The dialog alone: no half-made window or menu bar behind it.
    if (shell_)
      for (ShellWindow* window : shell_->windows()) window->hide();
    // A launch while the dialog shows must not hand over to this process, which
    // ends when the dialog is closed: it waits for the data folder instead and
    // then starts on its own.
    if (lock) lock->mark_ending();
    release_single_instance();
    fail_run(message, 1);
  }
  gtk_main();
  Shell::exit_process(0);
}

support::Status Application::start(AppContext context) {
  Shell::Options shell_options{std::move(context),
                               [this](const std::string&, const std::string& name, const support::Json& args,
                                      CommandResponder respond) { handle_command(name, args, std::move(respond)); },
                               events_, options_.hidden_window_hold};
  auto shell = Shell::create(std::move(shell_options));
  if (!shell) return std::move(shell).error();
  shell_ = std::move(shell).value();
  shell_->set_tray_check(options_.tray_reachable);
  shell_->set_window_event_hook([this](ShellWindow& window, WindowEvent event) { return window_event_hook(window, event); });

  auto main_window = shell_->create_window(shell_->context().main_window);
  if (!main_window) return std::move(main_window).error().context("Failed to setup app");
  if (auto setup = setup_hook(); !setup)
    return std::move(setup).error().context("error encountered during setup hook").context("Failed to setup app");
  return {};
}

void Application::handle_command(const std::string& name, const support::Json& args, CommandResponder respond) {
  if (!state_) {
    respond(support::Error("state not managed for command `" + name + "`"));
    return;
  }
  auto handled = commands::command_dispatcher(*state_, name, args, respond);
  if (!handled) respond(support::Error("Command " + name + " not found"));
}

support::Status Application::setup_hook() {
  Shell& shell = *shell_;

  // 1. The overlay: hidden, on top, never focused, letting clicks through.
  if (shell.find_window("overlay") == nullptr) {
    auto overlay = shell.create_window(overlay_window_spec());
    if (!overlay) return std::move(overlay).error();
    (*overlay)->set_always_on_top(true);
    (*overlay)->set_focusable(false);
    (*overlay)->set_ignore_cursor_events(true);
    // X11 draws no shadow for an undecorated window: nothing to turn off.
    position_overlay_bottom_right(**overlay);
  }

  // 2. The application menu.
  auto app_toggle = setup_app_menu(shell);
  if (!app_toggle) return std::move(app_toggle).error();

  // 3-5. The application state, built on the runtime while the main loop waits.
  auto state_options = options_.state_options ? options_.state_options() : app_state::AppStateOptions{};
  state_options.events = events_;
  state_options.runtime = runtime_;
  auto state = runtime_->spawn_blocking([&] { return app_state::AppState::create(std::move(state_options)); }).get();
  if (!state) return std::move(state).error();
  auto settings = state->current_settings();
  state_ = *state;
  // What a killed earlier run left on the keyboard (a key held, spare keycodes
  // bound) is undone before this one sends any key.
  state_->insertion().repair_keyboard_left_by_earlier_run();
  // The way out: the history entry of a dictation is on disk (it is written
  // before its text is inserted, so a typing cut short leaves it whole), a
  // paste still under way gets its text, the keyboard map goes back to what it
  // was, then the selections go to whoever keeps them, so that the user's
  // clipboard, put back after a paste and served by this process, outlives it.
  Shell::set_exit_step(ExitStep::FinishHistoryWrite, [history = state_->history_store()] { history.finish_writes(); });
  Shell::set_exit_step(ExitStep::FinishPutBack, [insertion = state_->insertion()] { insertion.finish_put_backs(); });
  Shell::set_exit_step(ExitStep::RestoreKeyboard, [insertion = state_->insertion()] { insertion.restore_keyboard_maps(); });
  Shell::set_exit_step(ExitStep::HandOverSelections, [insertion = state_->insertion()] {
    keep_own_copy(insertion);
    insertion.hand_over_selections();
  });

  // 6. The tray icon (with its shortcut once one is registered, step 9).
  auto tray = create_tray(shell, toggle_menu_label(false));
  if (!tray) return std::move(tray).error();
  tray_ = *tray;
  toggle_items_ = ToggleMenuItems{*app_toggle, tray_.toggle_item};

  // 7. Menu clicks.
  shell.set_menu_handler([this](const std::string& id) { menu_event_handler(id); });
  // While a page records a shortcut it gets every key, the global shortcut's
  // too; in order with the settings changes, so that a shortcut saved meanwhile
  // is the one taken again.
  shell.set_key_capture_hook([state = *state_](ShellWindow&, bool on) {
    try {
      state.settings_changes().post([state, on] {
        if (on) {
          state.suspend_shortcut();
        } else if (auto resumed = state.resume_shortcut(); !resumed) {
          std::fprintf(stderr, "failed to take the global shortcut again: %s\n",
                       format_error_chain(resumed.error()).c_str());
        }
      });
    } catch (const std::exception& e) {
      std::fprintf(stderr, "failed to hand the global shortcut over: %s\n", e.what());
    }
  });

  // 8. The saved shortcut, else the fallback; without either the app runs
  // without a global shortcut until one is chosen in Input.
  register_start_shortcut(settings.shortcut);

  // 9. The start/stop texts as they stand now.
  settings = state_->current_settings();
  set_toggle_menu_labels(toggle_items_, state_->dictation().is_listening(), shown_shortcut(*state_, settings.shortcut));

  // 10. Listeners: they run on the emitting thread and only start a task.
  auto state_copy = *state_;
  auto items = toggle_items_;
  auto runtime = runtime_;
  events_->listen("dictation://state-changed", [state_copy, items, runtime](const std::string& payload) {
    bool listening = payload.find("listening") != std::string::npos;
    runtime->spawn([state_copy, items, listening] {
      set_toggle_menu_labels(items, listening, shown_shortcut(state_copy, state_copy.current_settings().shortcut));
    });
  });
  events_->listen("settings://shortcut-changed", [state_copy, items, runtime](const std::string& payload) {
    auto shortcut = shortcut_from_payload(payload);
    runtime->spawn([state_copy, items, shortcut] {
      set_toggle_menu_labels(items, state_copy.dictation().is_listening(), shown_shortcut(state_copy, shortcut));
    });
  });
  events_->listen("dictation://state-changed", [this, runtime](const std::string& payload) {
    runtime->spawn([this, payload] { overlay_visibility_task(payload); });
  });
  return {};
}

void Application::register_start_shortcut(const std::string& saved) {
  auto registered = runtime_->spawn_blocking([&] { return state_->register_shortcut(saved); }).get();
  if (registered) return;
  std::fprintf(stderr, "failed to register saved shortcut `%s`: %s\n", saved.c_str(),
               format_error_chain(registered.error()).c_str());
  std::string fallback(kFallbackShortcut);
  auto second = runtime_->spawn_blocking([&] { return state_->register_shortcut(fallback); }).get();
  if (second) {
    types::SettingsPatch patch;
    patch.shortcut = fallback;
    (void)runtime_->spawn_blocking([&] { return state_->update_settings(patch); }).get();
    return;
  }
  // The desktop holds the key (GNOME and KDE lock the screen with Super+L):
  // the settings keep the saved text and the status says what to do.
  std::fprintf(stderr, "failed to register fallback shortcut `%s`: %s\n", fallback.c_str(),
               format_error_chain(second.error()).c_str());
  state_->dictation().set_error(*events_, shortcut_unavailable_message(saved, fallback));
}

void Application::overlay_visibility_task(const std::string& payload) {
  bool enabled = state_->current_settings().overlay_enabled;
  auto decision = overlay_decision(enabled, payload);
  run_on_main([this, decision] {
    ShellWindow* overlay = shell_->find_window("overlay");
    if (overlay == nullptr) return;
    overlay->set_ignore_cursor_events(decision.ignore_cursor_events);
    if (decision.show) {
      position_overlay_bottom_right(*overlay);
      overlay->show();
    } else {
      overlay->hide();
    }
  });
}

bool Application::window_event_hook(ShellWindow& window, WindowEvent event) {
  if (event != WindowEvent::CloseRequested) return false;
  if (window.label() == "main") {
    shell_->put_away(window);
    return true;
  }
  // The overlay lives as long as the process.
  return window.label() == "overlay";
}

void Application::show_main_window() {
  if (ShellWindow* main = shell_ ? shell_->find_window("main") : nullptr) {
    main->show();
    main->unminimize();
    main->focus();
  }
}

support::Status Application::show_about_window() {
  if (ShellWindow* about = shell_->find_window("about")) {
    about->show();
    about->unminimize();
    about->focus();
    return {};
  }
  auto about = shell_->create_window(about_window_spec());
  if (!about) return std::move(about).error();
  (*about)->focus();
  return {};
}

void Application::menu_event_handler(const std::string& id) {
  auto show_main = [this] {
    if (ShellWindow* main = shell_->find_window("main")) {
      main->show();
      main->focus();
    }
  };
  if (id == "quit") {
    Shell::exit_process(0);
  } else if (id == "about") {
    (void)show_about_window();
  } else if (id == "toggle") {
    if (!state_) return;
    runtime_->spawn([state = *state_, items = toggle_items_] {
      if (state.dictation().is_listening()) state.stop_dictation();
      else (void)state.start_dictation();
      set_toggle_menu_labels(items, state.dictation().is_listening(),
                             shown_shortcut(state, state.current_settings().shortcut));
    });
  } else if (id == "settings") {
    show_main();
  } else if (id == "new-dictation") {
    show_main();
    if (!state_) return;
    runtime_->spawn([state = *state_] {
      if (!state.dictation().is_listening()) (void)state.start_dictation();
    });
  }
}

}  // namespace tessaroune::shell
