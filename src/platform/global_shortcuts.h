#pragma once
// System-wide keyboard shortcuts: a handler called on each press and each
// release of a registered shortcut, wherever the keyboard focus is.
//
// Shortcut text is modifier words and one key joined by "+", the key last, every
// word in any letter case («ctrl + alt + k»). Modifier words: ALT and OPTION (alt),
// CTRL and CONTROL (control), SHIFT (shift), and CMD, COMMAND, META, SUPER,
// CMDORCTRL, CMDORCONTROL, COMMANDORCTRL, COMMANDORCONTROL (super, the command
// key). Keys are named by the values of the W3C UI Events KeyboardEvent `code`
// ("KeyL", "Digit1", "Space", "ArrowUp", "F24", "NumpadEnter", ...), by a few
// short forms of them («L», «1», «Esc», «Up», «Num1», «VolumeUp», ...), or by
// their punctuation character («,», «`», «/», ...).
//
// The canonical text of a shortcut is its modifiers in the order shift, control,
// alt, super, each as that lower-case word followed by "+", then the key's code
// value: «Cmd+Shift+Space» is "shift+super+Space". Two texts name the same
// combination exactly when their canonical texts are equal.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/utf8.h"

namespace tessaroune::platform {

enum class ShortcutState { Pressed, Released };

inline const char* debug_text(ShortcutState state) {
  return state == ShortcutState::Pressed ? "Pressed" : "Released";
}

// Modifier bits of a parsed shortcut.
inline constexpr std::uint8_t kShortcutShift = 1;
inline constexpr std::uint8_t kShortcutControl = 2;
inline constexpr std::uint8_t kShortcutAlt = 4;
inline constexpr std::uint8_t kShortcutSuper = 8;

struct Shortcut {
  std::uint8_t modifiers = 0;  // kShortcut* bits
  std::string code;            // the key's W3C code value: "KeyL", "Space", "F24"
  bool operator==(const Shortcut&) const = default;
};

namespace shortcut_detail {

using support::ascii_upper;

// The modifier bit a word stands for (compared in ASCII upper case), or 0.
inline std::uint8_t modifier_bit(std::string_view part) {
  static constexpr std::pair<std::string_view, std::uint8_t> kWords[] = {
      {"SHIFT", kShortcutShift},       {"CTRL", kShortcutControl},        {"CONTROL", kShortcutControl},
      {"ALT", kShortcutAlt},           {"OPTION", kShortcutAlt},          {"CMD", kShortcutSuper},
      {"COMMAND", kShortcutSuper},     {"META", kShortcutSuper},          {"SUPER", kShortcutSuper},
      {"CMDORCTRL", kShortcutSuper},   {"CMDORCONTROL", kShortcutSuper},  {"COMMANDORCTRL", kShortcutSuper},
      {"COMMANDORCONTROL", kShortcutSuper},
  };
  const std::string upper = ascii_upper(part);
  for (const auto& [word, bit] : kWords)
    if (upper == word) return bit;
  return 0;
}

// Every accepted key name in ASCII upper case, with the code value it stands for.
inline const std::vector<std::pair<std::string, std::string>>& key_names() {
  static const auto* table = [] {
    auto* t = new std::vector<std::pair<std::string, std::string>>;
    auto add = [t](std::string name, std::string code) { t->emplace_back(ascii_upper(name), std::move(code)); };
    for (char c = 'A'; c <= 'Z'; ++c) {
      const std::string code = std::string("Key") + c;
      add(std::string(1, c), code);
      add(code, code);
    }
    for (char c = '0'; c <= '9'; ++c) {
      const std::string code = std::string("Digit") + c;
      add(std::string(1, c), code);
      add(code, code);
      add(std::string("Numpad") + c, std::string("Numpad") + c);
      add(std::string("Num") + c, std::string("Numpad") + c);
    }
    for (int n = 1; n <= 24; ++n) add("F" + std::to_string(n), "F" + std::to_string(n));
    static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
        {"`", "Backquote"}, {"Backquote", "Backquote"}, {"\\", "Backslash"}, {"Backslash", "Backslash"},
        {"[", "BracketLeft"}, {"BracketLeft", "BracketLeft"}, {"]", "BracketRight"},
        {"BracketRight", "BracketRight"}, {",", "Comma"}, {"Comma", "Comma"}, {"=", "Equal"},
        {"Equal", "Equal"}, {"-", "Minus"}, {"Minus", "Minus"}, {".", "Period"}, {"Period", "Period"},
        {"'", "Quote"}, {"Quote", "Quote"}, {";", "Semicolon"}, {"Semicolon", "Semicolon"}, {"/", "Slash"},
        {"Slash", "Slash"},
        {"Backspace", "Backspace"}, {"CapsLock", "CapsLock"}, {"Enter", "Enter"}, {"Space", "Space"},
        {"Tab", "Tab"}, {"Delete", "Delete"}, {"End", "End"}, {"Home", "Home"}, {"Insert", "Insert"},
        {"PageDown", "PageDown"}, {"PageUp", "PageUp"}, {"NumLock", "NumLock"},
        {"PrintScreen", "PrintScreen"}, {"ScrollLock", "ScrollLock"},
        {"ArrowUp", "ArrowUp"}, {"Up", "ArrowUp"}, {"ArrowDown", "ArrowDown"}, {"Down", "ArrowDown"},
        {"ArrowLeft", "ArrowLeft"}, {"Left", "ArrowLeft"}, {"ArrowRight", "ArrowRight"},
        {"Right", "ArrowRight"}, {"Escape", "Escape"}, {"Esc", "Escape"}, {"Pause", "Pause"},
        {"PauseBreak", "Pause"},
        {"NumpadAdd", "NumpadAdd"}, {"NumAdd", "NumpadAdd"}, {"NumpadPlus", "NumpadAdd"},
        {"NumPlus", "NumpadAdd"}, {"NumpadDecimal", "NumpadDecimal"}, {"NumDecimal", "NumpadDecimal"},
        {"NumpadDivide", "NumpadDivide"}, {"NumDivide", "NumpadDivide"}, {"NumpadEnter", "NumpadEnter"},
        {"NumEnter", "NumpadEnter"}, {"NumpadEqual", "NumpadEqual"}, {"NumEqual", "NumpadEqual"},
        {"NumpadMultiply", "NumpadMultiply"}, {"NumMultiply", "NumpadMultiply"},
        {"NumpadSubtract", "NumpadSubtract"}, {"NumSubtract", "NumpadSubtract"},
        {"MediaPlayPause", "MediaPlayPause"}, {"MediaPlay", "MediaPlay"}, {"MediaPause", "MediaPause"},
        {"MediaStop", "MediaStop"}, {"MediaTrackNext", "MediaTrackNext"},
        {"MediaTrackPrevious", "MediaTrackPrevious"}, {"MediaTrackPrev", "MediaTrackPrevious"},
        {"AudioVolumeUp", "AudioVolumeUp"}, {"VolumeUp", "AudioVolumeUp"},
        {"AudioVolumeDown", "AudioVolumeDown"}, {"VolumeDown", "AudioVolumeDown"},
        {"AudioVolumeMute", "AudioVolumeMute"}, {"VolumeMute", "AudioVolumeMute"},
    };
    for (const auto& [name, code] : kNamed) add(std::string(name), std::string(code));
    return t;
  }();
  return *table;
}

}  // namespace shortcut_detail

