#pragma once
// The program's windows as the X server has them, and keys typed at them.

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common.h"
#include "fakes/x_windows.h"

namespace bench_app {

using tessaroune::fakes::find_top_level;
using tessaroune::fakes::request_close;
using tessaroune::fakes::TopLevel;

std::optional<TopLevel> find_client(Display* display, const std::string& title);
// Whether `window` is a direct child of the root window (no window manager framed it).
bool on_root(Display* display, Window window);

// Waits up to 10 s for the main window (as find_client finds it) to pass `test`.
bool main_window_becomes(Display* display, const std::function<bool(Display*, const TopLevel&)>& test);
bool unmapped(Display*, const TopLevel& window);
bool viewable(Display*, const TopLevel& window);
bool framed(Display* display, const TopLevel& window);

// Asks the main window to close, as its close button does; an error text when there is none.
const char* close_main_window(Display* display);

// Taps the program's default shortcut, Super+L, through XTest as a keyboard
// does: Super down, L down, L up after `hold`, Super up. Returns the time just
// before the L press was sent (the shortcut's key event), or nullopt when the
// keyboard map lacks a key.
std::optional<Clock::time_point> tap_shortcut(Display* display, std::chrono::milliseconds hold);

}  // namespace bench_app
