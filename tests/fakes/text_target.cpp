#include "fakes/text_target.h"

#include "platform/clipboard.h"
#include "platform/permissions.h"
#include "platform/keyboard_session.h"
#include "platform/posted_keys.h"
#include "platform/scripted_keys.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <utility>

#include "fakes/wait.h"

extern char** environ;

namespace tessaroune::fakes {

bool ChildProcess::start(std::vector<std::string> argv, int keep_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&actions, keep_fd, 3);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool start_text_target(ChildProcess& window, const std::filesystem::path& output, const std::filesystem::path& ready,
                       std::vector<std::string> extra) {
  std::vector<std::string> argv{"/usr/bin/python3", std::string(TESSAROUNE_TEST_SOURCE_DIR) + "/tools/text_target.py"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(output.string());
  argv.push_back(ready.string());
  return window.start(std::move(argv));
}

namespace {

// The first window below `w` whose WM_CLASS class is `name`.
Window find_class(Display* d, Window w, const char* name) {
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint)) {
    const bool match = hint.res_class && std::strcmp(hint.res_class, name) == 0;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    if (match) return w;
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !found; ++i) found = find_class(d, children[i], name);
    if (children) XFree(children);
  }
  return found;
}

// No window manager runs: the xterm is given the focus directly, once it is mapped.
bool focus_class(const char* name) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  bool focused = wait_until([&] {
    Window w = find_class(d, DefaultRootWindow(d), name);
    XWindowAttributes attributes{};
    if (!w || !XGetWindowAttributes(d, w, &attributes) || attributes.map_state != IsViewable) return false;
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
    Window now = 0;
    int revert = 0;
    XGetInputFocus(d, &now, &revert);
    return now == w;
  });
  XCloseDisplay(d);
  return focused;
}

}  // namespace

bool start_target(TargetKind kind, ChildProcess& window, const std::filesystem::path& output,
                  const std::filesystem::path& ready) {
  namespace fs = std::filesystem;
  switch (kind) {
    case TargetKind::TextView:
    case TargetKind::Vte:
    case TargetKind::Qt5:
    case TargetKind::Qt6: {
      std::vector<std::string> extra;
      if (kind == TargetKind::Vte) extra.push_back("--terminal");
      if (kind == TargetKind::Qt5) extra.push_back("--qt5");
      if (kind == TargetKind::Qt6) extra.push_back("--qt6");
      if (!start_text_target(window, output, ready, extra)) return false;
      return wait_until([&] { return fs::exists(ready); });
    }
    case TargetKind::Xterm: {
      const fs::path reading = ready.string() + ".reading";
      const std::string script =
          "stty raw -echo; exec > '" + output.string() + "'; : > '" + reading.string() + "'; exec cat";
      if (!window.start({"/usr/bin/env", "LC_ALL=C.UTF-8", "LANG=C.UTF-8", "xterm", "-u8", "-e", "/bin/sh", "-c",
                         script}))
        return false;
      if (!wait_until([&] { return fs::exists(reading); }) || !focus_class("XTerm")) return false;
      std::ofstream(ready) << "ready";
      return true;
    }
    case TargetKind::Firefox:
      // A fresh profile's first start: slow on a busy machine.
      if (!start_text_target(window, output, ready, {"--firefox"})) return false;
      return wait_until([&] { return fs::exists(ready); }, std::chrono::seconds(120));
  }
  return false;
}

services::InsertionPlatform real_insertion_platform() {
  services::InsertionPlatform p;
  p.clipboard = platform::make_x11_clipboard();
  auto keys = platform::make_x11_keys();
  p.scripted_keys = keys.scripted_keys;
  p.posted_keys = keys.posted_keys;
  p.keyboard = keys.keyboard;
  p.permissions = platform::make_linux_permissions({});
  return p;
}

}  // namespace tessaroune::fakes
