#pragma once
// The global shortcut as the application sees it: the user's shortcut text turned
// into the canonical text of the platform's shortcut service.
//
// Registration itself (AppState::register_shortcut) and what a key event does
// (AppState::handle_hotkey_state) are members of AppState; their definitions live
// with this module.

#include <string>
#include <string_view>

#include "support/error.h"

namespace tessaroune::app_state {

// The canonical text («super+KeyL») of a shortcut text as the user wrote it
// («Cmd + l»). The parts between "+" signs are trimmed, empty ones dropped, and
// the common spellings of modifiers and a few keys (Cmd, Meta, Ctrl, Option, Esc,
// Up, ...) replaced before the service reads the text. Fails with
// "shortcut cannot be empty", "shortcut requires at least one non-modifier key",
// or "invalid shortcut `{text}`: {service's reason}".
support::Result<std::string> canonical_shortcut_for_registration(std::string_view text);

// How the dictation status starts when no global shortcut could be
// registered; a later registration puts the status back to Ready.
inline constexpr std::string_view kNoShortcutStatusPrefix = "No global shortcut: ";

}  // namespace tessaroune::app_state
