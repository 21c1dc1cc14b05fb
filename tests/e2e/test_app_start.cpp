// The real program under Xvfb with a session bus: it starts, makes the main
// window and the overlay with their titles, sizes and kinds, writes its
// settings, keeps running when the main window is closed (hidden where a tray
// host shows its icon, else left on screen), starts without a global shortcut
// when the desktop holds Super+L, and runs once per user: a second launch
// hands over to the first over the bus, or without a bus is refused by the
// data folder's lock; kill, Ctrl+C and a hang-up end it through its way out,
// and so does losing its X display.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/bytes_match.h"
#include "fakes/clipboard_client.h"
#include "fakes/session_bus.h"
#include "fakes/text_target.h"
#include "fakes/tray_watcher.h"
#include "fakes/process_state.h"
#include "fakes/wait.h"
#include "fakes/whisper_stand_in.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/json_io.h"
// Xlib last: its None and Status macros clash with names of gtest and of ours.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include "fakes/x_windows.h"
#include "platform/linux/x11/window_ping.h"

namespace {

namespace fs = std::filesystem;
using tessaroune::fakes::FakeTrayWatcher;
using tessaroune::fakes::SessionBus;
using tessaroune::platform::ProcessSpec;

fs::path program() { return fs::path(TESSAROUNE_TEST_TOOLS_DIR).parent_path().parent_path() / "src" / "tessaroune"; }

fs::path data_dir() { return fs::path(std::getenv("XDG_DATA_HOME")) / "com.tessaroune.app"; }

using tessaroune::fakes::clipboard_in;
using tessaroune::fakes::clipboard_out;
using tessaroune::fakes::wait_until;

// The program in a session bus of its own, in a process group of its own.
class Running {
 public:
  // Without a bus address the program gets a session bus of its own.
  explicit Running(const fs::path& log, bool own_bus = true, const fs::path& exe = program()) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      if (own_bus)
        execlp("dbus-run-session", "dbus-run-session", "--", exe.c_str(), static_cast<char*>(nullptr));
      else
        execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(pid_, pid_);
  }
  ~Running() {
    if (!ended_) {
      kill(-pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    // The program under dbus-run-session may outlive it a moment; the next
    // test's program must not find the data folder still locked.
    for (int i = 0; i < 200 && kill(-pid_, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  pid_t pid() const { return pid_; }
  // The exit status once the program has ended, else nullopt.
  std::optional<int> ended() {
    if (ended_) return status_;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return ended_ ? std::optional<int>(status_) : std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

using tessaroune::fakes::TopLevel;

class AppStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    // The app's windows come and go while this test walks the window tree: a window
    // that vanished between the listing and the look at it is no failure of the
    // test (Xlib's default handler would end the test process).
    XSetErrorHandler([](Display*, XErrorEvent* event) {
      if (event->error_code != BadWindow && event->error_code != BadDrawable) {
        char text[128] = {};
        XGetErrorText(event->display, event->error_code, text, sizeof text);
        ADD_FAILURE() << "X error: " << text;
      }
      return 0;
    });
    log_ = fs::path(std::getenv("TESSAROUNE_TEST_ENV")) / "app.log";
  }
  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  std::optional<TopLevel> find(const std::string& title) { return tessaroune::fakes::find_top_level(display_, title); }
  // The main window shows and the state is on disk, or `app` has ended.
  bool started(Running& app) {
    return wait_until([&] {
      auto main = find("Tessaroune");
      return (main && main->attributes.map_state == IsViewable && fs::exists(data_dir() / "history.json")) ||
             app.ended();
    });
  }

  std::string window_type(Window window) {
    Atom type = XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False), actual = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(display_, window, type, 0, 1, False, XA_ATOM, &actual, &format, &items, &after, &data) ==
            Success &&
        items == 1) {
      char* name = XGetAtomName(display_, *reinterpret_cast<Atom*>(data));
      out = name;
      XFree(name);
    }
    if (data != nullptr) XFree(data);
    return out;
  }

  void request_close(Window window) {
    tessaroune::fakes::request_close(display_, window);
    // In the window's queue before anything the test sends it next.
    XSync(display_, False);
  }

  // Whether the program has handled every event its `window` had: the toolkit
  // answers a _NET_WM_PING when it reads it from the connection, and reads the
  // next events only once it has handled what it read before. A second ping,
  // sent once the first is answered, comes after whatever was read with the first.
  bool handled_its_events(Window window) {
    const std::string name = DisplayString(display_);
    using tessaroune::platform::linux_detail::window_has_read;
    return window_has_read(name, window, std::chrono::seconds(20)) &&
           window_has_read(name, window, std::chrono::seconds(20));
  }

  std::string log() {
    auto text = tessaroune::support::read_file(log_);
    return text ? *text : std::string();
  }

  Display* display_ = nullptr;
  fs::path log_;
};

TEST_F(AppStartTest, StartsWithItsWindowsAndKeepsRunningWhenMainIsClosed) {
  ASSERT_TRUE(fs::exists(program())) << program();
  Running app(log_);
  std::optional<TopLevel> main, overlay;
  ASSERT_TRUE(wait_until([&] {
    main = find("Tessaroune");
    overlay = find("Tessaroune Overlay");
    // The overlay is realised with its name before GTK sets its window type: wait for both.
    return (main && main->attributes.map_state == IsViewable && overlay && !window_type(overlay->id).empty()) ||
           app.ended();
  })) << log();
  ASSERT_FALSE(app.ended()) << log();

  // The menu bar adds to the 960 x 820 of the page (the page area itself is
  // measured by the shell's own tests).
  EXPECT_EQ(main->attributes.width, 960);
  EXPECT_GT(main->attributes.height, 820);
  EXPECT_LT(main->attributes.height, 820 + 60);
  EXPECT_EQ(window_type(main->id), "_NET_WM_WINDOW_TYPE_NORMAL");
  EXPECT_EQ(overlay->attributes.width, 188);
  EXPECT_EQ(overlay->attributes.height, 54);
  EXPECT_EQ(overlay->attributes.map_state, IsUnmapped) << "the overlay waits for a dictation";
  EXPECT_EQ(window_type(overlay->id), "_NET_WM_WINDOW_TYPE_NOTIFICATION");

  // The state was built: settings.json holds the defaults and the history is empty.
  ASSERT_TRUE(wait_until([] {
    return fs::exists(data_dir() / "settings.json") && fs::exists(data_dir() / "history.json");
  }));
  auto settings = tessaroune::support::parse_json_strict(*tessaroune::support::read_file(data_dir() / "settings.json"));
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["shortcut"], "Cmd+L");
  EXPECT_EQ(*tessaroune::support::read_file(data_dir() / "history.json"), "[]");

  // No tray host here: the window is not hidden (it would be minimised by a
  // window manager), so that it can still be reached.
  request_close(main->id);
  EXPECT_TRUE(handled_its_events(main->id)) << "the program answers no more after the close: " << log();
  EXPECT_FALSE(app.ended()) << log();
  auto now = find("Tessaroune");
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->attributes.map_state, IsViewable);
}

// Without a bus of its own GTK's accessibility bridge waits for a bus that
// a test's bus cannot start; the tests do not need it.
struct NoAccessibilityBridge {
  NoAccessibilityBridge() { setenv("NO_AT_BRIDGE", "1", 1); }
  ~NoAccessibilityBridge() { unsetenv("NO_AT_BRIDGE"); }
};

TEST_F(AppStartTest, TrayMenuStartsADictationAndFollowsItsState) {
  SessionBus bus(/*export_address=*/true);
  ASSERT_TRUE(bus.ok());
  // A dictation starts only where a speech-to-text program is found.
  setenv("TESSAROUNE_WHISPER_CLI", (fs::path(TESSAROUNE_TEST_TOOLS_DIR) / "fake_whisper_cli").c_str(), 1);
  NoAccessibilityBridge no_bridge;
  Running app(log_, /*own_bus=*/false);
  unsetenv("TESSAROUNE_WHISPER_CLI");

  std::string name, layout;
  ASSERT_TRUE(wait_until([&] { return bus.find_tray(app.pid(), name, layout); })) << log();
  // Items 2, 3, 4: toggle, settings, quit; the toggle has the shortcut beside its text.
  EXPECT_NE(layout.find("(2, {'label': <'Start Narrating'>}"), std::string::npos) << layout;
  auto keys = bus.call({"--dest", name, "--object-path", bus.tray_menu_path(name).value_or("/"), "--method",
                        "com.canonical.dbusmenu.GetProperty", "2", "shortcut"});
  EXPECT_TRUE(keys && keys->find("[['Super', 'l']]") != std::string::npos) << keys.value_or("no answer");
  EXPECT_NE(layout.find("(3, {'label': <'Settings...'>}"), std::string::npos) << layout;
  EXPECT_NE(layout.find("(4, {'label': <'Quit'>}"), std::string::npos) << layout;

  // "toggle" starts a dictation on the test microphone; both texts become "Stop Narrating"
  // and the overlay shows.
  ASSERT_TRUE(bus.click_tray_item(name, 2));
  EXPECT_TRUE(wait_until([&] {
    auto now = bus.tray_layout(name);
    return now && now->find("(2, {'label': <'Stop Narrating'>}") != std::string::npos;
  })) << log();
  EXPECT_TRUE(wait_until([&] {
    auto overlay = find("Tessaroune Overlay");
    return overlay && overlay->attributes.map_state == IsViewable;
  })) << log();
  auto overlay = find("Tessaroune Overlay");
  ASSERT_TRUE(overlay);
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(display_, overlay->id, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
  EXPECT_EQ(x, 1920 - 188 - 12);
  EXPECT_EQ(y, 1080 - 54 - 12);

  // "quit" ends the program with status 0, also while a dictation listens. (The
  // call itself may fail: the program can be gone before it answers.)
  (void)bus.click_tray_item(name, 4);
  ASSERT_TRUE(wait_until([&] { return app.ended().has_value(); })) << log();
  EXPECT_EQ(*app.ended(), 0) << log();
}

namespace {

// The processes whose program is `program`.
std::vector<pid_t> processes_running(const fs::path& program) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    if (fs::read_symlink(entry.path() / "exe", link_ec) == program) out.push_back(std::stoi(name));
  }
  return out;
}

// The transcription folders in the temporary folder.
std::vector<fs::path> run_folders() {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec))
    if (entry.path().filename().string().rfind("tessaroune-", 0) == 0) out.push_back(entry.path());
  return out;
}

