#include "tray.h"

#include <map>

#include "common.h"

namespace bench_app {

std::optional<std::string> gdbus(const std::string& args) { return capture("gdbus call --session " + args + " 2>/dev/null"); }

// The object path of the menu that the tray item of connection `name` names
// (its Menu property), asked once per connection.
std::optional<std::string> tray_menu(const std::string& name) {
  static std::map<std::string, std::string> known;
  if (auto found = known.find(name); found != known.end()) return found->second;
  // gdbus prints "(<objectpath '/Path'>,)".
  auto menu = gdbus("--dest " + name + " --object-path /StatusNotifierItem --method "
                    "org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu");
  if (!menu) return std::nullopt;
  auto start = menu->find("'/");
  auto end = start == std::string::npos ? std::string::npos : menu->find('\'', start + 1);
  if (end == std::string::npos) return std::nullopt;
  return known[name] = menu->substr(start + 1, end - start - 1);
}

std::optional<std::string> tray_layout(const std::string& name) {
  auto menu = tray_menu(name);
  if (!menu) return std::nullopt;
  return gdbus("--dest " + name + " --object-path " + *menu +
               " --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[\"label\"]'");
}

std::optional<std::string> tray_name(pid_t pid) {
  auto names = gdbus("--dest org.freedesktop.DBus --object-path / --method org.freedesktop.DBus.ListNames");
  if (!names) return std::nullopt;
  for (size_t at = names->find("':"); at != std::string::npos; at = names->find("':", at + 1)) {
    auto candidate = names->substr(at + 1, names->find('\'', at + 1) - at - 1);
    auto owner = gdbus("--dest org.freedesktop.DBus --object-path / --method "
                       "org.freedesktop.DBus.GetConnectionUnixProcessID " + candidate);
    if (!owner || owner->find("(uint32 " + std::to_string(pid) + ",)") == std::string::npos) continue;
    if (auto layout = tray_layout(candidate); layout && layout->find("Settings...") != std::string::npos)
      return candidate;
  }
  return std::nullopt;
}

// The id of the tray menu's item whose label starts with `label`, from its layout
// ("(2, {'label': <'Start Narrating'>}, [])").
std::optional<std::string> tray_item(const std::string& name, const std::string& label) {
  auto layout = tray_layout(name);
  if (!layout) return std::nullopt;
  auto at = layout->find("{'label': <'" + label);
  if (at == std::string::npos) return std::nullopt;
  auto open = layout->rfind('(', at);
  if (open == std::string::npos) return std::nullopt;
  auto id = layout->substr(open + 1, layout->find(',', open) - open - 1);
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return id;
}

bool click_tray_item(const std::string& name, const std::string& label) {
  auto id = tray_item(name, label);
  auto menu = tray_menu(name);
  return id && menu &&
         gdbus("--dest " + name + " --object-path " + *menu + " --method com.canonical.dbusmenu.Event -- " + *id +
               " clicked '<int32 0>' 0");
}

bool listening(const std::string& name) { return tray_item(name, "Stop Narrating").has_value(); }

}  // namespace bench_app