// The code value a key name stands for, in any letter case; nullopt for a name
// that is not accepted.
inline std::optional<std::string> shortcut_key_code(std::string_view name) {
  const std::string upper = shortcut_detail::ascii_upper(name);
  for (const auto& [accepted, code] : shortcut_detail::key_names())
    if (accepted == upper) return code;
  return std::nullopt;
}

// Every code value a shortcut's key can have, each once.
inline std::vector<std::string> shortcut_key_codes() {
  std::vector<std::string> codes;
  for (const auto& entry : shortcut_detail::key_names()) {
    bool seen = false;
    for (const auto& c : codes) seen = seen || c == entry.second;
    if (!seen) codes.push_back(entry.second);
  }
  return codes;
}

// Reads a shortcut text. Fails on an empty part, a key name that is not accepted,
// a second key, a modifier after the key, or no key at all; the message says which.
inline support::Result<Shortcut> parse_shortcut(std::string_view text) {
  Shortcut shortcut;
  std::optional<std::string> key_part;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    const std::string_view part =
        support::trim_white_space(text.substr(start, plus == std::string_view::npos ? text.size() - start : plus - start));
    if (part.empty()) return support::Error("the shortcut has an empty part");
    if (const std::uint8_t bit = shortcut_detail::modifier_bit(part)) {
      if (key_part) return support::Error("modifier `" + std::string(part) + "` after the key `" + *key_part +
                                          "`; the key must come last");
      shortcut.modifiers |= bit;
    } else if (key_part) {
      return support::Error("more than one key: `" + *key_part + "` and `" + std::string(part) + "`");
    } else if (auto code = shortcut_key_code(part)) {
      key_part = std::string(part);
      shortcut.code = std::move(*code);
    } else {
      return support::Error("unknown key `" + std::string(part) + "`");
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!key_part) return support::Error("the shortcut has no key, only modifiers");
  return shortcut;
}

inline std::string canonical_text(const Shortcut& shortcut) {
  std::string out;
  if (shortcut.modifiers & kShortcutShift) out += "shift+";
  if (shortcut.modifiers & kShortcutControl) out += "control+";
  if (shortcut.modifiers & kShortcutAlt) out += "alt+";
  if (shortcut.modifiers & kShortcutSuper) out += "super+";
  return out + shortcut.code;
}

class GlobalShortcuts {
 public:
  using Handler = std::function<void(ShortcutState)>;
  virtual ~GlobalShortcuts() = default;
  // Watches the combination `shortcut` (any shortcut text; normally canonical) and
  // calls `handler` on the service's own thread for each change of its pressed
  // state: one Pressed while the key is held, however long, then one Released.
  // Registering a combination that is registered already replaces its handler.
  // Fails when the text cannot be parsed or the system refuses the combination
  // (another program holds it); nothing is registered then.
  virtual support::Status register_shortcut(const std::string& shortcut, Handler handler) = 0;
  // Stops watching the combination. Once this returns, its handler is not called
  // again. Fails when the text cannot be parsed or the combination is not registered.
  virtual support::Status unregister_shortcut(const std::string& shortcut) = 0;
};

// Passive key grabs on the root windows of an X display (nullopt: the one named
// by DISPLAY), served by a connection and a thread of the service's own. The
// display is opened at the first registration (again at the next one, when that
// failed); until then nothing is grabbed.
std::shared_ptr<GlobalShortcuts> make_x11_global_shortcuts(std::optional<std::string> display = std::nullopt);

}  // namespace tessaroune::platform