// A placeholder model, the stand-in whisper-cli in `work`/whisper answering
// by `plan` (named in TESSAROUNE_WHISPER_CLI for the program to start), and a
// short dictation spoken into `work`/speech.wav. Gives the stand-in's path, or
// nothing when the dictation could not be made.
fs::path prepare_transcription(const fs::path& work, const std::string& plan) {
  tessaroune::fakes::install_placeholder_model(data_dir() / "models");
  const fs::path whisper = tessaroune::fakes::install_flow_whisper_cli(work) / "whisper-cli";
  std::ofstream(work / "whisper" / "flow-whisper-plan.json") << plan;
  setenv("TESSAROUNE_WHISPER_CLI", whisper.c_str(), 1);
  ProcessSpec spec;
  spec.program = "espeak-ng";
  spec.args = {"-w", (work / "speech.wav").string(), "Hello there. This is a short dictation."};
  auto made = tessaroune::platform::run_process(spec);
  return made.ok() && made->success() ? whisper : fs::path();
}

// Starts a dictation from the tray menu `name`, plays `speech` to the
// microphone and stops the dictation.
bool dictate_from_tray(SessionBus& bus, const std::string& name, const fs::path& speech) {
  if (!bus.click_tray_item(name, 2)) return false;
  if (!wait_until([&] {
        auto now = bus.tray_layout(name);
        return now && now->find("(2, {'label': <'Stop Narrating'>}") != std::string::npos;
      }))
    return false;
  // The microphone may drop its first moments.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ProcessSpec play;
  play.program = "paplay";
  play.args = {"-d", "spk", speech.string()};
  return tessaroune::platform::run_process(play).ok() && bus.click_tray_item(name, 2);
}

}  // namespace

