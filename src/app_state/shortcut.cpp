#include "app_state/shortcut.h"

#include <vector>

#include "platform/global_shortcuts.h"
#include "support/utf8.h"

namespace tessaroune::app_state {

namespace {

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Spellings replaced before parsing; every other part stays exactly as typed.
std::string_view alias_of(std::string_view part) {
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"CMD", "CommandOrControl"}, {"META", "CommandOrControl"}, {"SUPER", "CommandOrControl"},
      {"COMMAND", "CommandOrControl"}, {"CTRL", "Control"},     {"CONTROL", "Control"},
      {"ALT", "Alt"},              {"OPTION", "Alt"},           {"SHIFT", "Shift"},
      {"ESC", "Escape"},           {"UP", "ArrowUp"},           {"ARROWUP", "ArrowUp"},
      {"DOWN", "ArrowDown"},       {"ARROWDOWN", "ArrowDown"},  {"LEFT", "ArrowLeft"},
      {"ARROWLEFT", "ArrowLeft"},  {"RIGHT", "ArrowRight"},     {"ARROWRIGHT", "ArrowRight"},
  };
  const std::string upper = ascii_upper(part);
  for (const auto& [from, to] : kAliases)
    if (upper == from) return to;
  return part;
}

bool is_modifier_word(std::string_view part) {
  static constexpr std::string_view kWords[] = {
      "ALT",     "CMD",     "META",      "CTRL",         "SUPER",         "SHIFT",           "OPTION",
      "COMMAND", "CONTROL", "CMDORCTRL", "CMDORCONTROL", "COMMANDORCTRL", "COMMANDORCONTROL",
  };
  const std::string upper = ascii_upper(part);
  for (auto word : kWords)
    if (upper == word) return true;
  return false;
}

}  // namespace

support::Result<std::string> canonical_shortcut_for_registration(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    const auto piece = support::trim_white_space(
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (!piece.empty()) parts.push_back(alias_of(piece));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (parts.empty()) return support::Error("shortcut cannot be empty");
  bool only_modifiers = true;
  for (auto part : parts) only_modifiers = only_modifiers && is_modifier_word(part);
  if (only_modifiers) return support::Error("shortcut requires at least one non-modifier key");

  std::string joined;
  for (auto part : parts) {
    if (!joined.empty()) joined += '+';
    joined += part;
  }
  auto parsed = platform::parse_shortcut(joined);
  if (!parsed)
    return support::Error("invalid shortcut `" + std::string(text) + "`: " + format_error_chain(parsed.error()));
  return platform::canonical_text(*parsed);
}

}  // namespace tessaroune::app_state
