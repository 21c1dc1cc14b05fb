// `cmake --install --strip`, as the README has it, into a fresh prefix (with a
// space in its path, as a home folder may have): the program, whisper-cli and
// its licence, a valid desktop entry, valid AppStream metainfo and the icons at
// every theme size land where the desktop and software centres look for them;
// the desktop's own launcher starts the installed program from the entry, its
// windows come up and a dictation starts from its tray menu. The build tree's
// install_manifest.txt, which removing a real install reads, stays as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/session_bus.h"
#include "fakes/wait.h"
#include "platform/process.h"
#include "support/files.h"
// Xlib last: its None and Status macros clash with names of gtest and of ours.
#include <X11/Xlib.h>

#include "fakes/x_windows.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessaroune::platform::ProcessResult;
using tessaroune::platform::ProcessSpec;
using tessaroune::fakes::SessionBus;

using tessaroune::fakes::wait_until;

// The installed program starts from a cold cache of its own: give it longer.
constexpr std::chrono::seconds kStartLimit{90};

std::optional<ProcessResult> run(const std::string& program, std::vector<std::string> args,
                                 std::optional<std::vector<std::string>> environment = std::nullopt) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.environment = std::move(environment);
  spec.time_limit = 300s;
  auto done = tessaroune::platform::run_process(spec);
  if (!done) return std::nullopt;
  return *done;
}

// Width and height from a PNG's header, or nullopt when the file is no PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const fs::path& path) {
  auto bytes = tessaroune::support::read_file(path);
  if (!bytes || bytes->size() < 24 || bytes->compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes->compare(12, 4, "IHDR") != 0)
    return std::nullopt;
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>((*bytes)[at + i]);
    return v;
  };
  return std::make_pair(u32(16), u32(20));
}

// The value of `key` in the [Desktop Entry] group.
std::optional<std::string> desktop_key(const std::string& entry, const std::string& key) {
  std::istringstream lines(entry);
  std::string line;
  bool in_group = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] == '[') in_group = line == "[Desktop Entry]";
    else if (in_group && line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return std::nullopt;
}

// The processes, other than zombies, whose program is `exe`.
std::vector<pid_t> processes_of(const fs::path& exe) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator("/proc", ec)) {
    const std::string name = item.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_error;
    if (fs::read_symlink(item.path() / "exe", link_error) != exe) continue;
    auto stat = tessaroune::support::read_file(item.path() / "stat");
    if (stat && stat->find(") Z ") != std::string::npos) continue;
    found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

class InstalledApp : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path env = std::getenv("TESSAROUNE_TEST_ENV");
    prefix_ = env / "an install prefix";
    manifest_before_ = read_manifest();
    // cmake writes the list of what it installed into the build tree, over the
    // user's own: the install runs from a copy of the build's install script
    // that writes its list beside itself. (The rest of the install is the
    // build's, which the copy includes by absolute paths.)
    const fs::path build = TESSAROUNE_BUILD_DIR;
    auto script = tessaroune::support::read_file(build / "cmake_install.cmake");
    ASSERT_TRUE(script);
    const std::string into_build = "file(WRITE \"" + build.string() + "/${CMAKE_INSTALL_MANIFEST}\"";
    const auto at = script->find(into_build);
    ASSERT_NE(at, std::string::npos) << "the install script writes its manifest elsewhere";
    ASSERT_EQ(script->find(into_build, at + 1), std::string::npos);
    copy_ = env / "install script";
    fs::create_directories(copy_);
    script->replace(at, into_build.size(), "file(WRITE \"" + copy_.string() + "/${CMAKE_INSTALL_MANIFEST}\"");
    ASSERT_TRUE(tessaroune::support::write_file_replacing(copy_ / "cmake_install.cmake", *script));
    auto done = run(TESSAROUNE_CMAKE_COMMAND, {"--install", copy_.string(), "--strip", "--prefix", prefix_.string()});
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->success()) << done->stdout_text << done->stderr_text;
  }
  static std::optional<std::string> read_manifest() {
    auto bytes = tessaroune::support::read_file(fs::path(TESSAROUNE_BUILD_DIR) / "install_manifest.txt");
    return bytes ? std::optional<std::string>(*bytes) : std::nullopt;
  }
  void TearDown() override {
    // Only the program under this test's own prefix is ended.
    for (pid_t pid : processes_of(prefix_ / "bin" / "tessaroune")) kill(pid, SIGTERM);
    wait_until([&] { return processes_of(prefix_ / "bin" / "tessaroune").empty(); }, 20s);
  }

  fs::path prefix_;
  fs::path copy_;
  std::optional<std::string> manifest_before_;
};

TEST_F(InstalledApp, LeavesTheBuildTreesInstallManifestAsItFoundIt) {
  EXPECT_EQ(read_manifest(), manifest_before_);
  // The install did write its list: beside the copy, naming the prefix's files.
  auto list = tessaroune::support::read_file(copy_ / "install_manifest.txt");
  ASSERT_TRUE(list);
  EXPECT_NE(list->find((prefix_ / "bin/tessaroune").string()), std::string::npos) << *list;
}

