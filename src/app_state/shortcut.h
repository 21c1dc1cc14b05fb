#pragma once
// The global shortcut as the application sees it: the user's shortcut text turned
// into the canonical text of the platform's shortcut service.
//
// Registration itself (AppState::register_shortcut) and what a key event does
// (AppState::handle_hotkey_state) are members of AppState; their definitions live
// with this module.

#include <ostream>
#include <string>
#include <string_view>

#include "support/error.h"

namespace tessaroune::app_state {

class AppState;

// What start-up registers when the saved shortcut cannot be registered.
inline constexpr std::string_view kFallbackShortcut = "Cmd+L";

// The canonical text («super+KeyL») of a shortcut text as the user wrote it
// («Cmd + l»). The parts between "+" signs are trimmed, empty ones dropped, and
// the common spellings of modifiers and a few keys (Cmd, Meta, Ctrl, Option, Esc,
// Up, ...) replaced before the service reads the text. Fails with
// "shortcut cannot be empty", "shortcut requires at least one non-modifier key",
// or "invalid shortcut `{text}`: {service's reason}".
support::Result<std::string> canonical_shortcut_for_registration(std::string_view text);

// Start-up: registers the shortcut the settings hold. When that fails, writes
// "failed to register saved shortcut `{text}`: {error chain}" and a line break to
// `errors`, registers "Cmd+L" instead and stores it in the settings (a failure of
// that store is ignored; no event is sent). Fails only when "Cmd+L" cannot be
// registered either, with that error.
support::Status register_saved_shortcut(const AppState& state, std::ostream& errors);

}  // namespace tessaroune::app_state
