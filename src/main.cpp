// Tessaroune: local dictation. The process entry: the Linux pieces of the
// platform layer, handed to the application shell.
#include <gtk/gtk.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/audio_host.h"
#include "platform/clipboard.h"
#include "platform/global_shortcuts.h"
#include "platform/https.h"
#include "platform/linux_entry.h"
#include "platform/permissions.h"
#include "platform/keyboard_session.h"
#include "platform/process.h"
#include "platform/scripted_keys.h"
#include "platform/settings_opener.h"
#include "shell/app.h"
#include "shell/engine_setup.h"

using namespace tessaroune;

namespace {

constexpr const char* kSummary =
    "Local dictation for the X11 desktop: press the global shortcut (Super+L unless\n"
    "changed in the main window) or hold it, speak, and the speech is transcribed on\n"
    "this computer by whisper-cli and typed or pasted into the focused application.\n"
    "Started without options it shows its main window and tray icon; started again,\n"
    "it shows the running one's main window.";

constexpr const char* kEnvironment =
    "Environment:\n"
    "  TESSAROUNE_WHISPER_CLI   the whisper-cli program to use instead of the one\n"
    "                           beside the executable or installed with it\n"
    "  TESSAROUNE_WEB_CONSOLE   1 copies the pages' console messages to standard output\n"
    "  XDG_DATA_HOME            settings, history and models live in\n"
    "                           $XDG_DATA_HOME/com.tessaroune.app\n"
    "                           (~/.local/share/com.tessaroune.app when unset)\n"
    "  DISPLAY                  the X display (also --display)\n"
    "\n"
    "Messages go to standard error.";

// Reads the command line: --help and --version answer and end the process,
// GTK's own options (--display, --class, --name, --gtk-module, ...) are taken in for
// gtk_init later, anything else is an error. Returns the exit status when the
// process should end now.
std::optional<int> read_command_line(int& argc, char**& argv) {
  gboolean version = FALSE;
  const GOptionEntry entries[] = {
      {"version", 'V', G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &version, "Print the version and exit", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  GOptionContext* context = g_option_context_new(nullptr);
  g_option_context_set_summary(context, kSummary);
  g_option_context_set_description(context, kEnvironment);
  g_option_context_add_main_entries(context, entries, nullptr);
  // FALSE: the display opens in gtk_init, so --version needs none.
  g_option_context_add_group(context, gtk_get_option_group(FALSE));
  GError* error = nullptr;
  const bool parsed = g_option_context_parse(context, &argc, &argv, &error);
  g_option_context_free(context);
  if (!parsed) {
    std::fprintf(stderr, "tessaroune: %s (see tessaroune --help)\n", error->message);
    g_error_free(error);
    return 2;
  }
  if (argc > 1) {
    std::fprintf(stderr, "tessaroune: unexpected argument '%s' (see tessaroune --help)\n", argv[1]);
    return 2;
  }
  if (version) {
    std::printf("Tessaroune %s\n", TESSAROUNE_VERSION);
    return 0;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // Started again at quit to go on serving the user's selections: that and nothing else.
  if (argc == 2 && std::string_view(argv[1]) == platform::kSelectionKeeperArgument)
    return platform::run_selection_keeper();

  // First: GTK reads some of the variables it sets while it takes in its options.
  shell::tune_web_engine();
  if (auto status = read_command_line(argc, argv)) return *status;
  platform::ignore_sigpipe();

  shell::AppOptions options;
  options.state_options = [] {
    app_state::AppStateOptions state;
    state.audio_host = platform::system_audio_host();
    auto audio = state.audio_host;
    state.permissions = platform::make_linux_permissions(
        {.display = std::nullopt, .has_default_input = [audio] { return audio->has_default_input(); }});
    platform::X11ClipboardOptions clipboard;
    clipboard.keeper = {"/proc/self/exe", std::string(platform::kSelectionKeeperArgument)};
    state.insertion.clipboard = platform::make_x11_clipboard(std::move(clipboard));
    auto keys = platform::make_x11_keys();
    state.insertion.scripted_keys = keys.scripted_keys;
    state.insertion.posted_keys = keys.posted_keys;
    state.insertion.keyboard = keys.keyboard;
    state.insertion.permissions = state.permissions;
    state.settings_opener = platform::make_linux_settings_opener();
    state.https = platform::make_https_client();
    state.shortcuts = platform::make_x11_global_shortcuts();
    return state;
  };
  shell::Application application(std::move(options));
  return application.run();
}
