// Posted key events through XTest.
//
// A character is typed by the key that carries its keysym without modifiers.
// Characters no key carries that way (capitals, accented letters, symbols,
// characters outside the Basic Multilingual Plane) are bound for the moment to
// spare keycodes (keycodes without any keysym), typed, and the keycodes are
// emptied again afterwards, so the user's keyboard map is left as it was.

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/x_display.h"
#include "platform/posted_keys.h"
#include "support/utf8.h"

namespace tessaroune::platform {
namespace {

using linux_detail::XDisplay;
using support::Error;
using support::Status;

// Quartz modifier flags and the X keys that stand for them; Command is Control here,
// the modifier of the Linux paste shortcut.
struct ModifierKey {
  std::uint64_t flag;
  KeySym keysym;
};
constexpr ModifierKey kModifierKeys[] = {
    {0x20000, XK_Shift_L},    // Shift
    {0x40000, XK_Control_L},  // Control
    {0x80000, XK_Alt_L},      // Option
    {0x100000, XK_Control_L}, // Command
};

std::optional<KeySym> keysym_for_key_code(std::uint16_t key_code) {
  switch (key_code) {
    case kKeyCodeReturn: return XK_Return;
    case kKeyCodeV: return XK_v;
    default: return std::nullopt;
  }
}

KeySym keysym_for_character(char32_t c) {
  switch (c) {
    case U'\t': return XK_Tab;
    case U'\r':
    case U'\n': return XK_Return;
    default: break;
  }
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return static_cast<KeySym>(c);
  return static_cast<KeySym>(0x01000000u | static_cast<std::uint32_t>(c));
}

// Time for clients to take in a changed keyboard map before keys that use it arrive,
// and to handle those keys before the map changes again.
constexpr auto kMappingSettle = std::chrono::milliseconds(10);
constexpr auto kBeforeRestore = std::chrono::milliseconds(40);

// Spare keycodes are shared by every connection of this process.
std::mutex& remap_mutex() {
  static std::mutex mutex;
  return mutex;
}

class KeyboardMap {
 public:
  explicit KeyboardMap(Display* display) {
    XDisplayKeycodes(display, &min_, &max_);
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min_), max_ - min_ + 1, &per_);
    if (syms) {
      syms_.assign(syms, syms + static_cast<std::size_t>(max_ - min_ + 1) * static_cast<std::size_t>(per_));
      XFree(syms);
    }
  }

  // The keycode that gives `keysym` without modifiers.
  std::optional<KeyCode> plain_keycode(KeySym keysym) const {
    for (int kc = min_; kc <= max_ && per_ > 0; ++kc)
      if (at(kc, 0) == keysym) return static_cast<KeyCode>(kc);
    return std::nullopt;
  }

  std::vector<KeyCode> spare_keycodes() const {
    std::vector<KeyCode> spare;
    for (int kc = min_; kc <= max_ && per_ > 0; ++kc) {
      bool empty = true;
      for (int i = 0; i < per_ && empty; ++i) empty = at(kc, i) == NoSymbol;
      if (empty) spare.push_back(static_cast<KeyCode>(kc));
    }
    return spare;
  }

 private:
  KeySym at(int kc, int level) const {
    return syms_[static_cast<std::size_t>(kc - min_) * static_cast<std::size_t>(per_) + static_cast<std::size_t>(level)];
  }

  int min_ = 0, max_ = -1, per_ = 0;
  std::vector<KeySym> syms_;
};

void bind(Display* display, KeyCode keycode, KeySym keysym) {
  KeySym both[2] = {keysym, keysym};  // the same keysym with and without Shift
  XChangeKeyboardMapping(display, keycode, 2, both, 1);
}

void unbind(Display* display, KeyCode keycode) {
  KeySym none[2] = {NoSymbol, NoSymbol};
  XChangeKeyboardMapping(display, keycode, 2, none, 1);
}

class XTestPostedKeys final : public PostedKeys {
 public:
  explicit XTestPostedKeys(std::optional<std::string> display) : display_(std::move(display)) {}

