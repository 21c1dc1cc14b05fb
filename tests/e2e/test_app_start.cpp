// The real program under Xvfb with a session bus: it starts, makes the main
// window and the overlay with their titles, sizes and kinds, writes its
// settings, keeps running when the main window is closed, and refuses to
// start when neither the saved nor the default shortcut can be had.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process.h"
#include "support/files.h"
#include "support/json_io.h"
// Xlib last: its None and Status macros clash with names of gtest and of ours.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;

fs::path program() { return fs::path(TESSAROUNE_TEST_TOOLS_DIR).parent_path().parent_path() / "src" / "tessaroune"; }

fs::path data_dir() { return fs::path(std::getenv("XDG_DATA_HOME")) / "com.tessaroune.app"; }

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

// The program in a session bus of its own, in a process group of its own.
class Running {
 public:
  // Without a bus address the program gets a session bus of its own.
  explicit Running(const fs::path& log, bool own_bus = true) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      if (own_bus)
        execlp("dbus-run-session", "dbus-run-session", "--", program().c_str(), static_cast<char*>(nullptr));
      else
        execl(program().c_str(), program().c_str(), static_cast<char*>(nullptr));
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

struct TopLevel {
  Window id = 0;
  XWindowAttributes attributes{};
};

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

  std::optional<TopLevel> find(const std::string& title) {
    Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned count = 0;
    std::optional<TopLevel> found;
    if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(display_, children[i], &name) && name != nullptr) {
        if (title == name) {
          TopLevel window{children[i], {}};
          XGetWindowAttributes(display_, children[i], &window.attributes);
          found = window;
        }
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
    return found;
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

  // What a window manager's close button sends.
  void request_close(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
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
    return (main && main->attributes.map_state == IsViewable && overlay) || app.ended();
  })) << log();
  ASSERT_FALSE(app.ended()) << log();

  EXPECT_EQ(main->attributes.width, 960);
  EXPECT_EQ(main->attributes.height, 820);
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

  request_close(main->id);
  EXPECT_TRUE(wait_until([&] {
    auto now = find("Tessaroune");
    return now && now->attributes.map_state == IsUnmapped;
  })) << "closing the main window hides it";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(app.ended()) << log();
  EXPECT_TRUE(find("Tessaroune").has_value());
}