// A whisper-cli that starts a process in the background and exits: that
// process ends with the run, and nothing of the run is left after Quit.
TEST_F(AppStartTest, WhatWhisperCliLeftEndsWithItsRun) {
  const fs::path work = fs::path(std::getenv("TESSAROUNE_TEST_ENV")) / "quit";
  const fs::path whisper = prepare_transcription(work, R"({"default": "words", "leave_child": true})");
  ASSERT_FALSE(whisper.empty());
  NoAccessibilityBridge no_bridge;
  SessionBus bus(/*export_address=*/true);
  ASSERT_TRUE(bus.ok());
  Running app(log_, /*own_bus=*/false);
  std::string name, layout;
  ASSERT_TRUE(wait_until([&] { return bus.find_tray(app.pid(), name, layout); })) << log();
  ASSERT_TRUE(dictate_from_tray(bus, name, work / "speech.wav")) << log();
  std::optional<pid_t> left;
  ASSERT_TRUE(wait_until([&] {
    std::ifstream in(work / "whisper" / "flow-whisper-children.txt");
    long long pid = 0;
    if (in >> pid && pid > 0) left = static_cast<pid_t>(pid);
    return left.has_value();
  })) << log();
  EXPECT_TRUE(wait_until([&] { return tessaroune::fakes::process_gone(*left); }, std::chrono::seconds(20)))
      << "what whisper-cli started outlived its run";

  (void)bus.click_tray_item(name, 4);
  EXPECT_TRUE(wait_until([&] { return app.ended().has_value(); })) << log();
  unsetenv("TESSAROUNE_WHISPER_CLI");
  EXPECT_TRUE(processes_running(whisper).empty()) << "whisper-cli outlived the program";
  EXPECT_TRUE(tessaroune::fakes::process_gone(*left)) << "what whisper-cli started outlived the program";
  if (!tessaroune::fakes::process_gone(*left)) ::kill(*left, SIGKILL);
  EXPECT_TRUE(run_folders().empty());
}

// A copy of the program whose whisper-cli beside it is a script run by
// "/usr/bin/env sh", with a PATH whose first folder is missing when it starts.
// Once the dictation listens, that folder appears, open to everyone, with an
// `sh` planted in it. The stop judges the PATH whisper-cli gets again: the
// folder is left out of it (and said so), env finds the system's `sh`, and the
// planted program never runs (though starting the script as it stands runs it).
TEST_F(AppStartTest, AProgramPlantedWhereWhisperClisEnvLooksNeverRuns) {
  const fs::path work = fs::path(std::getenv("TESSAROUNE_TEST_ENV")) / "planted";
  const fs::path copy = work / "app" / "tessaroune";
  const fs::path whisper = work / "app" / "whisper" / "whisper-cli";
  const fs::path open = work / "open";
  const fs::path marker = work / "planted-program-ran";
  fs::create_directories(whisper.parent_path());
  fs::copy_file(program(), copy);
  std::ofstream(whisper) << "#!/usr/bin/env sh\nexit 1\n";
  ::chmod(whisper.c_str(), 0755);
  tessaroune::fakes::install_placeholder_model(data_dir() / "models");
  ProcessSpec speak;
  speak.program = "espeak-ng";
  speak.args = {"-w", (work / "speech.wav").string(), "Hello there. This is a short dictation."};
  auto spoken = tessaroune::platform::run_process(speak);
  ASSERT_TRUE(spoken.ok() && spoken->success());

  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  const std::string planted_path = open.string() + ":" + path;
  unsetenv("TESSAROUNE_WHISPER_CLI");
  NoAccessibilityBridge no_bridge;
  SessionBus bus(/*export_address=*/true);
  ASSERT_TRUE(bus.ok());
  setenv("PATH", planted_path.c_str(), 1);
  Running app(log_, /*own_bus=*/false, copy);
  setenv("PATH", path.c_str(), 1);
  std::string name, layout;
  ASSERT_TRUE(wait_until([&] { return bus.find_tray(app.pid(), name, layout); })) << log();
  ASSERT_TRUE(bus.click_tray_item(name, 2));
  ASSERT_TRUE(wait_until([&] {
    auto now = bus.tray_layout(name);
    return now && now->find("(2, {'label': <'Stop Narrating'>}") != std::string::npos;
  })) << "the chain in good order at the start is taken: " << log();

  fs::create_directories(open);
  ::chmod(open.c_str(), 0777);
  std::ofstream(open / "sh") << "#!/bin/sh\n/usr/bin/touch '" << marker.string() << "'\n";
  ::chmod((open / "sh").c_str(), 0755);
  // The microphone may drop its first moments.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ProcessSpec play;
  play.program = "paplay";
  play.args = {"-d", "spk", (work / "speech.wav").string()};
  ASSERT_TRUE(tessaroune::platform::run_process(play).ok());
  ASSERT_TRUE(bus.click_tray_item(name, 2));
  const std::string left_out = "PATH: " + open.string() + " is left out of the PATH of the programs Tessaroune starts: " +
                               open.string() + " may be changed by others";
  EXPECT_TRUE(wait_until([&] { return log().find(left_out) != std::string::npos; })) << log();
  // whisper-cli itself ran (and failed, as it is written to).
  EXPECT_TRUE(wait_until([&] { return log().find("unknown whisper-cli error") != std::string::npos; })) << log();
  EXPECT_FALSE(fs::exists(marker)) << "the planted program ran";
  (void)bus.click_tray_item(name, 4);
  EXPECT_TRUE(wait_until([&] { return app.ended().has_value(); })) << log();

  // The same script started as it stands, with the program's PATH, runs the
  // planted one (the shell sets that PATH itself: a start of ours would leave
  // the folder out).
  ProcessSpec direct;
  direct.program = "/bin/sh";
  direct.args = {"-c", "PATH='" + planted_path + "' exec '" + whisper.string() + "'"};
  direct.time_limit = std::chrono::seconds(20);
  (void)tessaroune::platform::run_process(direct);
  EXPECT_TRUE(fs::exists(marker)) << "the planted program is what the system itself would run";
}

