#include "shell/engine_setup.h"

#include <cstdlib>
#include <charconv>
#include <system_error>

#include "platform/process.h"

namespace tessaroune::shell {

std::optional<std::string> first_render_node(const std::filesystem::path& folder) {
  std::error_code error;
  std::optional<std::pair<unsigned, std::string>> best;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::string name = entry.path().filename().string();
    constexpr std::string_view kPrefix = "renderD";
    if (name.size() <= kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    unsigned number = 0;
    const char* digits = name.data() + kPrefix.size();
    auto [end, failed] = std::from_chars(digits, name.data() + name.size(), number);
    if (failed != std::errc() || end != name.data() + name.size()) continue;
    if (!best || number < best->first) best.emplace(number, entry.path().string());
  }
  if (!best) return std::nullopt;
  return best->second;
}

void tune_web_engine() {
#ifndef TESSAROUNE_DEBUG_BUILD
  // Either variable makes the engine serve every page, bridge included, to a
  // remote inspector over a local socket that any user of the machine can
  // reach without a word of authentication. Debug builds keep them for
  // development. (No thread runs yet: the environment may change here.)
  for (const char* name : kInspectorVariables) ::unsetenv(name);
#endif
  // GTK would look through the GLX visuals when it opens the display, loading
  // the GL driver; no window of ours draws with GL.
  platform::set_own_environment_default("GDK_GL", "disable");
  // The pages are drawn in software (hardware acceleration is off for every
  // view) and their frames reach the windows in shared memory, not in GPU
  // buffers, so this process needs no EGL display for them.
  platform::set_own_environment_default("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  // Told nothing, the engine opens an EGL display in this process (loading
  // the GL driver, some 25 MB) only to learn the render node its web process
  // may use. Without one the web process falls back to its software display,
  // as it would anyway. Given this variable, the engine's own
  // prefers-color-scheme stays light whatever GTK's theme: the shell tells the
  // pages their appearance itself (shell/appearance.h).
  platform::set_own_environment_default("WEBKIT_WEB_RENDER_DEVICE_FILE", first_render_node().value_or("/dev/null"));
  // The pages run little script, and most of it once: the interpreter serves
  // them at about the same cost, without the compilers' code and memory.
  platform::set_own_environment_default("JSC_useBaselineJIT", "0");
}

}  // namespace tessaroune::shell
