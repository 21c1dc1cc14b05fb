#include "platform/linux/x11/window_ping.h"

#include "platform/linux/x11/worker.h"
// x11/display.h undefines Xlib's Status macro; no Xlib header may follow.

#include <algorithm>
#include <atomic>

namespace tessaroune::platform::linux_detail {

using Clock = std::chrono::steady_clock;

std::pair<Window, bool> focused_client(Display* d) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (focus == None || focus == PointerRoot) return {None, false};
  const Atom ping = XInternAtom(d, "_NET_WM_PING", False);
  const Window root = DefaultRootWindow(d);
  // The focus may be on a child of the client's top-level window: the first
  // window up from it with WM_PROTOCOLS is the client's.
  for (Window w = focus; w != None && w != root;) {
    Atom* protocols = nullptr;
    int count = 0;
    if (XGetWMProtocols(d, w, &protocols, &count)) {
      const bool pings = std::find(protocols, protocols + count, ping) != protocols + count;
      XFree(protocols);
      return {w, pings};
    }
    Window parent = None, tree_root = None, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &tree_root, &parent, &children, &n)) break;
    if (children) XFree(children);
    w = parent;
  }
  return {focus, false};
}

bool window_has_read(const std::string& display_name, Window client, std::chrono::milliseconds limit) {
  XDisplay side(display_name);
  Display* d = side.get();
  if (!d) return false;
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom ping = XInternAtom(d, "_NET_WM_PING", False);
  const Window root = DefaultRootWindow(d);
  // The answer is sent to the root window: for its substructure (GTK, most
  // toolkits), or for the root window's own structure (Qt 5 and Qt 6).
  XSelectInput(d, root, SubstructureNotifyMask | StructureNotifyMask);
  static std::atomic<unsigned long> stamps{static_cast<unsigned long>(Clock::now().time_since_epoch().count())};
  // 31 bits: Xlib gives the 32 bits of an answer sign-extended.
  const long stamp = static_cast<long>(stamps.fetch_add(1) & 0x7fffffffUL);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = client;
  event.xclient.message_type = protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(ping);
  event.xclient.data.l[1] = stamp;
  event.xclient.data.l[2] = static_cast<long>(client);
  XSendEvent(d, client, False, NoEventMask, &event);
  if (side.sync()) return false;
  XEvent answer;
  return wait_for_event(d, Clock::now() + limit, [&](const XEvent& e) {
    const auto& m = e.xclient;
    return e.type == ClientMessage && m.message_type == protocols && m.format == 32 &&
           static_cast<Atom>(m.data.l[0]) == ping && m.data.l[1] == stamp && static_cast<Window>(m.data.l[2]) == client;
  }, answer);
}

}  // namespace tessaroune::platform::linux_detail
