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
  // The modifier keys the user held as an insertion began are let go of by its
  // keys (the keys carry only their own modifiers): once the insertion is over,
  // presses again those that are still held, so that the user's next keys come
  // with them.
  virtual void press_back_held_modifiers() {}
};

// XTest through libXtst. `display` nullopt opens the display named by DISPLAY.
std::shared_ptr<PostedKeys> make_xtest_posted_keys(std::optional<std::string> display = std::nullopt);

// Puts the keyboard map back as it was before this process typed: the keys it
// gave characters to for typing are emptied now rather than once typing has
// paused for a while. For the end of the process, whatever ends it; it waits
// only for a typing call underway and for the window typed into to read its keys.
void restore_keyboard_maps();

// For the start of the process: undoes what an earlier run killed in the middle
// left on the keyboard of the display (DISPLAY): the keys it may have left held,
// and the spare keycodes it left bound, from the marks it leaves while it holds
// them. Nothing the user did is touched.
void repair_keyboard_left_by_earlier_run();

}  // namespace tessaroune::platform
