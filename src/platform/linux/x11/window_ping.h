#pragma once
// Whether a window has read the keys sent to it: a client answers _NET_WM_PING
// in the order of its events, so its answer says that it has translated every
// key sent before the ping. The answer goes to the root window, sent to the
// clients that select its substructure's events or, from Qt windows, its own
// structure's: both are listened to.

#include <chrono>
#include <string>
#include <utility>

#include "platform/linux/x11/display.h"

namespace tessaroune::platform::linux_detail {

// The client window that has the keyboard focus (where XTest keys go) and
// whether it answers _NET_WM_PING; None when the focus is on no window.
std::pair<Window, bool> focused_client(Display* display);

// Whether `client` answers a _NET_WM_PING within `limit`. Asked on a connection
// of its own: a window gone in the meantime is an error that must not count
// against the typing.
bool window_has_read(const std::string& display_name, Window client, std::chrono::milliseconds limit);

}  // namespace tessaroune::platform::linux_detail
