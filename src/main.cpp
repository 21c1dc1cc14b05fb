// Tessaroune: local dictation. The process entry: the Linux pieces of the
// platform layer, handed to the application shell.
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/audio_host.h"
#include "platform/clipboard.h"
#include "platform/global_shortcuts.h"
#include "platform/https.h"
#include "platform/permissions.h"
#include "platform/posted_keys.h"
#include "platform/process.h"
#include "platform/scripted_keys.h"
#include "platform/settings_opener.h"
#include "shell/app.h"
#include "shell/engine_setup.h"

using namespace tessaroune;

int main(int argc, char** argv) {
  // Started again at quit to go on serving the user's selections: that and nothing else.
  if (argc == 2 && std::string_view(argv[1]) == platform::kSelectionKeeperArgument)
    return platform::run_selection_keeper();

  shell::tune_web_engine();
  platform::ignore_sigpipe();

  shell::AppOptions options;
  options.state_options = [] {
    app_state::AppStateOptions state;
    state.audio_host = platform::system_audio_host();
    auto audio = state.audio_host;
    state.permissions = platform::make_linux_permissions(
        {.display = std::nullopt, .has_default_input = [audio] { return audio->has_default_input(); }});
    platform::XclipOptions clipboard;
    clipboard.keeper = {"/proc/self/exe", std::string(platform::kSelectionKeeperArgument)};
    state.insertion.clipboard = platform::make_xclip_clipboard(std::move(clipboard));
    state.insertion.scripted_keys = platform::make_xdotool_scripted_keys();
    state.insertion.posted_keys = platform::make_xtest_posted_keys();
    state.insertion.permissions = state.permissions;
    state.settings_opener = platform::make_linux_settings_opener();
    state.https = platform::make_https_client();
    state.shortcuts = platform::make_x11_global_shortcuts();
    return state;
  };
  shell::Application application(std::move(options));
  return application.run();
}
