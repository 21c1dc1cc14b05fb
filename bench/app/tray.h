#pragma once
// The program's tray menu, driven as a tray host drives it: dbusmenu calls on
// the session bus through gdbus.

#include <sys/types.h>

#include <optional>
#include <string>

namespace bench_app {

std::optional<std::string> gdbus(const std::string& args);
// The bus name of the program's tray menu.
std::optional<std::string> tray_name(pid_t pid);
std::optional<std::string> tray_layout(const std::string& name);
std::optional<std::string> tray_item(const std::string& name, const std::string& label);
bool click_tray_item(const std::string& name, const std::string& label);
// Whether a dictation runs: the menu's start item reads "Stop Narrating".
bool listening(const std::string& name);

}  // namespace bench_app