// The program killed while it transcribes: its whisper-cli does not outlive
// it, and the next start removes the folder with the speech it left.
TEST_F(AppStartTest, KilledWhileTranscribingLeavesNothingAfterTheNextStart) {
  SessionBus bus(/*export_address=*/true);
  ASSERT_TRUE(bus.ok());
  const fs::path work = fs::path(std::getenv("TESSAROUNE_TEST_ENV")) / "killed";
  // Every call waits for a release that never comes: the transcription is still running at the kill.
  const fs::path whisper = prepare_transcription(work, R"({"gate": true, "default": "words"})");
  ASSERT_FALSE(whisper.empty());
  ASSERT_TRUE(run_folders().empty());

  NoAccessibilityBridge no_bridge;
  {
    Running app(log_, /*own_bus=*/false);
    std::string name, layout;
    ASSERT_TRUE(wait_until([&] { return bus.find_tray(app.pid(), name, layout); })) << log();
    ASSERT_TRUE(dictate_from_tray(bus, name, work / "speech.wav")) << log();
    ASSERT_TRUE(wait_until([&] { return !processes_running(whisper).empty(); })) << log();
    ASSERT_FALSE(run_folders().empty());

    ::kill(app.pid(), SIGKILL);
    ASSERT_TRUE(wait_until([&] { return app.ended().has_value(); }));
    EXPECT_TRUE(wait_until([&] { return processes_running(whisper).empty(); }, std::chrono::seconds(20)))
        << "whisper-cli outlived the program";
    const auto left = run_folders();
    ASSERT_FALSE(left.empty());
    EXPECT_TRUE(fs::exists(left[0] / "input.wav"));
  }
  unsetenv("TESSAROUNE_WHISPER_CLI");

  Running next(log_, /*own_bus=*/false);
  EXPECT_TRUE(wait_until([&] { return run_folders().empty(); })) << log();
  std::string name, layout;
  ASSERT_TRUE(wait_until([&] { return bus.find_tray(next.pid(), name, layout); })) << log();
  (void)bus.click_tray_item(name, 4);
  EXPECT_TRUE(wait_until([&] { return next.ended().has_value(); })) << log();
  std::error_code ec;
  fs::remove_all(data_dir() / "models", ec);
}

// Another client holds Super+L in every lock state, as GNOME and KDE do for
// their screen lock. (A program of the test before may still be leaving and
// hold it a moment longer.)
void hold_super_l(Display* display) {
  Window root = DefaultRootWindow(display);
  KeyCode l = XKeysymToKeycode(display, XK_L);
  static bool refused = false;
  auto previous = XSetErrorHandler([](Display*, XErrorEvent*) {
    refused = true;
    return 0;
  });
  ASSERT_TRUE(wait_until([&] {
    refused = false;
    for (unsigned locks : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
      XGrabKey(display, l, Mod4Mask | locks, root, True, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    return !refused;
  }));
  XSetErrorHandler(previous);
}

TEST_F(AppStartTest, StartsWithoutAShortcutWhenTheDesktopHoldsSuperL) {
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "settings.json") << R"({"shortcut": "Cmd+"})";
  hold_super_l(display_);
  SessionBus bus(/*export_address=*/true);
  ASSERT_TRUE(bus.ok());
  NoAccessibilityBridge no_bridge;
  Running app(log_, /*own_bus=*/false);
  std::optional<TopLevel> main;
  ASSERT_TRUE(wait_until([&] {
    main = find("Tessaroune");
    return (main && main->attributes.map_state == IsViewable) || app.ended();
  })) << log();
  ASSERT_FALSE(app.ended()) << log();
  std::string name, layout;
  ASSERT_TRUE(wait_until([&] { return bus.find_tray(app.pid(), name, layout); })) << log();
  auto text = log();
  EXPECT_NE(text.find("failed to register saved shortcut `Cmd+`: "), std::string::npos) << text;
  EXPECT_NE(text.find("failed to register fallback shortcut `Cmd+L`: the shortcut super+KeyL is taken by another "
                      "program"),
            std::string::npos)
      << text;
  auto settings = tessaroune::support::parse_json_strict(*tessaroune::support::read_file(data_dir() / "settings.json"));
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["shortcut"], "Cmd+") << "the saved text stays";
  // No shortcut is registered: the tray's start item names none.
  EXPECT_NE(layout.find("(2, {'label': <'Start Narrating'>}"), std::string::npos) << layout;

  (void)bus.click_tray_item(name, 4);
  ASSERT_TRUE(wait_until([&] { return app.ended().has_value(); })) << log();
  EXPECT_EQ(*app.ended(), 0) << log();
}

