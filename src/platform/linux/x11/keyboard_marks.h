#pragma once
// What this process has done to the keyboard of an X display, written on the
// display's root window while it holds, so that a run killed in the middle
// (SIGKILL, a crash) can be undone by the next one:
// - the keys it may hold pressed while one send of keys is under way (a key's
//   press and its release can be split by the death of the process between two
//   writes to the server, or of xdotool between its two events);
// - what it put on spare keycodes and has not emptied yet.
//
// Only what a mark names is undone, and a spare keycode only while it still
// carries exactly what the mark says: a binding the user (or any other client)
// made since is left alone. The marks are the application's: one runs per user
// and display (the single-instance lock), so at start-up the marks found are
// those of an earlier run.

#include <array>
#include <map>
#include <vector>

#include "platform/linux/x11/display.h"

namespace tessaroune::platform::linux_detail {

// Marks `keycodes` as possibly held from now on, until the KeysUnderWay ends.
// The mark and its removal go out in the same stream of requests as the keys
// themselves, so the server sees the mark before the first press and its
// removal after the last release; nothing is waited for here (the caller
// flushes or syncs with the keys).
class KeysUnderWay {
 public:
  KeysUnderWay(Display* display, const std::vector<KeyCode>& keycodes);
  ~KeysUnderWay();
  KeysUnderWay(const KeysUnderWay&) = delete;
  KeysUnderWay& operator=(const KeysUnderWay&) = delete;

 private:
  Display* display_;
};

// A spare keycode as this process bound it: the keysyms it carries now, and the
// XKB layout of what it carried before (an empty key has no keysyms).
struct MarkedKeycode {
  std::vector<KeySym> bound;
  std::array<int, XkbNumKbdGroups> original_types{};
  unsigned char original_group_info = 0;
  int original_width = 0;
};

// Records what this process's spare keycodes carry now; an empty map removes the record.
void mark_spare_keycodes(Display* display, const std::map<KeyCode, MarkedKeycode>& bound);
// The record as the server holds it (for tests, and the repair).
std::map<KeyCode, MarkedKeycode> marked_spare_keycodes(Display* display);
// The keycodes the mark of keys under way names; empty without one.
std::vector<KeyCode> marked_keys_under_way(Display* display);

// Lets go of those of `keycodes` that are down now; gives them.
std::vector<KeyCode> release_keys_down(Display* display, const std::vector<KeyCode>& keycodes);

// What the marks of an earlier run named and undid: keys let go, spare keycodes emptied.
struct KeyboardRepair {
  std::vector<KeyCode> released;
  std::vector<KeyCode> emptied;
};

// Lets go of every key an earlier run's mark names that is down now, empties the
// spare keycodes it left that still carry what it put there, and removes both marks.
KeyboardRepair repair_keyboard_left_by_earlier_run(Display* display);

}  // namespace tessaroune::platform::linux_detail
