#pragma once
// System-wide keyboard shortcuts: a handler called on each press and each
// release of a registered shortcut, wherever the keyboard focus is.

#include <functional>
#include <memory>
#include <string>

#include "support/error.h"

namespace tessaroune::platform {

enum class ShortcutState { Pressed, Released };

class GlobalShortcuts {
 public:
  using Handler = std::function<void(ShortcutState)>;
  virtual ~GlobalShortcuts() = default;
  // `shortcut` is the canonical shortcut text («Cmd+Shift+L»). Fails when it
  // cannot be parsed or the system refuses it (taken by another program).
  virtual support::Status register_shortcut(const std::string& shortcut, Handler handler) = 0;
  virtual support::Status unregister_shortcut(const std::string& shortcut) = 0;
};

}  // namespace tessaroune::platform
