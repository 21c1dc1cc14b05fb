#include "windows.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <thread>

#include "common.h"

namespace bench_app {

// The largest window titled `title` among the root window's children and
// theirs, two levels down: under a window manager a client sits in the frame
// the manager gave it. (The tray's own small window may carry the same title.)
std::optional<TopLevel> find_client(Display* display, const std::string& title) {
  std::optional<TopLevel> best;
  std::function<void(Window, int)> visit = [&](Window window, int depth) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return;
    for (unsigned i = 0; i < count; ++i) {
      char* name = nullptr;
      if (XFetchName(display, children[i], &name) && name != nullptr) {
        TopLevel found{children[i], {}};
        if (title == name && XGetWindowAttributes(display, children[i], &found.attributes) &&
            (!best || found.attributes.width * found.attributes.height >
                          best->attributes.width * best->attributes.height))
          best = found;
        XFree(name);
      }
      if (depth < 2) visit(children[i], depth + 1);
    }
    if (children != nullptr) XFree(children);
  };
  visit(DefaultRootWindow(display), 0);
  return best;
}

bool on_root(Display* display, Window window) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return false;
  if (children != nullptr) XFree(children);
  return parent == root;
}

bool main_window_becomes(Display* display, const std::function<bool(Display*, const TopLevel&)>& test) {
  return wait_until([&] {
        auto now = find_client(display, "Tessaroune");
        return now && test(display, *now);
      }, std::chrono::seconds(10));
}
bool unmapped(Display*, const TopLevel& window) { return window.attributes.map_state == IsUnmapped; }
bool viewable(Display*, const TopLevel& window) { return window.attributes.map_state == IsViewable; }
bool framed(Display* display, const TopLevel& window) { return !on_root(display, window.id); }

const char* close_main_window(Display* display) {
  auto main = find_client(display, "Tessaroune");
  if (!main) return "the main window is gone";
  request_close(display, main->id);
  return nullptr;
}

namespace {

KeyCode key(Display* display, KeySym sym) { return XKeysymToKeycode(display, sym); }

}  // namespace

std::optional<Clock::time_point> tap_shortcut(Display* display, std::chrono::milliseconds hold) {
  const KeyCode super = key(display, XK_Super_L), l = key(display, XK_l);
  if (super == 0 || l == 0) return std::nullopt;
  XTestFakeKeyEvent(display, super, True, CurrentTime);
  XSync(display, False);
  const auto pressed = Clock::now();
  XTestFakeKeyEvent(display, l, True, CurrentTime);
  XSync(display, False);
  std::this_thread::sleep_for(hold);
  XTestFakeKeyEvent(display, l, False, CurrentTime);
  XTestFakeKeyEvent(display, super, False, CurrentTime);
  XSync(display, False);
  return pressed;
}

}  // namespace bench_app