TEST_F(AppStartTest, DoesNotStartWhenNeitherShortcutCanBeRegistered) {
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "settings.json") << R"({"shortcut": "Cmd+"})";
  // Another client holds Super+L, the default, in every lock state.
  // (A program of the test before may still be leaving and hold it a moment longer.)
  Window root = DefaultRootWindow(display_);
  KeyCode l = XKeysymToKeycode(display_, XK_L);
  static bool refused = false;
  auto previous = XSetErrorHandler([](Display*, XErrorEvent*) {
    refused = true;
    return 0;
  });
  ASSERT_TRUE(wait_until([&] {
    refused = false;
    for (unsigned locks : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
      XGrabKey(display_, l, Mod4Mask | locks, root, True, GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
    return !refused;
  }));
  XSetErrorHandler(previous);

  Running app(log_);
  ASSERT_TRUE(wait_until([&] { return app.ended().has_value(); })) << log();
  EXPECT_NE(*app.ended(), 0);
  auto text = log();
  EXPECT_NE(text.find("failed to register saved shortcut `Cmd+`: "), std::string::npos) << text;
  EXPECT_NE(text.find("error while running Tessaroune: Failed to setup app: error encountered during setup hook: "),
            std::string::npos)
      << text;
}

// A session bus that the test and the program share, so that the test can
// drive the tray menu as a tray host would (dbusmenu over D-Bus).
class SessionBus {
 public:
  SessionBus() {
    tessaroune::platform::ProcessSpec spec;
    spec.program = "dbus-daemon";
    spec.args = {"--session", "--fork", "--print-address=1", "--print-pid=1"};
    auto done = tessaroune::platform::run_process(spec);
    if (!done || !done->success()) return;
    std::istringstream lines(done->stdout_text);
    std::getline(lines, address_);
    lines >> pid_;
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~SessionBus() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  bool ok() const { return !address_.empty() && pid_ > 0; }

  // Runs gdbus with `args`; its output, or nullopt when it failed.
  static std::optional<std::string> gdbus(std::vector<std::string> args) {
    tessaroune::platform::ProcessSpec spec;
    spec.program = "gdbus";
    spec.args = std::move(args);
    spec.time_limit = std::chrono::seconds(20);
    auto done = tessaroune::platform::run_process(spec);
    if (!done || !done->success()) return std::nullopt;
    return done->stdout_text;
  }

 private:
  std::string address_;
  pid_t pid_ = -1;
};

constexpr const char* kTrayMenu = "/org/ayatana/NotificationItem/tessaroune_tray/Menu";

std::optional<std::string> tray_layout(const std::string& name) {
  return SessionBus::gdbus({"call", "--session", "--dest", name, "--object-path", kTrayMenu, "--method",
                            "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[\"label\"]"});
}

TEST_F(AppStartTest, TrayMenuStartsADictationAndFollowsItsState) {
  SessionBus bus;
  ASSERT_TRUE(bus.ok());
  // A dictation starts only where a speech-to-text program is found.
  setenv("TESSAROUNE_WHISPER_CLI", (fs::path(TESSAROUNE_TEST_TOOLS_DIR) / "fake_whisper_cli").c_str(), 1);
  // Without a bus of its own GTK's accessibility bridge waits for a bus that
  // this one cannot start; the test does not need it.
  setenv("NO_AT_BRIDGE", "1", 1);
  Running app(log_, /*own_bus=*/false);
  unsetenv("TESSAROUNE_WHISPER_CLI");
  unsetenv("NO_AT_BRIDGE");

  // Find the program's connection by its tray menu.
  std::string name, layout;
  ASSERT_TRUE(wait_until([&] {
    auto names = SessionBus::gdbus({"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/",
                                    "--method", "org.freedesktop.DBus.ListNames"});
    if (!names) return false;
    for (size_t at = names->find("':"); at != std::string::npos; at = names->find("':", at + 1)) {
      auto candidate = names->substr(at + 1, names->find('\'', at + 1) - at - 1);
      auto owner = SessionBus::gdbus({"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/",
                                      "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", candidate});
      if (!owner || owner->find("(uint32 " + std::to_string(app.pid()) + ",)") == std::string::npos) continue;
      if (auto got = tray_layout(candidate); got && got->find("Settings...") != std::string::npos) {
        name = candidate;
        layout = *got;
        return true;
      }
    }
    return false;
  })) << log();
  // Items 2, 3, 4: toggle, settings, quit; the toggle shows the shortcut after a tab.
  EXPECT_NE(layout.find("(2, {'label': <'Start Narrating\\t\u2318+L'>}"), std::string::npos) << layout;
  EXPECT_NE(layout.find("(3, {'label': <'Settings...'>}"), std::string::npos) << layout;
  EXPECT_NE(layout.find("(4, {'label': <'Quit'>}"), std::string::npos) << layout;

  // "toggle" starts a dictation on the test microphone; both texts become "Stop Narrating"
  // and the overlay shows.
  ASSERT_TRUE(SessionBus::gdbus({"call", "--session", "--dest", name, "--object-path", kTrayMenu, "--method",
                                 "com.canonical.dbusmenu.Event", "--", "2", "clicked", "<int32 0>", "0"}));
  EXPECT_TRUE(wait_until([&] {
    auto now = tray_layout(name);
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
  (void)SessionBus::gdbus({"call", "--session", "--dest", name, "--object-path", kTrayMenu, "--method",
                           "com.canonical.dbusmenu.Event", "--", "4", "clicked", "<int32 0>", "0"});
  ASSERT_TRUE(wait_until([&] { return app.ended().has_value(); })) << log();
  EXPECT_EQ(*app.ended(), 0) << log();
}

}  // namespace
