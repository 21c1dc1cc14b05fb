#pragma once
// The switches GTK and the web engine read from the environment when they
// start, chosen for how this program draws: pages in software, frames handed
// over in shared memory, no GL in this process. A variable the user has set
// keeps the user's value; programs the app runs do not get ours.

#include <filesystem>
#include <optional>
#include <string>

namespace tessaroune::shell {

// The lowest-numbered DRM render node in `folder` («/dev/dri/renderD128»), if any.
std::optional<std::string> first_render_node(const std::filesystem::path& folder = "/dev/dri");

// What makes the engine open a remote inspector for every page. A release
// build clears them in tune_web_engine; a Debug build keeps them.
inline constexpr const char* kInspectorVariables[] = {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"};

// Sets the switches (and clears the inspector's variables in a release build).
// Call first thing in main, before any thread starts.
void tune_web_engine();

}  // namespace tessaroune::shell