TEST_F(AppStartTest, ASecondLaunchHandsOverToTheFirst) {
  SessionBus bus(/*export_address=*/true);
  ASSERT_TRUE(bus.ok());
  FakeTrayWatcher watcher(bus.address());
  ASSERT_TRUE(watcher.ok());
  NoAccessibilityBridge no_bridge;
  Running first(log_, /*own_bus=*/false);
  std::optional<TopLevel> main;
  ASSERT_TRUE(wait_until([&] {
    main = find("Tessaroune");
    return (main && main->attributes.map_state == IsViewable && watcher.items() > 0) || first.ended();
  })) << log();
  ASSERT_FALSE(first.ended()) << log();

  // With a tray host the main window hides on close.
  request_close(main->id);
  ASSERT_TRUE(wait_until([&] {
    auto now = find("Tessaroune");
    return now && now->attributes.map_state == IsUnmapped;
  })) << log();

  auto second_log = fs::path(std::getenv("TESSAROUNE_TEST_ENV")) / "second.log";
  Running second(second_log, /*own_bus=*/false);
  ASSERT_TRUE(wait_until([&] { return second.ended().has_value(); }));
  EXPECT_EQ(*second.ended(), 0) << *tessaroune::support::read_file(second_log);
  EXPECT_TRUE(wait_until([&] {
    auto now = find("Tessaroune");
    return now && now->attributes.map_state == IsViewable;
  })) << "the first shows its window";
  EXPECT_FALSE(first.ended()) << log();
}

std::optional<Window> window_of(Display* display, pid_t pid, const std::string& type_name);
// Whether process `pid` shows a window of that type.
bool shows_window_of_type(Display* display, pid_t pid, const std::string& type_name);

// The dialog the program shows, once it shows one; nullopt when it ended first.
std::optional<Window> wait_for_dialog(Display* display, Running& app) {
  std::optional<Window> dialog;
  wait_until([&] {
    dialog = window_of(display, app.pid(), "_NET_WM_WINDOW_TYPE_DIALOG");
    return dialog.has_value() || app.ended();
  });
  return dialog;
}

// The reads of one file by any process, as inotify reports them.
class ReadsOf {
 public:
  explicit ReadsOf(const fs::path& file) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) watch_ = inotify_add_watch(fd_, file.c_str(), IN_ACCESS);
  }
  ~ReadsOf() {
    if (fd_ >= 0) close(fd_);
  }
  ReadsOf(const ReadsOf&) = delete;
  ReadsOf& operator=(const ReadsOf&) = delete;
  bool ok() const { return watch_ >= 0; }
  int count() {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = read(fd_, buffer, sizeof buffer)) > 0;)
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_ACCESS) != 0) ++reads_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    return reads_;
  }

 private:
  int fd_;
  int watch_ = -1;
  int reads_ = 0;
};