  Status post_key_event(std::uint16_t key_code, std::uint64_t flags) override {
    XDisplay display(display_);
    if (auto why = display.xtest_unavailable()) return std::move(*why).context("failed to create XTest event source");
    Display* d = display.get();
    auto keysym = keysym_for_key_code(key_code);
    KeyCode keycode = keysym ? XKeysymToKeycode(d, *keysym) : 0;
    if (keycode == 0)
      return Error("no X key for key code " + std::to_string(key_code)).context("failed to create key-down event");

    std::vector<KeyCode> modifiers;
    for (const auto& m : kModifierKeys) {
      if (!(flags & m.flag)) continue;
      KeyCode mk = XKeysymToKeycode(d, m.keysym);
      if (mk != 0 && std::find(modifiers.begin(), modifiers.end(), mk) == modifiers.end()) modifiers.push_back(mk);
    }
    auto release_modifiers = [&] {
      for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
      XSync(d, False);
    };
    for (KeyCode mk : modifiers) XTestFakeKeyEvent(d, mk, True, CurrentTime);
    if (!XTestFakeKeyEvent(d, keycode, True, CurrentTime)) {
      release_modifiers();
      return Error("failed to create key-down event");
    }
    if (!XTestFakeKeyEvent(d, keycode, False, CurrentTime)) {
      release_modifiers();
      return Error("failed to create key-up event");
    }
    release_modifiers();
    return {};
  }

  Status post_unicode_chunk(std::string_view chunk) override {
    const std::string text = support::is_valid_utf8(chunk) ? std::string(chunk) : support::utf8_lossy(chunk);
    std::vector<KeySym> keysyms;
    for (std::size_t pos = 0; pos < text.size();) keysyms.push_back(keysym_for_character(support::utf8_next(text, pos)));

    XDisplay display(display_);
    if (auto why = display.xtest_unavailable()) return std::move(*why).context("failed to create XTest event source");
    Display* d = display.get();

    std::lock_guard lock(remap_mutex());
    const KeyboardMap map(d);
    const std::vector<KeyCode> spare = map.spare_keycodes();

    std::size_t next = 0;
    while (next < keysyms.size()) {
      // One run of characters whose unbound keysyms fit on the spare keycodes at once.
      std::map<KeySym, KeyCode> bound;
      std::vector<KeyCode> taps;
      std::size_t end = next;
      for (; end < keysyms.size(); ++end) {
        KeySym ks = keysyms[end];
        if (auto plain = map.plain_keycode(ks)) {
          taps.push_back(*plain);
          continue;
        }
        auto found = bound.find(ks);
        if (found != bound.end()) {
          taps.push_back(found->second);
          continue;
        }
        if (bound.size() == spare.size()) break;
        KeyCode kc = spare[bound.size()];
        bound.emplace(ks, kc);
        taps.push_back(kc);
      }
      if (end == next)
        return Error("no spare keycode to carry the character").context("failed to create unicode key-down event");

      if (!bound.empty()) {
        for (const auto& [ks, kc] : bound) bind(d, kc, ks);
        XSync(d, False);
        std::this_thread::sleep_for(kMappingSettle);
      }
      Status tapped = tap_all(d, taps);
      if (!bound.empty()) {
        XSync(d, False);
        std::this_thread::sleep_for(kBeforeRestore);
        for (const auto& entry : bound) unbind(d, entry.second);
        XSync(d, False);
      }
      if (!tapped.ok()) return tapped;
      next = end;
    }
    return {};
  }

 private:
  static Status tap_all(Display* d, const std::vector<KeyCode>& taps) {
    for (KeyCode kc : taps) {
      if (!XTestFakeKeyEvent(d, kc, True, CurrentTime)) return Error("failed to create unicode key-down event");
      if (!XTestFakeKeyEvent(d, kc, False, CurrentTime)) return Error("failed to create unicode key-up event");
    }
    XSync(d, False);
    return {};
  }

  std::optional<std::string> display_;
};

}  // namespace

std::shared_ptr<PostedKeys> make_xtest_posted_keys(std::optional<std::string> display) {
  return std::make_shared<XTestPostedKeys>(std::move(display));
}

}  // namespace tessaroune::platform
