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

// A JavaScript expression: whether the page has anything to copy, in the
// focused text field or of the page's own text. A field that does not tell
// its selection (a number field) counts as having none: the engine, asked to
// copy from it with nothing selected, would take the clipboard all the same.
inline constexpr std::string_view kPageHasSelection = R"JS((() => {
  const field = document.activeElement;
  if (field && (field.tagName === 'INPUT' || field.tagName === 'TEXTAREA')) {
    let start = null, end = null;
    try { start = field.selectionStart; end = field.selectionEnd; } catch (_) {}
    return start !== null && end !== null && end > start;
  }
  const selection = window.getSelection();
  return !!selection && !selection.isCollapsed && selection.toString().length > 0;
})())JS";

// The script for every frame of our pages that keeps Copy and Cut with
// nothing selected from touching the clipboard (the engine would otherwise
// take it with nothing on it): their keys (Ctrl+C, Ctrl+X, Ctrl+Insert,
// Shift+Delete) lose only their default action, so the page still gets the
// key; the copy and cut events the engine sends for any other way in (its
// context menu) are cancelled, which leaves the clipboard alone.
std::string edit_guard_user_script();

// The body run by call_async_javascript_function to hand a page its events,
// in order; it receives
// `events`, the JSON text of an array of [name, payload JSON text] pairs. A
// payload that does not parse is lost alone, as it would be on its own.
inline constexpr std::string_view kDeliverEventsBody =
    "if (window.__tessarouneDeliver) for (const [name, text] of JSON.parse(events)) {"
    " let payload; try { payload = JSON.parse(text); } catch (error) { continue; }"
    " window.__tessarouneDeliver(name, payload); }";

}  // namespace tessaroune::shell
