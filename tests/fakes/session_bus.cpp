#include "fakes/session_bus.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "platform/process.h"

namespace tessaroune::fakes {

SessionBus::SessionBus(bool export_address) {
  platform::ProcessSpec spec;
  spec.program = "dbus-daemon";
  spec.args = {"--session", "--fork", "--print-address=1", "--print-pid=1"};
  auto done = platform::run_process(spec);
  if (!done || !done->success()) return;
  std::istringstream lines(done->stdout_text);
  std::getline(lines, address_);
  lines >> pid_;
  if (export_address) {
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    exported_ = true;
  }
}

SessionBus::~SessionBus() {
  if (pid_ > 0) kill(pid_, SIGTERM);
  if (exported_) unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

std::optional<std::string> SessionBus::call(std::vector<std::string> args) const {
  args.insert(args.begin(), {"call", "--address", address_});
  platform::ProcessSpec spec;
  spec.program = "gdbus";
  spec.args = std::move(args);
  spec.time_limit = std::chrono::seconds(20);
  auto done = platform::run_process(spec);
  if (!done || !done->success()) return std::nullopt;
  return done->stdout_text;
}

std::optional<std::string> SessionBus::tray_menu_path(const std::string& name) const {
  // gdbus prints "(<objectpath '/Path'>,)".
  auto menu = call({"--dest", name, "--object-path", "/StatusNotifierItem", "--method",
                    "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu"});
  if (!menu) return std::nullopt;
  auto start = menu->find("'/");
  if (start == std::string::npos) return std::nullopt;
  auto end = menu->find('\'', start + 1);
  if (end == std::string::npos) return std::nullopt;
  return menu->substr(start + 1, end - start - 1);
}

std::optional<std::string> SessionBus::tray_layout(const std::string& name) const {
  auto menu = tray_menu_path(name);
  if (!menu) return std::nullopt;
  return call({"--dest", name, "--object-path", *menu, "--method", "com.canonical.dbusmenu.GetLayout", "--", "0",
               "-1", "[\"label\"]"});
}

bool SessionBus::find_tray(pid_t pid, std::string& name, std::string& layout) const {
  auto names = call({"--dest", "org.freedesktop.DBus", "--object-path", "/", "--method",
                     "org.freedesktop.DBus.ListNames"});
  if (!names) return false;
  for (size_t at = names->find("':"); at != std::string::npos; at = names->find("':", at + 1)) {
    auto candidate = names->substr(at + 1, names->find('\'', at + 1) - at - 1);
    auto owner = call({"--dest", "org.freedesktop.DBus", "--object-path", "/", "--method",
                       "org.freedesktop.DBus.GetConnectionUnixProcessID", candidate});
    if (!owner || owner->find("(uint32 " + std::to_string(pid) + ",)") == std::string::npos) continue;
    if (auto got = tray_layout(candidate); got && got->find("Settings...") != std::string::npos) {
      name = candidate;
      layout = *got;
      return true;
    }
  }
  return false;
}

bool SessionBus::click_tray_item(const std::string& name, int item) const {
  auto menu = tray_menu_path(name);
  return menu && call({"--dest", name, "--object-path", *menu, "--method", "com.canonical.dbusmenu.Event", "--",
                       std::to_string(item), "clicked", "<int32 0>", "0"})
                     .has_value();
}

}  // namespace tessaroune::fakes
