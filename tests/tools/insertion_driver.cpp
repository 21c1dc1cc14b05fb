// Inserts a text as the app does (the real platform pieces), then ends at once
// by SIGKILL, as a killed app would: what is left behind is the tests' to see.
//
//   insertion_driver paste TEXT KEEPER [--after-put-back] [--then-wait]
//   insertion_driver type TEXT
//
// KEEPER is the app's executable, started as the keeper of the selections.
// Prints "inserted" once the text is in (and, with --after-put-back, once the
// user's selections are put back), then kills itself; with --then-wait, once
// its standard input has ended.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/clipboard.h"
#include "platform/linux_entry.h"
#include "platform/permissions.h"
#include "platform/keyboard_session.h"
#include "platform/posted_keys.h"
#include "platform/scripted_keys.h"
#include "services/insertion.h"
#include "support/error.h"

using namespace tessaroune;

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  if ((mode != "paste" || argc < 4) && (mode != "type" || argc != 3)) {
    std::fprintf(stderr, "usage: insertion_driver paste TEXT KEEPER [--after-put-back] | type TEXT\n");
    return 2;
  }
  services::InsertionPlatform platform;
  platform::X11ClipboardOptions clipboard;
  if (mode == "paste") clipboard.keeper = {argv[3], std::string(platform::kSelectionKeeperArgument)};
  platform.clipboard = platform::make_x11_clipboard(std::move(clipboard));
  auto keys = platform::make_x11_keys();
  platform.scripted_keys = keys.scripted_keys;
  platform.posted_keys = keys.posted_keys;
  platform.keyboard = keys.keyboard;
  platform.permissions = platform::make_linux_permissions({});
  services::InsertionService service(platform);
  auto done = service.insert_text(argv[2], mode == "paste" ? types::InsertionMode::AutoPaste : types::InsertionMode::Type);
  if (!done.ok()) {
    std::fprintf(stderr, "%s\n", support::format_error_chain(done.error()).c_str());
    return 1;
  }
  bool wait = false;
  for (int i = 4; i < argc; ++i) {
    if (std::string(argv[i]) == "--after-put-back") service.finish_put_backs();
    if (std::string(argv[i]) == "--then-wait") wait = true;
  }
  std::printf("inserted\n");
  std::fflush(stdout);
  for (char c = 0; wait && ::read(0, &c, 1) > 0;) {
  }
  ::raise(SIGKILL);
  return 1;
}
