#pragma once
// The page side of the bridge: the script injected into our pages' top frames
// before their own scripts run. It defines window.tessaroune (invoke, listen, emit, window,
// menu, app) over the "tessaroune" script message handler, and
// window.__tessarouneDeliver, through which the shell hands events to the page.

#include <string>
#include <string_view>

namespace tessaroune::shell {

// The script for a window: its label and the token its messages carry, then
// the bridge itself. It defines nothing in a page that is not ours or in a frame
// that is not the top one.
std::string bridge_user_script(std::string_view window_label, std::string_view token);

// The body run by call_async_javascript_function to hand a page its events,
// in order; it receives
// `events`, the JSON text of an array of [name, payload JSON text] pairs. A
// payload that does not parse is lost alone, as it would be on its own.
inline constexpr std::string_view kDeliverEventsBody =
    "if (window.__tessarouneDeliver) for (const [name, text] of JSON.parse(events)) {"
    " let payload; try { payload = JSON.parse(text); } catch (error) { continue; }"
    " window.__tessarouneDeliver(name, payload); }";

}  // namespace tessaroune::shell