TEST_F(InstalledApp, PutsEachFileWhereTheDesktopAndTheProgramLookForIt) {
  for (const char* program : {"bin/tessaroune", "share/tessaroune/whisper/whisper-cli"}) {
    struct stat info {};
    ASSERT_EQ(::stat((prefix_ / program).c_str(), &info), 0) << program;
    EXPECT_EQ(info.st_mode & 0777, 0755u) << program;
  }
  auto licence = tessaroune::support::read_file(prefix_ / "share/tessaroune/whisper/LICENSE");
  ASSERT_TRUE(licence);
  EXPECT_NE(licence->find("MIT License"), std::string::npos);
  // The installed whisper-cli runs on its own (it is linked statically).
  auto help = run((prefix_ / "share/tessaroune/whisper/whisper-cli").string(), {"--help"});
  ASSERT_TRUE(help);
  EXPECT_TRUE(help->success()) << help->stderr_text;

  // Every size the hicolor theme has a folder for, and the scalable drawing.
  for (std::uint32_t icon : {16u, 22u, 24u, 32u, 48u, 64u, 128u, 256u, 512u}) {
    const std::string folder = std::to_string(icon) + "x" + std::to_string(icon);
    auto size = png_size(prefix_ / "share/icons/hicolor" / folder / "apps/tessaroune.png");
    ASSERT_TRUE(size) << folder;
    EXPECT_EQ(*size, std::make_pair(icon, icon)) << folder;
  }
  auto scalable = tessaroune::support::read_file(prefix_ / "share/icons/hicolor/scalable/apps/tessaroune.svg");
  ASSERT_TRUE(scalable);
  EXPECT_NE(scalable->find("<svg"), std::string::npos);

  // What software centres read: the metainfo on its own, then against the tree
  // (its desktop entry and icons found under the prefix).
  const fs::path metainfo = prefix_ / "share/metainfo/com.tessaroune.app.metainfo.xml";
  auto checked = run("appstreamcli", {"validate", "--no-net", "--strict", metainfo.string()});
  ASSERT_TRUE(checked) << "appstreamcli (appstream) is needed";
  EXPECT_TRUE(checked->success()) << checked->stdout_text << checked->stderr_text;
  auto tree = run("appstreamcli", {"validate-tree", "--no-net", prefix_.string()});
  ASSERT_TRUE(tree);
  EXPECT_TRUE(tree->success()) << tree->stdout_text << tree->stderr_text;

  const fs::path entry_path = prefix_ / "share/applications/tessaroune.desktop";
  auto valid = run("desktop-file-validate", {entry_path.string()});
  ASSERT_TRUE(valid) << "desktop-file-validate (desktop-file-utils) is needed";
  EXPECT_TRUE(valid->success() && valid->stdout_text.empty() && valid->stderr_text.empty())
      << valid->stdout_text << valid->stderr_text;
  auto entry = tessaroune::support::read_file(entry_path);
  ASSERT_TRUE(entry);
  // The full path, quoted for the space in the prefix.
  EXPECT_EQ(desktop_key(*entry, "Exec"), "\"" + (prefix_ / "bin/tessaroune").string() + "\"");
  EXPECT_EQ(desktop_key(*entry, "Icon"), "tessaroune");
  EXPECT_EQ(desktop_key(*entry, "Name"), "Tessaroune");
}

TEST_F(InstalledApp, StartsFromItsDesktopEntryAndStartsADictation) {
  SessionBus bus(/*export_address=*/false);
  ASSERT_TRUE(bus.ok());
  auto environment = tessaroune::platform::current_environment();
  tessaroune::platform::environment_set(environment, "DBUS_SESSION_BUS_ADDRESS", bus.address());
  // GTK's accessibility bridge would wait for a bus of its own; the test does not need it.
  tessaroune::platform::environment_set(environment, "NO_AT_BRIDGE", "1");
  tessaroune::platform::environment_remove(environment, "TESSAROUNE_WHISPER_CLI");
  // What a menu does: GLib's launcher reads the entry's Exec and starts it.
  auto launched =
      run("gio", {"launch", (prefix_ / "share/applications/tessaroune.desktop").string()}, environment);
  ASSERT_TRUE(launched);
  ASSERT_TRUE(launched->success()) << launched->stderr_text;

  const fs::path program = prefix_ / "bin" / "tessaroune";
  pid_t pid = -1;
  ASSERT_TRUE(wait_until([&] {
    auto found = processes_of(program);
    if (found.size() == 1) pid = found[0];
    return pid > 0;
  }, kStartLimit)) << "the installed program did not start";

  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows come and go while the tree is walked
  auto main_window_shown = [&] {
    auto main = tessaroune::fakes::find_top_level(display, "Tessaroune");
    return main && main->attributes.map_state == IsViewable;
  };
  EXPECT_TRUE(wait_until(main_window_shown, kStartLimit)) << "no main window";
  XCloseDisplay(display);

  // The tray menu's toggle starts a dictation only when the program has found
  // a whisper-cli; its label then turns to "Stop Narrating".
  std::string name, layout;
  ASSERT_TRUE(wait_until([&] { return bus.find_tray(pid, name, layout); }, kStartLimit)) << "no tray menu";
  ASSERT_TRUE(bus.click_tray_item(name, 2));
  EXPECT_TRUE(wait_until([&] {
    auto now = bus.tray_layout(name);
    return now && now->find("(2, {'label': <'Stop Narrating'>}") != std::string::npos;
  }, kStartLimit)) << "no dictation started";
}

}  // namespace
