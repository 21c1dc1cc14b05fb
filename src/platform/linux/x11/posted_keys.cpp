// Posted key events through XTest. Characters are typed by the keys that carry
// them in the layout group in force, spare keycodes bound where none does
// (platform/linux/x11/keymap.h); the keyboard session gets the keyboard ready
// for each send (x11/keyboard_session.h).
// The text announced by expect_text() lets each piece bind ahead for the pieces
// that follow it.

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/linux/x11/display.h"
#include "platform/linux/x11/keyboard_session.h"
#include "platform/linux/x11/keymap.h"
#include "platform/posted_keys.h"

namespace tessaroune::platform {
namespace {

using linux_detail::KeySend;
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
  explicit XTestPostedKeys(std::shared_ptr<linux_detail::X11KeyboardSession> session) : session_(std::move(session)) {}

  // The chord carries its own modifiers and no others: the session lets go of the user's first.
  Status press(KeyChord chord) override {
    return session_->send([&](KeySend& send) { return press_on(send, chord); }, /*pause_caps_lock=*/false);
  }

  void expect_text(std::string_view text) override {
    std::vector<char32_t> expected = linux_detail::characters_of(text);
    // The pieces come without their line feeds.
    std::erase(expected, U'\n');
    std::lock_guard lock(mutex_);
    expected_ = std::move(expected);
    next_ = 0;
  }

  Status type_text(std::string_view text) override {
    const std::vector<char32_t> characters = linux_detail::characters_of(text);
    // What the spare keycodes are bound for: this piece, and the expected text after it.
    std::vector<char32_t> ahead = characters;
    {
      std::lock_guard lock(mutex_);
      const bool follows = expected_.size() - next_ >= characters.size() &&
                           std::equal(characters.begin(), characters.end(), expected_.begin() + static_cast<std::ptrdiff_t>(next_));
      if (follows) {
        next_ += characters.size();
        ahead.insert(ahead.end(), expected_.begin() + static_cast<std::ptrdiff_t>(next_), expected_.end());
      } else {
        expected_.clear();
        next_ = 0;
      }
    }
    return session_->send([&](KeySend& send) { return type_on(send, characters, ahead); });
  }

 private:
  Status press_on(KeySend& send, KeyChord chord) {
    Display* d = send.display();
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
    // Every press and release below goes out in one write with the mark around them.
    std::vector<KeyCode> pressed = modifiers;
    pressed.push_back(keycode);
    bool up = false;
    const bool down = send.marked(pressed, [&] {
      for (KeyCode mk : modifiers) XTestFakeKeyEvent(d, mk, True, CurrentTime);
      if (!XTestFakeKeyEvent(d, keycode, True, CurrentTime)) {
        release_modifiers();
        return false;
      }
      up = XTestFakeKeyEvent(d, keycode, False, CurrentTime);
      release_modifiers();
      return true;
    });
    if (auto refused = send.sync(); refused || !down)
      return refused ? std::move(*refused).context("XTest refused the key press") : Error("XTest refused the key press");
    if (!up) return Error("XTest refused the key release");
    return {};
  }

