#pragma once
// The outside view of the program's windows that a window manager has:
// finding a top-level window by its title, and what its close button sends
// (WM_DELETE_WINDOW).

#include <X11/Xlib.h>

#include <optional>
#include <string>

namespace tessaroune::fakes {

struct TopLevel {
  Window id = 0;
  XWindowAttributes attributes{};
};

// The first child of the root window titled `title`, with its attributes;
// nullopt when there is none (or it went away while being looked at).
inline std::optional<TopLevel> find_top_level(Display* display, const std::string& title) {
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  std::optional<TopLevel> found;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return found;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name != nullptr) {
      TopLevel window{children[i], {}};
      if (title == name && XGetWindowAttributes(display, children[i], &window.attributes)) found = window;
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

inline void request_close(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

}  // namespace tessaroune::fakes
