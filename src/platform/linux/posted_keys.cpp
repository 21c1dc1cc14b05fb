// Posted key events through XTest.
//
// A character is typed by the key that carries its keysym, with Shift when the
// keysym is on the key's second level. Characters no key carries (accented
// letters of other layouts, symbols, characters outside the Basic Multilingual
// Plane) are bound to spare keycodes, keycodes without any keysym.
//
// A client reads a changed keyboard map lazily, when it translates the next key
// event, so a binding must not change while keys sent with it may still be
// unread: GTK translates one event at a time between its handlers, and under
// load it falls behind by hundreds of milliseconds. Bindings therefore stay in
// place while typing goes on (a character that comes again needs no new one), a
// binding is moved to another character only after it has gone unused for
// kRebindAfter, and every spare keycode is emptied again once nothing has been
// typed for kRestoreAfter, leaving the keyboard map as it was.

#include <algorithm>
#include <chrono>
#include <condition_variable>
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

using Clock = std::chrono::steady_clock;

// Time for clients to take in a new binding before the keys that use it arrive.
constexpr auto kMappingSettle = std::chrono::milliseconds(10);
constexpr auto kRebindAfter = std::chrono::milliseconds(500);
constexpr auto kRestoreAfter = std::chrono::milliseconds(1000);

class KeyboardMap {
 public:
  explicit KeyboardMap(Display* display) {
    XDisplayKeycodes(display, &min_, &max_);
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min_), max_ - min_ + 1, &per_);
    if (syms) {
      syms_.assign(syms, syms + static_cast<std::size_t>(max_ - min_ + 1) * static_cast<std::size_t>(per_));
      XFree(syms);
    } else {
      per_ = 0;
    }
  }

  // The keycode that carries `keysym` on `level` (0: no modifier, 1: Shift).
  std::optional<KeyCode> keycode_at(KeySym keysym, int level) const {
    if (per_ <= level) return std::nullopt;
    for (int kc = min_; kc <= max_; ++kc)
      if (at(kc, level) == keysym) return static_cast<KeyCode>(kc);
    return std::nullopt;
  }

  bool empty(KeyCode kc) const {
    for (int i = 0; i < per_; ++i)
      if (at(kc, i) != NoSymbol) return false;
    return per_ > 0;
  }

  KeySym first(KeyCode kc) const { return per_ > 0 ? at(kc, 0) : NoSymbol; }

  int min() const { return min_; }
  int max() const { return max_; }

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

// The spare keycodes this process has bound, per display; shared by every connection.
struct Binding {
  KeyCode keycode;
  KeySym keysym;
  Clock::time_point last_used;
};

struct DisplayBindings {
  std::vector<Binding> bindings;
  Clock::time_point last_activity{};
  bool restorer_running = false;
};

struct SpareBindings {
  std::mutex mutex;
  std::condition_variable activity;
  std::map<std::string, DisplayBindings> displays;  // by display name

  // Never destroyed: the restorer thread may outlive static destruction.
  static SpareBindings& instance() {
    static auto* bindings = new SpareBindings;
    return *bindings;
  }
};

// Empties the spare keycodes of `name` once it has been idle for kRestoreAfter.
void restore_when_idle(std::string name) {
  auto& all = SpareBindings::instance();
  std::unique_lock lock(all.mutex);
  auto& state = all.displays[name];
  while (Clock::now() < state.last_activity + kRestoreAfter)
    all.activity.wait_until(lock, state.last_activity + kRestoreAfter);
  if (Display* d = XOpenDisplay(name.c_str())) {
    const KeyboardMap map(d);
    for (const auto& b : state.bindings)
      if (map.first(b.keycode) == b.keysym) unbind(d, b.keycode);  // untouched by anyone else since
    XSync(d, False);
    XCloseDisplay(d);
  }
  state.bindings.clear();
  state.restorer_running = false;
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
    const std::string name = DisplayString(d);
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);

    auto& all = SpareBindings::instance();
    std::unique_lock lock(all.mutex);
    auto& state = all.displays[name];
    KeyboardMap map(d);
    // A binding whose keycode carries something else now (a new layout) is no longer ours.
    std::erase_if(state.bindings, [&](const Binding& b) { return map.first(b.keycode) != b.keysym; });

    Status result;
    for (KeySym ks : keysyms) {
      auto key = key_for(d, map, state, ks);
      if (!key.ok()) {
        result = std::move(key).error().context("failed to create unicode key-down event");
        break;
      }
      auto [keycode, with_shift] = *key;
      if (with_shift && shift) XTestFakeKeyEvent(d, shift, True, CurrentTime);
      bool down = XTestFakeKeyEvent(d, keycode, True, CurrentTime);
      bool up = down && XTestFakeKeyEvent(d, keycode, False, CurrentTime);
      if (with_shift && shift) XTestFakeKeyEvent(d, shift, False, CurrentTime);
      for (auto& b : state.bindings)
        if (b.keycode == keycode) b.last_used = Clock::now();
      if (!down) {
        result = Error("failed to create unicode key-down event");
        break;
      }
      if (!up) {
        result = Error("failed to create unicode key-up event");
        break;
      }
    }
    XSync(d, False);

    state.last_activity = Clock::now();
    all.activity.notify_all();
    if (!state.bindings.empty() && !state.restorer_running) {
      try {
        std::thread(restore_when_idle, name).detach();
        state.restorer_running = true;
      } catch (...) {
        // No thread: the bindings stay until the next typing starts one.
      }
    }
    return result;
  }

 private:
  // The keycode to press for `keysym`, and whether Shift goes with it; binds a spare
  // keycode when no key carries the keysym.
  static support::Result<std::pair<KeyCode, bool>> key_for(Display* d, KeyboardMap& map, DisplayBindings& state,
                                                           KeySym keysym) {
    for (const auto& b : state.bindings)
      if (b.keysym == keysym) return std::pair{b.keycode, false};
    if (auto plain = map.keycode_at(keysym, 0)) return std::pair{*plain, false};
    if (auto shifted = map.keycode_at(keysym, 1)) return std::pair{*shifted, true};

    std::optional<KeyCode> spare;
    for (int kc = map.min(); kc <= map.max() && !spare; ++kc)
      if (map.empty(static_cast<KeyCode>(kc))) spare = static_cast<KeyCode>(kc);
    if (spare) {
      state.bindings.push_back({*spare, keysym, Clock::now()});
    } else {
      if (state.bindings.empty()) return Error("no spare keycode to carry the character");
      // Move the binding that has gone unused longest, once clients have surely read its keys.
      auto oldest = std::min_element(state.bindings.begin(), state.bindings.end(),
                                     [](const Binding& a, const Binding& b) { return a.last_used < b.last_used; });
      std::this_thread::sleep_until(oldest->last_used + kRebindAfter);
      oldest->keysym = keysym;
      oldest->last_used = Clock::now();
      spare = oldest->keycode;
    }
    bind(d, *spare, keysym);
    XSync(d, False);
    std::this_thread::sleep_for(kMappingSettle);
    map = KeyboardMap(d);
    return std::pair{*spare, false};
  }

  std::optional<std::string> display_;
};

}  // namespace

std::shared_ptr<PostedKeys> make_xtest_posted_keys(std::optional<std::string> display) {
  return std::make_shared<XTestPostedKeys>(std::move(display));
}

}  // namespace tessaroune::platform
