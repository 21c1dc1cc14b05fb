// Posted key events through XTest. Characters are typed by the keys that carry
// them, spare keycodes bound where none does (platform/linux/x_keymap.h).

#include <algorithm>
#include <vector>

#include "platform/linux/x_display.h"
#include "platform/linux/x_keymap.h"
#include "platform/posted_keys.h"

namespace tessaroune::platform {
namespace {

using linux_detail::XDisplay;
using support::Error;
using support::Status;

KeySym keysym_of(Key key) {
  switch (key) {
    case Key::Return: return XK_Return;
    case Key::Insert: return XK_Insert;
  }
  return NoSymbol;
}

struct ModifierKey {
  unsigned mask;
  KeySym keysym;
};
constexpr ModifierKey kModifierKeys[] = {
    {kShiftMask, XK_Shift_L},
    {kControlMask, XK_Control_L},
};

class XTestPostedKeys final : public PostedKeys {
 public:
  explicit XTestPostedKeys(std::optional<std::string> display) : display_(std::move(display)) {}

  Status press(KeyChord chord) override {
    XDisplay display(display_);
    if (auto why = display.xtest_unavailable()) return std::move(*why).context("cannot post keys through XTest");
    Display* d = display.get();
    const KeyCode keycode = XKeysymToKeycode(d, keysym_of(chord.key));
    if (keycode == 0) return Error(std::string("no X key carries ") + XKeysymToString(keysym_of(chord.key)));

    std::vector<KeyCode> modifiers;
    for (const auto& m : kModifierKeys) {
      if (!(chord.modifiers & m.mask)) continue;
      KeyCode mk = XKeysymToKeycode(d, m.keysym);
      if (mk != 0 && std::find(modifiers.begin(), modifiers.end(), mk) == modifiers.end()) modifiers.push_back(mk);
    }
    auto release_modifiers = [&] {
      for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
    };
    for (KeyCode mk : modifiers) XTestFakeKeyEvent(d, mk, True, CurrentTime);
    if (!XTestFakeKeyEvent(d, keycode, True, CurrentTime)) {
      release_modifiers();
      (void)display.sync();
      return Error("XTest refused the key press");
    }
    const bool up = XTestFakeKeyEvent(d, keycode, False, CurrentTime);
    release_modifiers();
    if (auto refused = display.sync()) return std::move(*refused).context("XTest refused the key press");
    if (!up) return Error("XTest refused the key release");
    return {};
  }

  Status type_text(std::string_view text) override {
    const std::vector<KeySym> keysyms = linux_detail::keysyms_of(text);

    XDisplay display(display_);
    if (auto why = display.xtest_unavailable()) return std::move(*why).context("cannot post keys through XTest");
    Display* d = display.get();
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);

    linux_detail::KeymapLease keymap(d);
    // A text that cannot be typed whole is not begun: the caller's fallback types all of
    // it again, so a part sent here would arrive twice.
    if (keymap.spare_capacity() == 0) {
      for (KeySym ks : keysyms)
        if (keymap.needs_spare(ks)) return Error("no spare keycode to carry the character");
    }

    Status result;
    for (KeySym ks : keysyms) {
      auto key = keymap.key_for(ks);
      if (!key.ok()) {
        result = std::move(key).error();
        break;
      }
      auto [keycode, with_shift] = *key;
      if (with_shift && shift) XTestFakeKeyEvent(d, shift, True, CurrentTime);
      bool down = XTestFakeKeyEvent(d, keycode, True, CurrentTime);
      bool up = down && XTestFakeKeyEvent(d, keycode, False, CurrentTime);
      if (with_shift && shift) XTestFakeKeyEvent(d, shift, False, CurrentTime);
      keymap.used(keycode);
      if (!down) {
        result = Error("XTest refused the key press");
        break;
      }
      if (!up) {
        result = Error("XTest refused the key release");
        break;
      }
    }
    if (auto refused = display.sync(); refused && result.ok())
      result = std::move(*refused).context("XTest refused the key press");
    return result;
  }

 private:
  std::optional<std::string> display_;
};

}  // namespace

std::shared_ptr<PostedKeys> make_xtest_posted_keys(std::optional<std::string> display) {
  return std::make_shared<XTestPostedKeys>(std::move(display));
}

}  // namespace tessaroune::platform
