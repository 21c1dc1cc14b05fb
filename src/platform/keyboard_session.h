#pragma once
// The keyboard of the display an insertion types on, kept by one session that
// the insertion's key tiers share: the modifiers the user holds, let go of for
// the insertion's keys and pressed back after it, and what the tiers leave on
// the keyboard map for a while.

#include <memory>

#include "platform/posted_keys.h"
#include "platform/scripted_keys.h"

namespace tessaroune::platform {

class KeyboardSession {
 public:
  virtual ~KeyboardSession() = default;
  // The modifier keys the user held as an insertion began are let go of by its
  // keys (the keys carry only their own modifiers): once the insertion is over,
  // presses again those still held whose holder's letting go can be seen, so
  // that the user's next keys come with them and no key stays down that nobody
  // holds.
  virtual void press_back_held_modifiers() = 0;
  // Puts the keyboard map back as it was before the session typed: the keys it
  // gave characters to for typing are emptied now rather than once typing has
  // paused for a while. For the end of the process, whatever ends it; it waits
  // only for a typing call underway and for the window typed into to read its keys.
  virtual void restore_keyboard_maps() = 0;
  // For the start of the process: undoes what an earlier run killed in the
  // middle left on the keyboard of the display: the keys it may have left held,
  // and the spare keycodes it left bound, from the marks it leaves while it holds
  // them. Nothing the user did is touched.
  virtual void repair_keyboard_left_by_earlier_run() = 0;
};

// The key tiers of one X display and the keyboard session they share: XTest's
// posted keys and xdotool's scripted keys (on xdotool.display).
struct X11Keys {
  std::shared_ptr<KeyboardSession> keyboard;
  std::shared_ptr<PostedKeys> posted_keys;
  std::shared_ptr<ScriptedKeys> scripted_keys;
};
X11Keys make_x11_keys(XdotoolOptions xdotool = {});

}  // namespace tessaroune::platform
