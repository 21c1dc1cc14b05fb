#pragma once
// Synthetic key events posted to the focused application: the first tier of
// typing and of the Return key, the second tier of the paste shortcut.
// Each call opens and closes its own connection (its own event source).
//
// Keys are named by their macOS virtual key codes and Quartz modifier flags,
// the values the insertion algorithms are written in; an implementation maps
// them onto its own keys (on X11: 36 -> Return, 9 -> v, the Command flag -> Control,
// so Command-V is the Linux paste shortcut Ctrl+V).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace tessaroune::platform {

inline constexpr std::uint16_t kKeyCodeReturn = 36;
inline constexpr std::uint16_t kKeyCodeV = 9;
inline constexpr std::uint64_t kFlagCommand = 0x100000;

class PostedKeys {
 public:
  virtual ~PostedKeys() = default;
  // Presses and releases one key with the given modifiers, no pause in between.
  virtual support::Status post_key_event(std::uint16_t key_code, std::uint64_t flags) = 0;
  // Types `chunk` (UTF-8, any characters, those outside the Basic Multilingual Plane included).
  virtual support::Status post_unicode_chunk(std::string_view chunk) = 0;
};

// XTest through libXtst. `display` nullopt opens the display named by DISPLAY.
std::shared_ptr<PostedKeys> make_xtest_posted_keys(std::optional<std::string> display = std::nullopt);

}  // namespace tessaroune::platform
