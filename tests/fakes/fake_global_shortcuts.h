#pragma once
// A global-shortcut service that records registrations, can refuse them, and
// lets a test press and release a registered shortcut.

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/global_shortcuts.h"
#include "support/error.h"

namespace tessaroune::fakes {

class FakeGlobalShortcuts final : public platform::GlobalShortcuts {
 public:
  support::Status register_shortcut(const std::string& shortcut, Handler handler) override;
  // Fails for a text that is not registered, as the X11 service does.
  support::Status unregister_shortcut(const std::string& shortcut) override;

  // Registrations of this text are refused with this error ("shortcut is taken" by default).
  void refuse(const std::string& shortcut, std::string message = "shortcut is taken");
  void refuse(const std::string& shortcut, support::Error error);
  // Registrations of this text are taken again (the other program let it go).
  void allow(const std::string& shortcut);
  // Unregistering fails from now on (the registration stays).
  void fail_unregister();

  // "register super+KeyL", "unregister super+KeyL", in order (refused ones too).
  std::vector<std::string> calls();
  // The texts registered now.
  std::set<std::string> registered();
  // Calls the handler of `shortcut` on this thread; false when it is not registered.
  bool press(const std::string& shortcut);
  bool release(const std::string& shortcut);
  // Forgets every handler (they hold the application state, which holds this service).
  void clear();
  // Called with the text at the start of each registration, before it is
  // answered, outside the fake's lock; nullptr takes it away.
  void on_register(std::function<void(const std::string&)> hook);

 private:
  bool fire(const std::string& shortcut, platform::ShortcutState state);
  std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, support::Error> refusals_;
  std::vector<std::string> calls_;
  bool fail_unregister_ = false;
  std::function<void(const std::string&)> on_register_;
};

}  // namespace tessaroune::fakes
