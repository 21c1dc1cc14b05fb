#pragma once
// A display connection of one call, closed when it goes out of scope.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlib's Status macro would rename support::Status; no Xlib header may follow.
#undef Status

#include <optional>
#include <string>

#include "support/error.h"

namespace tessaroune::platform::linux_detail {

class XDisplay {
 public:
  explicit XDisplay(const std::optional<std::string>& name)
      : name_(name ? *name : std::string()), display_(XOpenDisplay(name ? name->c_str() : nullptr)) {}
  ~XDisplay() {
    if (display_) XCloseDisplay(display_);
  }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  Display* get() const { return display_; }

  // Why this connection cannot post key events, if it cannot.
  std::optional<support::Error> xtest_unavailable() const {
    if (!display_) return support::Error("cannot open X display " + shown_name());
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display_, &event_base, &error_base, &major, &minor))
      return support::Error("X display " + shown_name() + " has no XTEST extension");
    return std::nullopt;
  }

 private:
  std::string shown_name() const {
    const char* shown = XDisplayName(name_.empty() ? nullptr : name_.c_str());
    return "\"" + std::string(shown ? shown : "") + "\"";
  }

  std::string name_;
  Display* display_;
};

}  // namespace tessaroune::platform::linux_detail
