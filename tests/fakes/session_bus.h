#pragma once
// A D-Bus session bus of a test's own, shared with the program it starts as a
// desktop session's bus is, and the tray menu (dbusmenu) driven over it as a
// tray host would.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tessaroune::fakes {

class SessionBus {
 public:
  // `export_address`: DBUS_SESSION_BUS_ADDRESS names this bus in the test's
  // own environment while it lives, for the programs the test starts.
  explicit SessionBus(bool export_address);
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  bool ok() const { return !address_.empty() && pid_ > 0; }
  const std::string& address() const { return address_; }

  // "gdbus call" on this bus with `args`; its output, or nullopt when it failed.
  std::optional<std::string> call(std::vector<std::string> args) const;

  // The tray menu of the program `pid`: its connection's unique name and the
  // menu's layout, once the menu has its items; false before. The menu is the
  // one the tray item at its usual path names.
  bool find_tray(pid_t pid, std::string& name, std::string& layout) const;
  std::optional<std::string> tray_menu_path(const std::string& name) const;
  std::optional<std::string> tray_layout(const std::string& name) const;
  // Clicks the menu item numbered `item`; false when the call failed.
  bool click_tray_item(const std::string& name, int item) const;

 private:
  std::string address_;
  pid_t pid_ = -1;
  bool exported_ = false;
};

}  // namespace tessaroune::fakes
