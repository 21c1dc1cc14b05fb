#include "platform/linux/x_keymap.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>

#include "support/utf8.h"

namespace tessaroune::platform::linux_detail {
namespace {

using Clock = std::chrono::steady_clock;
using support::Error;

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

  std::size_t empty_count() const {
    std::size_t n = 0;
    for (int kc = min_; kc <= max_; ++kc)
      if (empty(static_cast<KeyCode>(kc))) ++n;
    return n;
  }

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

struct Binding {
  KeyCode keycode;
  KeySym keysym;
  Clock::time_point last_used;
};

}  // namespace

struct DisplayBindings {
  std::vector<Binding> bindings;
  Clock::time_point last_activity{};
  bool restorer_running = false;
};

struct KeymapLease::Map {
  explicit Map(Display* d) : map(d) {}
  KeyboardMap map;
};

namespace {

// The spare keycodes this process has bound, per display; shared by every connection.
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
  XDisplay display(name);
  if (Display* d = display.get()) {
    const KeyboardMap map(d);
    for (const auto& b : state.bindings)
      if (map.first(b.keycode) == b.keysym) unbind(d, b.keycode);  // untouched by anyone else since
    (void)display.sync();  // a refused change leaves that keycode as it is
  }
  state.bindings.clear();
  state.restorer_running = false;
}

}  // namespace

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

std::vector<KeySym> keysyms_of(std::string_view chunk) {
  const std::string text = support::is_valid_utf8(chunk) ? std::string(chunk) : support::utf8_lossy(chunk);
  std::vector<KeySym> keysyms;
  for (std::size_t pos = 0; pos < text.size();) keysyms.push_back(keysym_for_character(support::utf8_next(text, pos)));
  return keysyms;
}

KeymapLease::KeymapLease(Display* display)
    : display_(display), name_(DisplayString(display)), lock_(SpareBindings::instance().mutex) {
  state_ = &SpareBindings::instance().displays[name_];
  map_ = std::make_unique<Map>(display);
  // A binding whose keycode carries something else now (a new layout) is no longer ours.
  std::erase_if(state_->bindings, [&](const Binding& b) { return map_->map.first(b.keycode) != b.keysym; });
}

KeymapLease::~KeymapLease() {
  auto& all = SpareBindings::instance();
  state_->last_activity = Clock::now();
  all.activity.notify_all();
  if (!state_->bindings.empty() && !state_->restorer_running) {
    try {
      std::thread(restore_when_idle, name_).detach();
      state_->restorer_running = true;
    } catch (...) {
      // No thread: the bindings stay until the next typing starts one.
    }
  }
}

bool KeymapLease::needs_spare(KeySym keysym) const {
  return !map_->map.keycode_at(keysym, 0) && !map_->map.keycode_at(keysym, 1);
}

std::size_t KeymapLease::spare_capacity() const { return map_->map.empty_count() + state_->bindings.size(); }

support::Result<TypingKey> KeymapLease::key_for(KeySym keysym, const std::set<KeySym>& keep) {
  auto& map = map_->map;
  for (const auto& b : state_->bindings)
    if (b.keysym == keysym) return TypingKey{b.keycode, false};
  if (auto plain = map.keycode_at(keysym, 0)) return TypingKey{*plain, false};
  if (auto shifted = map.keycode_at(keysym, 1)) return TypingKey{*shifted, true};

  std::optional<KeyCode> spare;
  for (int kc = map.min(); kc <= map.max() && !spare; ++kc)
    if (map.empty(static_cast<KeyCode>(kc))) spare = static_cast<KeyCode>(kc);
  if (spare) {
    state_->bindings.push_back({*spare, keysym, Clock::now()});
  } else {
    // Move the binding that has gone unused longest, once clients have surely read its keys.
    Binding* oldest = nullptr;
    for (auto& b : state_->bindings)
      if (!keep.contains(b.keysym) && (!oldest || b.last_used < oldest->last_used)) oldest = &b;
    if (!oldest) return Error("no spare keycode to carry the character");
    std::this_thread::sleep_until(oldest->last_used + kRebindAfter);
    oldest->keysym = keysym;
    oldest->last_used = Clock::now();
    spare = oldest->keycode;
  }
  bind(display_, *spare, keysym);
  XSync(display_, False);
  if (auto refused = XErrorTrap::instance().first_error(display_)) return Error(*refused);
  std::this_thread::sleep_for(kMappingSettle);
  map = KeyboardMap(display_);
  return TypingKey{*spare, false};
}

void KeymapLease::used(KeyCode keycode) {
  for (auto& b : state_->bindings)
    if (b.keycode == keycode) b.last_used = Clock::now();
}

}  // namespace tessaroune::platform::linux_detail
