#pragma once
// Synthetic key events posted to the focused application (XTest on X11): the
// first tier of typing and of the Return key, the second tier of the paste key.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace tessaroune::platform {

// The keys the insertion presses besides typed text.
enum class Key { Return, Insert };

// X modifier masks (X.h's ShiftMask and ControlMask), for the chords below.
inline constexpr unsigned kShiftMask = 1u << 0;
inline constexpr unsigned kControlMask = 1u << 2;

struct KeyChord {
  Key key;
  unsigned modifiers = 0;  // a mask of kShiftMask, kControlMask
  bool operator==(const KeyChord&) const = default;
};

inline constexpr KeyChord kReturnKey{Key::Return, 0};
// The paste key. Shift+Insert pastes in GTK, Qt, browser and Electron
// applications (the CLIPBOARD selection) and in terminal emulators, which
// ignore Ctrl+V and paste the PRIMARY selection on Shift+Insert; the paste
// therefore fills both selections.
inline constexpr KeyChord kPasteKey{Key::Insert, kShiftMask};

class PostedKeys {
 public:
  virtual ~PostedKeys() = default;
  // Presses and releases one key with its modifiers held, no pause in between.
  virtual support::Status press(KeyChord chord) = 0;
  // Types `text` (UTF-8 without line feeds; characters outside the Basic Multilingual
  // Plane included). Sends nothing when it cannot send the whole text.
  virtual support::Status type_text(std::string_view text) = 0;
  // Says that `text` is about to be typed, piece after piece by type_text() in
  // its order (its line feeds are pressed as Return keys in between), so that
  // what it needs can be prepared for all of it at once. Pieces that do not
  // follow it are typed all the same.
  virtual void expect_text(std::string_view text) { (void)text; }
};

// XTest through libXtst, with a keyboard session of its own (for a tier used
// alone; an insertion's tiers share one: make_x11_keys, platform/keyboard_session.h).
// `display` nullopt opens the display named by DISPLAY.
std::shared_ptr<PostedKeys> make_xtest_posted_keys(std::optional<std::string> display = std::nullopt);

}  // namespace tessaroune::platform
