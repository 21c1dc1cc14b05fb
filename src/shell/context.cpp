#include "shell/context.h"

#include <cctype>

#include "services/paths.h"
#include "shell/page_guard.h"

namespace tessaroune::shell {
namespace {

bool is_number(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return part.size() == 1 || part[0] != '0';
}

bool is_identifiers(std::string_view text, bool numbers_strict) {
  if (text.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    bool all_digits = true;
    for (char c : part) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
      if (!std::isdigit(static_cast<unsigned char>(c))) all_digits = false;
    }
    if (numbers_strict && all_digits && !is_number(part)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::string_view shell_call_name(ShellCall call) {
  switch (call) {
    case ShellCall::Listen: return "event.listen";
    case ShellCall::Emit: return "event.emit";
    case ShellCall::WindowQuery: return "window.query";
    case ShellCall::WindowDrag: return "window.startDragging";
    case ShellCall::WindowSetMinSize: return "window.setMinSize";
    case ShellCall::WindowSetSize: return "window.setSize";
    case ShellCall::WindowCaptureKeys: return "window.captureKeys";
    case ShellCall::MenuPopup: return "menu.popup";
    case ShellCall::AppInfo: return "app.info";
  }
  return "unknown";
}

bool Capability::allows(std::string_view window_label, ShellCall call) const {
  for (const auto& grant : grants_)
    if (grant.windows.count(std::string(window_label)) && grant.calls.count(call)) return true;
  return false;
}

bool is_semantic_version(std::string_view text) {
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    if (!is_identifiers(text.substr(plus + 1), false)) return false;
    text = text.substr(0, plus);
  }
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    if (!is_identifiers(text.substr(dash + 1), true)) return false;
    text = text.substr(0, dash);
  }
  int parts = 0;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!is_number(part)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

support::Result<AppContext> generated_context_builder(std::span<const EmbeddedAsset> assets) {
  AppContext context;
  context.info = {
      .product_name = "Tessaroune",
      .version = TESSAROUNE_VERSION,
      .description = "Tessaroune local dictation app",
      .authors = "Tessaroune",
      .package_name = "tessaroune",
      .identifier = std::string(services::kAppIdentifier),
  };
  if (!is_semantic_version(context.info.version))
    return support::Error("version `" + context.info.version + "` is not a semantic version");

  context.main_window = WindowSpec{
      .label = "main",
      .page = "index.html",
      .title = "Tessaroune",
      .width = 960,
      .height = 820,
      .min_width = 760,
      .min_height = 620,
      .with_menu_bar = true,
  };

  // Events, window queries, menus and application information for the main
  // window and the overlay. The main page also moves its window by its toolbar
  // and makes room for the set-up card, so it gets the three window changes.
  // The About page only asks for the name and version.
  context.capability = Capability({
      {{"main", "overlay"},
       {ShellCall::Listen, ShellCall::Emit, ShellCall::WindowQuery, ShellCall::MenuPopup, ShellCall::AppInfo}},
      {{"main"}, {ShellCall::WindowDrag, ShellCall::WindowSetMinSize, ShellCall::WindowSetSize,
                  ShellCall::WindowCaptureKeys}},
      {{"about"}, {ShellCall::AppInfo}},
  });

  auto icon = embedded_window_icon_rgba();
  context.window_icon_rgba.assign(icon.begin(), icon.end());

  context.assets = AssetTable(assets);
  context.content_security_policy = std::string(kContentSecurityPolicy);
  if (context.assets.find("/index.html") == nullptr)
    return support::Error("the embedded web assets hold no /index.html");
  return context;
}

}  // namespace tessaroune::shell
