#pragma once
// The fixed configuration the shell starts with: who the application is, its
// main window, what each window's pages may ask of the shell, its icons and
// the embedded pages. Built once at start-up; nothing in it changes later.

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.h"
#include "support/error.h"

namespace tessaroune::shell {

struct AppInfo {
  std::string product_name;
  std::string version;
  std::string description;
  std::string authors;
  std::string package_name;
  std::string identifier;
};

// A window as the shell creates it. Sizes are inner sizes in logical pixels.
struct WindowSpec {
  std::string label;
  std::string page;  // relative to tessaroune://app/, query included
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool resizable = true;
  bool visible = true;
  bool focus = true;         // focused when shown
  bool focusable = true;
  bool decorated = true;
  bool transparent = false;  // transparent window and web view
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool centered = false;
  bool minimizable = true;
  bool maximizable = true;
  bool with_menu_bar = false;  // the application menu bar sits at the top of this window
};

// What a page may ask of the shell besides the application's commands.
enum class ShellCall {
  Listen,           // listen / unlisten to events
  Emit,             // emit an event
  WindowQuery,      // scale factor, inner size
  WindowDrag,       // start dragging the window
  WindowSetMinSize,
  WindowSetSize,
  WindowCaptureKeys,  // every key to the page, none to the window's accelerators or the global shortcut
  MenuPopup,
  AppInfo,          // name, version
};

std::string_view shell_call_name(ShellCall call);

struct CapabilityGrant {
  std::set<std::string> windows;
  std::set<ShellCall> calls;
};

class Capability {
 public:
  explicit Capability(std::vector<CapabilityGrant> grants = {}) : grants_(std::move(grants)) {}
  bool allows(std::string_view window_label, ShellCall call) const;

 private:
  std::vector<CapabilityGrant> grants_;
};

struct AppContext {
  AppInfo info;
  WindowSpec main_window;
  Capability capability;
  std::vector<unsigned char> window_icon_rgba;  // kWindowIconSize² pixels, 4 bytes each
  AssetTable assets;
  // Sent with every asset as its Content-Security-Policy; empty: none.
  std::string content_security_policy;
};

// Whether `text` is a semantic version («1.2.3», «1.0.0-rc.1+build.5»).
bool is_semantic_version(std::string_view text);

// Builds the context around the given asset table. Fails on a version that is
// not a semantic version or an asset table without "/index.html".
support::Result<AppContext> generated_context_builder(std::span<const EmbeddedAsset> assets);

}  // namespace tessaroune::shell