// A failing start shows its dialog alone. A launch while it shows neither
// hands over to that ending process nor is refused: it waits for it to end,
// then starts on its own (and fails the same way here), with or without a bus.
TEST_F(AppStartTest, AFailingStartShowsItsDialogAloneAndALaunchMeanwhileWaitsForIt) {
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "settings.json") << std::string("\xff\xfe not text", 11);
  // The tests after this one share the data folder.
  struct RemoveAfter {
    ~RemoveAfter() { fs::remove(data_dir() / "settings.json"); }
  } remove_after;
  NoAccessibilityBridge no_bridge;
  auto second_log = fs::path(std::getenv("TESSAROUNE_TEST_ENV")) / "second.log";
  auto second_text = [&] { return tessaroune::support::read_file(second_log).value_or(""); };
  for (bool with_bus : {false, true}) {
    SCOPED_TRACE(with_bus ? "with a session bus" : "without a session bus");
    // The program is the process started either way (the windows carry its pid).
    std::optional<SessionBus> bus;
    if (with_bus) {
      bus.emplace(/*export_address=*/true);
      ASSERT_TRUE(bus->ok());
    } else {
      setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    }
    Running first(log_, /*own_bus=*/false);
    auto dialog = wait_for_dialog(display_, first);
    ASSERT_TRUE(dialog.has_value()) << log();
    ASSERT_TRUE(handled_its_events(*dialog)) << log();
    EXPECT_FALSE(shows_window_of_type(display_, first.pid(), "_NET_WM_WINDOW_TYPE_NORMAL"))
        << "the main window shows behind";

    // A launch that finds the lock's holder ending reads what the holder wrote
    // there at every look, and looks again until the holder is gone; a launch
    // that is refused or hands over reads it once or not at all.
    ReadsOf lock_reads(data_dir() / "tessaroune.lock");
    ASSERT_TRUE(lock_reads.ok()) << "the data folder holds no lock";
    Running second(second_log, /*own_bus=*/false);
    EXPECT_TRUE(wait_until([&] { return lock_reads.count() >= 2 || second.ended(); }))
        << "the second launch did not wait for the data folder: " << second_text();
    EXPECT_FALSE(second.ended()) << "the second launch ended while the first showed its dialog: " << second_text();
    EXPECT_FALSE(window_of(display_, second.pid(), "_NET_WM_WINDOW_TYPE_DIALOG").has_value()) << second_text();
    EXPECT_FALSE(shows_window_of_type(display_, first.pid(), "_NET_WM_WINDOW_TYPE_NORMAL"))
        << "the launch was handed to the ending process";

    request_close(*dialog);
    ASSERT_TRUE(wait_until([&] { return first.ended().has_value(); }));
    EXPECT_EQ(*first.ended(), 1) << log();
    // Now the second starts, and says why it cannot start either.
    auto second_dialog = wait_for_dialog(display_, second);
    ASSERT_TRUE(second_dialog.has_value()) << second_text();
    EXPECT_EQ(second_text().find("already running"), std::string::npos) << second_text();
    request_close(*second_dialog);
    ASSERT_TRUE(wait_until([&] { return second.ended().has_value(); }));
    EXPECT_EQ(*second.ended(), 1) << second_text();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

// A port of the loopback that nobody listens on now.
int free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

bool loopback_port_answers(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool answered = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return answered;
}

// The engine's remote inspector would hand every page, bridge included, to
// anyone on the machine: a release build opens none, whatever the environment says.
TEST_F(AppStartTest, AReleaseBuildOpensNoRemoteInspector) {
#ifdef TESSAROUNE_DEBUG_BUILD
  GTEST_SKIP() << "a Debug build keeps the inspector for development";
#endif
  int http_port = free_loopback_port(), inspector_port = free_loopback_port();
  ASSERT_GT(http_port, 0);
  ASSERT_GT(inspector_port, 0);
  setenv("WEBKIT_INSPECTOR_HTTP_SERVER", ("127.0.0.1:" + std::to_string(http_port)).c_str(), 1);
  setenv("WEBKIT_INSPECTOR_SERVER", ("127.0.0.1:" + std::to_string(inspector_port)).c_str(), 1);
  NoAccessibilityBridge no_bridge;
  Running app(log_);
  unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  unsetenv("WEBKIT_INSPECTOR_SERVER");
  ASSERT_TRUE(started(app)) << log();
  ASSERT_FALSE(app.ended()) << log();
  // The engine opens the inspector's socket as it makes the web context, before
  // the main window shows, and its HTTP server a moment later: either one
  // answering fails the test as soon as it does.
  std::string answered;
  EXPECT_FALSE(wait_until(
      [&] {
        if (loopback_port_answers(inspector_port)) answered = "the remote inspector";
        else if (loopback_port_answers(http_port)) answered = "the inspector's HTTP server";
        return !answered.empty();
      },
      std::chrono::seconds(3), std::chrono::milliseconds(50)))
      << answered << " answers";
}

// The first top-level window of process `pid` of the given window type.
std::optional<Window> window_of(Display* display, pid_t pid, const std::string& type_name) {
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  std::optional<Window> found;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return found;
  Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  Atom type_atom = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
  for (unsigned i = 0; i < count && !found; ++i) {
    Atom actual = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    bool ours = XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &actual, &format, &items,
                                   &after, &data) == Success &&
                items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
    if (data != nullptr) XFree(data);
    data = nullptr;
    if (!ours) continue;
    if (XGetWindowProperty(display, children[i], type_atom, 0, 1, False, XA_ATOM, &actual, &format, &items, &after,
                           &data) == Success &&
        items == 1) {
      char* name = XGetAtomName(display, *reinterpret_cast<Atom*>(data));
      if (type_name == name) found = children[i];
      XFree(name);
    }
    if (data != nullptr) XFree(data);
  }
  if (children != nullptr) XFree(children);
  return found;
}

bool shows_window_of_type(Display* display, pid_t pid, const std::string& type_name) {
  auto window = window_of(display, pid, type_name);
  XWindowAttributes attributes{};
  return window && XGetWindowAttributes(display, *window, &attributes) && attributes.map_state == IsViewable;
}

TEST_F(AppStartTest, WithoutABusASecondProcessIsRefusedAndTheFilesStayAlone) {
  // No session bus at all: GtkApplication cannot tell instances apart.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  NoAccessibilityBridge no_bridge;
  Running first(log_, /*own_bus=*/false);
  ASSERT_TRUE(started(first)) << log();
  ASSERT_FALSE(first.ended()) << log();
  std::ofstream(data_dir() / "history.json") << "[]";
  auto before = fs::last_write_time(data_dir() / "history.json");

  auto second_log = fs::path(std::getenv("TESSAROUNE_TEST_ENV")) / "second.log";
  Running second(second_log, /*own_bus=*/false);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // It says why in a dialog (and on standard error) and ends when the dialog is closed.
  auto dialog = wait_for_dialog(display_, second);
  ASSERT_TRUE(dialog.has_value()) << *tessaroune::support::read_file(second_log);
  request_close(*dialog);
  ASSERT_TRUE(wait_until([&] { return second.ended().has_value(); }));
  EXPECT_EQ(*second.ended(), 1);
  auto text = *tessaroune::support::read_file(second_log);
  EXPECT_NE(text.find("Tessaroune is already running for this user: another process uses the data folder " +
                      data_dir().string()),
            std::string::npos)
      << text;
  EXPECT_EQ(*tessaroune::support::read_file(data_dir() / "history.json"), "[]");
  EXPECT_EQ(fs::last_write_time(data_dir() / "history.json"), before);
  EXPECT_FALSE(first.ended()) << log();
}

