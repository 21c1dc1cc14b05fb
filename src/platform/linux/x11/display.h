#pragma once
// A display connection, closed when it goes out of scope: a call's own for the
// length of that call, or an X worker's for the worker's life (x11/worker.h).
//
// Xlib's default error handler ends the process on any protocol error. Errors on
// the connections opened here are caught and kept on the connection until the
// next sync reports them, so that a refused request is the failure of the call
// that made it; errors on every other connection of the process (the
// toolkit's) still go to the handler that was there before.

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlib's Status macro would rename support::Status; no Xlib header may follow.
#undef Status

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "support/error.h"

namespace tessaroune::platform::linux_detail {

// The display `name` stands for (DISPLAY when unset), quoted, for messages.
inline std::string shown_display_name(const std::optional<std::string>& name) {
  const char* shown = XDisplayName(name ? name->c_str() : nullptr);
  return "\"" + std::string(shown ? shown : "") + "\"";
}

// The atom's name; empty for None or an atom the server does not know.
inline std::string atom_name(Display* display, Atom atom) {
  char* name = atom == None ? nullptr : XGetAtomName(display, atom);
  if (!name) return {};
  std::string out(name);
  XFree(name);
  return out;
}

class XErrorTrap {
 public:
  // Never destroyed: a connection may still be in use during static destruction.
  static XErrorTrap& instance() {
    static auto* trap = new XErrorTrap;
    return *trap;
  }

  void watch(Display* display) {
    std::call_once(installed_, [this] { previous_ = XSetErrorHandler(&XErrorTrap::handle); });
    std::lock_guard lock(mutex_);
    // A closed connection's address may come back for a new one before it is forgotten.
    auto& watched = watched_[display];
    ++watched.count;
    watched.first_error.reset();
    watched.lost = false;
  }
  // Marks `display`'s connection as lost (the server went away or closed it).
  // Xlib then fails every call on it at once instead of reading or waiting.
  void lose(Display* display) {
    std::lock_guard lock(mutex_);
    if (auto it = watched_.find(display); it != watched_.end()) it->second.lost = true;
  }
  bool lost(Display* display) const {
    std::lock_guard lock(mutex_);
    auto it = watched_.find(display);
    return it != watched_.end() && it->second.lost;
  }
  void forget(Display* display) {
    std::lock_guard lock(mutex_);
    auto it = watched_.find(display);
    if (it != watched_.end() && --it->second.count == 0) watched_.erase(it);
  }
  // The first error caught on `display` since it was watched or last taken, as
  // Xlib describes it; taking it forgets it, so that the next take reports
  // only what later requests caused.
  std::optional<std::string> take_error(Display* display) {
    std::lock_guard lock(mutex_);
    auto it = watched_.find(display);
    if (it == watched_.end()) return std::nullopt;
    return std::exchange(it->second.first_error, std::nullopt);
  }

 private:
  static int handle(Display* display, XErrorEvent* event) {
    auto& trap = instance();
    // Described before taking the lock: Xlib takes its own locks for its error texts.
    char text[256] = {};
    XGetErrorText(display, event->error_code, text, sizeof text);
    XErrorHandler previous = nullptr;
    {
      std::lock_guard lock(trap.mutex_);
      auto it = trap.watched_.find(display);
      if (it != trap.watched_.end()) {
        if (!it->second.first_error)
          it->second.first_error = "X error " + std::string(text) + " (request " +
                                   std::to_string(event->request_code) + "." + std::to_string(event->minor_code) + ")";
        return 0;
      }
      previous = trap.previous_;
    }
    return previous ? previous(display, event) : 0;
  }

  std::once_flag installed_;
  XErrorHandler previous_ = nullptr;
  mutable std::mutex mutex_;
  struct Watched {
    int count = 0;
    std::optional<std::string> first_error;
    bool lost = false;
  };
  std::map<Display*, Watched> watched_;
};

class XDisplay {
 public:
  explicit XDisplay(const std::optional<std::string>& name)
      : name_(name ? *name : std::string()), display_(XOpenDisplay(name ? name->c_str() : nullptr)) {
    if (!display_) return;
    XErrorTrap::instance().watch(display_);
    // A lost connection is this connection's failure, not the end of the
    // process: the process-wide handler (XSetIOErrorHandler) runs first and
    // returns for connections like this one, then this marks it lost and
    // returns, and Xlib fails each later call on it.
    XSetIOErrorExitHandler(
        display_, [](Display* d, void*) { XErrorTrap::instance().lose(d); }, nullptr);
  }
  ~XDisplay() {
    if (!display_) return;
    // Closing flushes what is still queued; its errors are caught too.
    XCloseDisplay(display_);
    XErrorTrap::instance().forget(display_);
  }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  Display* get() const { return display_; }
  // Whether the connection was lost (see the constructor).
  bool lost() const { return display_ && XErrorTrap::instance().lost(display_); }

  // Why this connection cannot post key events, if it cannot.
  std::optional<support::Error> xtest_unavailable() const {
    if (!display_) return support::Error("cannot open X display " + shown_name());
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display_, &event_base, &error_base, &major, &minor))
      return support::Error("X display " + shown_name() + " has no XTEST extension");
    return std::nullopt;
  }

  // Waits until the server has handled every request sent so far; the first X error
  // any of them caused since the previous sync, if one did.
  std::optional<support::Error> sync() const {
    if (!display_) return support::Error("cannot open X display " + shown_name());
    XSync(display_, False);
    if (lost()) return support::Error("the connection to X display " + shown_name() + " is lost");
    if (auto error = XErrorTrap::instance().take_error(display_)) return support::Error(*error);
    return std::nullopt;
  }

 private:
  std::string shown_name() const {
    return shown_display_name(name_.empty() ? std::nullopt : std::optional<std::string>(name_));
  }

  std::string name_;
  Display* display_;
};

}  // namespace tessaroune::platform::linux_detail