  Status type_on(KeySend& send, const std::vector<char32_t>& characters, const std::vector<char32_t>& ahead) {
    Display* d = send.display();
    linux_detail::KeymapLease keymap(d, session_->spare_bindings());
    // A text that cannot be typed whole is not begun: the caller's fallback types all of
    // it again, so a part sent here would arrive twice.
    if (keymap.spare_capacity() == 0) {
      for (char32_t c : characters)
        if (keymap.needs_spare(c)) return Error("no spare keycode to carry the character");
    }

    // The first key event posted after keys of the user's keyboard has every client
    // read the map again (announce_keyboard_state): the release of a key that is not
    // down takes that turn, and the state is announced before the first key of the
    // text. The server lets such a release go by without passing it to any window,
    // so no application sees a key for it.
    if (const KeyCode silent = keymap.silent_keycode()) {
      XTestFakeKeyEvent(d, silent, False, CurrentTime);
      linux_detail::announce_keyboard_state(d);
    }

    const KeyCode shift = keymap.shift_keycode(), level3 = keymap.level3_keycode();
    Status result;
    for (std::size_t from = 0; from < characters.size() && result.ok();) {
      auto bound = keymap.prepare(ahead, from);
      if (!bound.ok()) {
        result = std::move(bound).error();
        break;
      }
      const std::size_t end = std::min(*bound, characters.size());
      std::vector<KeyCode> pressed{shift, level3};
      for (std::size_t i = from; i < end; ++i)
        if (auto key = keymap.key_for(characters[i])) pressed.push_back(key->keycode);
      send.marked(pressed, [&] { send_keys(d, keymap, characters, from, end, result); });
      // The keys are at the server before the bindings they used count as used.
      if (auto refused = send.sync(); refused && result.ok())
        result = std::move(*refused).context("XTest refused the key press");
      for (std::size_t i = from; i < end; ++i) keymap.used(characters[i]);
      from = end;
    }
    if (auto refused = send.sync(); refused && result.ok())
      result = std::move(*refused).context("XTest refused the key press");
    return result;
  }

  // Sends the keys of `characters[from, end)`; the first failure goes to `result`.
  static void send_keys(Display* d, const linux_detail::KeymapLease& keymap, const std::vector<char32_t>& characters,
                        std::size_t from, std::size_t end, Status& result) {
    const KeyCode shift = keymap.shift_keycode(), level3 = keymap.level3_keycode();
    for (std::size_t i = from; i < end; ++i) {
      auto key = keymap.key_for(characters[i]);
      if (!key) {
        result = Error("no key carries the character");
        break;
      }
      if (key->latched) {
        // The level and the group of a spare keycode hold for this one key: the
        // server lets go of latches at the next key. The group goes after the
        // modifiers, which latched after it would let it go.
        if (key->modifiers) XkbLatchModifiers(d, XkbUseCoreKbd, key->modifiers, key->modifiers);
        if (key->group_latch) XkbLatchGroup(d, XkbUseCoreKbd, static_cast<unsigned>(key->group_latch));
      }
      const bool with_shift = !key->latched && (key->modifiers & ShiftMask) && shift;
      const bool with_level3 = !key->latched && (key->modifiers & ~static_cast<unsigned>(ShiftMask)) && level3;
      if (with_shift) XTestFakeKeyEvent(d, shift, True, CurrentTime);
      if (with_level3) XTestFakeKeyEvent(d, level3, True, CurrentTime);
      bool down = XTestFakeKeyEvent(d, key->keycode, True, CurrentTime);
      bool up = down && XTestFakeKeyEvent(d, key->keycode, False, CurrentTime);
      if (with_level3) XTestFakeKeyEvent(d, level3, False, CurrentTime);
      if (with_shift) XTestFakeKeyEvent(d, shift, False, CurrentTime);
      if (!down) {
        result = Error("XTest refused the key press");
        break;
      }
      if (!up) {
        result = Error("XTest refused the key release");
        break;
      }
    }
  }

  std::shared_ptr<linux_detail::X11KeyboardSession> session_;
  std::mutex mutex_;
  std::vector<char32_t> expected_;  // announced by expect_text()
  std::size_t next_ = 0;            // where the next piece of it starts
};

}  // namespace

std::shared_ptr<PostedKeys> make_xtest_posted_keys(std::optional<std::string> display) {
  return linux_detail::make_xtest_posted_keys(std::make_shared<linux_detail::X11KeyboardSession>(std::move(display)));
}

std::shared_ptr<PostedKeys> linux_detail::make_xtest_posted_keys(std::shared_ptr<X11KeyboardSession> session) {
  return std::make_shared<XTestPostedKeys>(std::move(session));
}

}  // namespace tessaroune::platform