// kill, Ctrl+C in a terminal and a session manager's hang-up end the app
// through its way out, and then by that signal, as a shell expects.
TEST_F(AppStartTest, EndingSignalsLeaveThroughTheWayOut) {
  SessionBus bus(/*export_address=*/true);
  ASSERT_TRUE(bus.ok());
  NoAccessibilityBridge no_bridge;
  for (auto [signal, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}, std::pair{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    Running app(log_, /*own_bus=*/false);
    ASSERT_TRUE(started(app)) << log();
    ASSERT_FALSE(app.ended()) << log();
    kill(app.pid(), signal);
    ASSERT_TRUE(wait_until([&] { return app.ended().has_value(); })) << log();
    EXPECT_EQ(*app.ended(), 128 + signal) << log();
    EXPECT_NE(log().find(std::string("Tessaroune: ending on ") + name), std::string::npos) << log();
  }
}

// Starts an Xvfb of the test's own, on a display it picks itself, with `args`
// after its -displayfd: `server` is its pid and `number` its display's number.
void start_own_xvfb(const std::vector<std::string>& args, pid_t& server, std::string& number) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string fd = std::to_string(fds[1]);
  std::vector<char*> argv{const_cast<char*>("Xvfb"), const_cast<char*>("-displayfd"), const_cast<char*>(fd.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  server = fork();
  if (server == 0) {
    close(fds[0]);
    execvp("Xvfb", argv.data());
    _exit(127);
  }
  close(fds[1]);
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  ASSERT_FALSE(number.empty()) << "Xvfb did not start";
}

// The X server gone under the app: it ends, with the status of a failure.
TEST_F(AppStartTest, TheAppEndsWhenItsDisplayIsLost) {
  const fs::path work = fs::path(std::getenv("TESSAROUNE_TEST_ENV")) / "lost-display";
  fs::create_directories(work);
  pid_t server = 0;
  std::string number;
  ASSERT_NO_FATAL_FAILURE(start_own_xvfb({"-screen", "0", "1024x768x24", "-nolisten", "tcp"}, server, number));
  const std::string display_name = ":" + number;

  SessionBus bus(/*export_address=*/true);
  ASSERT_TRUE(bus.ok());
  NoAccessibilityBridge no_bridge;
  const std::string own_display = std::getenv("DISPLAY");
  setenv("DISPLAY", display_name.c_str(), 1);
  Running app(log_, /*own_bus=*/false);
  setenv("DISPLAY", own_display.c_str(), 1);

  Display* other = XOpenDisplay(display_name.c_str());
  ASSERT_NE(other, nullptr);
  const bool shown = wait_until([&] {
    auto main = tessaroune::fakes::find_top_level(other, "Tessaroune");
    return (main && main->attributes.map_state == IsViewable) || app.ended();
  });
  XCloseDisplay(other);
  ASSERT_TRUE(shown) << log();
  ASSERT_FALSE(app.ended()) << log();

  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  ASSERT_TRUE(wait_until([&] { return app.ended().has_value(); }, std::chrono::seconds(30))) << log();
  EXPECT_EQ(*app.ended(), 1) << log();
  EXPECT_NE(log().find("Tessaroune: the X display is gone; ending"), std::string::npos) << log();
}

}  // namespace

namespace {

// The keycodes the X server has down now.
std::vector<int> keys_down(Display* display) {
  char map[32] = {};
  XQueryKeymap(display, map);
  std::vector<int> down;
  for (int kc = 0; kc < 256; ++kc)
    if (map[kc / 8] & (1 << (kc % 8))) down.push_back(kc);
  return down;
}

// The app ended however it is: one signal, a second one once the way out has
// begun (Ctrl+C twice), or SIGKILL.
struct Ending {
  const char* name;
  int signal;
  bool twice;
};

}  // namespace

// The user's clipboard holds an image; a dictation is pasted, and the app is
// ended right after: the target has the dictated text, no key is left held,
// and the image is still served once the app has ended (by the keeper it left
// it to, or that stood by for it).
TEST_F(AppStartTest, EndedRightAfterAPasteTheImageOnTheClipboardSurvives) {
  SessionBus bus(/*export_address=*/true);
  ASSERT_TRUE(bus.ok());
  const fs::path work = fs::path(std::getenv("TESSAROUNE_TEST_ENV")) / "pasted";
  const fs::path whisper = prepare_transcription(work, R"({"default": "pasted words"})");
  ASSERT_FALSE(whisper.empty());
  std::string image(150000, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 13 + i / 509);
  NoAccessibilityBridge no_bridge;

  for (const Ending& ending : {Ending{"SIGTERM", SIGTERM, false},
                               Ending{"SIGTERM twice, the second during the way out", SIGTERM, true},
                               Ending{"SIGKILL", SIGKILL, false}}) {
    SCOPED_TRACE(ending.name);
    ASSERT_TRUE(clipboard_in("image/png", image));
    ASSERT_TRUE(wait_until([&] { return clipboard_out("image/png") == image; }));
    Running app(log_, /*own_bus=*/false);
    ASSERT_TRUE(started(app)) << log();
    ASSERT_FALSE(app.ended()) << log();
    // The window the text goes to takes the focus after the app's windows are up.
    tessaroune::fakes::ChildProcess target;
    const fs::path buffer = work / "buffer.txt", ready = work / "ready";
    fs::remove(ready);
    ASSERT_TRUE(tessaroune::fakes::start_text_target(target, buffer, ready));
    ASSERT_TRUE(wait_until([&] { return fs::exists(ready); })) << "the text window did not take the focus";

    std::string name, layout;
    ASSERT_TRUE(wait_until([&] { return bus.find_tray(app.pid(), name, layout); })) << log();
    ASSERT_TRUE(dictate_from_tray(bus, name, work / "speech.wav")) << log();
    auto pasted = [&] { return tessaroune::support::read_file(buffer).value_or("").find("words") != std::string::npos; };
    ASSERT_TRUE(wait_until(pasted, std::chrono::seconds(30))) << log();
    ::kill(app.pid(), ending.signal);
    if (ending.twice) {
      // The second comes while the way out is under way (it takes ~0.45 s).
      ASSERT_TRUE(wait_until([&] { return log().find("Tessaroune: ending on SIGTERM") != std::string::npos; }))
          << log();
      ::kill(app.pid(), ending.signal);
    }
    ASSERT_TRUE(wait_until([&] { return app.ended().has_value(); })) << log();
    EXPECT_EQ(*app.ended(), 128 + ending.signal) << log();

    EXPECT_TRUE(wait_until([&] { return keys_down(display_).empty(); })) << "keys left held";
    std::optional<std::string> served;
    EXPECT_TRUE(wait_until([&] { return (served = clipboard_out("image/png")) == image; }, std::chrono::seconds(10)))
        << "the user's image did not survive the app: " << tessaroune::fakes::same_bytes(served, image).message()
        << "\n" << log();
    EXPECT_NE(clipboard_out("TARGETS").value_or("").find("image/png"), std::string::npos);
    // Someone else's copy ends the keeper's service.
    ASSERT_TRUE(clipboard_in("UTF8_STRING", "later"));
    EXPECT_TRUE(wait_until([&] { return clipboard_out("UTF8_STRING") == "later"; }));
    target.stop();
  }
  unsetenv("TESSAROUNE_WHISPER_CLI");
  std::error_code ec;
  fs::remove_all(data_dir() / "models", ec);
}

// The X server gone right after a paste, while the app still serves the
// user's clipboard: no step of the way out waits on the lost connection, and
// the app is gone within a second or so (not its 5 s bound).
TEST_F(AppStartTest, ItsDisplayLostRightAfterAPasteTheAppEndsAtOnce) {
  const fs::path work = fs::path(std::getenv("TESSAROUNE_TEST_ENV")) / "lost-after-paste";
  fs::create_directories(work);
  const fs::path whisper = prepare_transcription(work, R"({"default": "pasted words"})");
  ASSERT_FALSE(whisper.empty());
  pid_t server = 0;
  std::string number;
  ASSERT_NO_FATAL_FAILURE(start_own_xvfb({"-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"}, server, number));

  SessionBus bus(/*export_address=*/true);
  ASSERT_TRUE(bus.ok());
  NoAccessibilityBridge no_bridge;
  const std::string own_display = std::getenv("DISPLAY");
  // The app, its target and the user's clipboard on the display that goes.
  setenv("DISPLAY", (":" + number).c_str(), 1);
  Running app(log_, /*own_bus=*/false);
  tessaroune::fakes::ChildProcess target;
  const fs::path buffer = work / "buffer.txt", ready = work / "ready";
  bool pasted = false;
  [&] {
    ASSERT_TRUE(clipboard_in("UTF8_STRING", "the user's copy"));
    std::string name, layout;
    ASSERT_TRUE(wait_until([&] { return bus.find_tray(app.pid(), name, layout); })) << log();
    ASSERT_TRUE(tessaroune::fakes::start_text_target(target, buffer, ready));
    ASSERT_TRUE(wait_until([&] { return fs::exists(ready); })) << "the text window did not take the focus";
    ASSERT_TRUE(dictate_from_tray(bus, name, work / "speech.wav")) << log();
    pasted = wait_until(
        [&] { return tessaroune::support::read_file(buffer).value_or("").find("words") != std::string::npos; },
        std::chrono::seconds(30));
  }();
  setenv("DISPLAY", own_display.c_str(), 1);
  unsetenv("TESSAROUNE_WHISPER_CLI");
  ASSERT_TRUE(pasted) << log();
  ASSERT_FALSE(app.ended()) << log();

  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  const auto display_gone = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_until([&] { return app.ended().has_value(); }, std::chrono::seconds(2)))
      << "the app did not end soon after its display\n" << log();
  std::printf("the app ended %lld ms after its display\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - display_gone)
                                         .count()));
  ASSERT_TRUE(wait_until([&] { return app.ended().has_value(); }, std::chrono::seconds(30))) << log();
  EXPECT_EQ(*app.ended(), 1) << log();
  EXPECT_EQ(log().find("did not finish within"), std::string::npos) << log();
  target.stop();
  std::error_code ec;
  fs::remove_all(data_dir() / "models", ec);
}
