#pragma once
// Text insertion for real on the test's own X display: the insertion platform as
// the app builds it, a window of the test's own that takes the keystrokes and
// pastes and writes what it received to a file, and displays of a test's own.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/text_target.h"
#include "fakes/wait.h"
#include "platform/clipboard.h"
#include "platform/keyboard_session.h"
#include "platform/permissions.h"
#include "platform/posted_keys.h"
#include "platform/process.h"
#include "platform/scripted_keys.h"
#include "services/insertion.h"
#include "support/files.h"

namespace tessaroune::insertion_x11 {

namespace fs = std::filesystem;
using fakes::ChildProcess;
using fakes::TargetKind;
using fakes::wait_until;
using types::InsertionMode;

inline fs::path work_dir() {
  const char* env = std::getenv("TESSAROUNE_TEST_ENV");
  fs::path dir = fs::path(env ? env : fs::temp_directory_path().string()) / "insertion";
  fs::create_directories(dir);
  return dir;
}

// An empty folder of its own for what a test named `name` does with target `kind`.
inline fs::path fresh_target_dir(const std::string& name, fakes::TargetKind kind) {
  fs::path dir = work_dir() / (name + "-" + std::to_string(static_cast<int>(kind)));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

class FailingPostedKeys final : public platform::PostedKeys {
 public:
  support::Status press(platform::KeyChord) override { return support::Error("posting disabled"); }
  support::Status type_text(std::string_view) override { return support::Error("posting disabled"); }
};

// The app's key tiers of this process's display, sharing one keyboard session.
inline void use_x11_keys(services::InsertionPlatform& p, platform::XdotoolOptions xdotool = {}) {
  auto keys = platform::make_x11_keys(std::move(xdotool));
  p.posted_keys = keys.posted_keys;
  p.scripted_keys = keys.scripted_keys;
  p.keyboard = keys.keyboard;
}

// The system clock but for the pause after the permission test: the unit tests
// check that pause, and here it would add a third of a second to every insertion.
class NoPauseAfterPermissionTest final : public support::Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) override {
    if (duration != services::insertion::kPauseAfterPermissionTest) std::this_thread::sleep_for(duration);
  }
};

inline std::shared_ptr<support::Clock> insertion_clock() { return std::make_shared<NoPauseAfterPermissionTest>(); }

// The real insertion platform, and the same with XTest refusing, so that typing
// falls to xdotool. The helper programs are `xclip` and `xdotool`: names found
// in PATH, or paths.
struct RealPlatforms {
  services::InsertionPlatform real;
  services::InsertionPlatform fallback;
};

inline RealPlatforms real_platforms(const fs::path& xclip = "xclip", const fs::path& xdotool = "xdotool") {
  RealPlatforms out;
  platform::X11ClipboardOptions clipboard;
  clipboard.program = xclip;
  platform::XdotoolOptions keys;
  keys.program = xdotool;
  out.real.clipboard = platform::make_x11_clipboard(clipboard);
  use_x11_keys(out.real, keys);
  out.real.permissions = platform::make_linux_permissions({});
  out.real.clock = insertion_clock();
  out.fallback = out.real;
  out.fallback.posted_keys = std::make_shared<FailingPostedKeys>();
  return out;
}

// One way of inserting a text: the mode and the platform it runs on.
struct Method {
  const char* name;
  InsertionMode mode;
  const services::InsertionPlatform* platform;
};

// Starts an Xvfb display of the test's own; gives its name, or "" when it did not start.
inline std::string start_xvfb(ChildProcess& xvfb, std::vector<std::string> extra) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
  std::vector<std::string> argv{"Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-noreset", "-nolisten", "tcp"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  bool started = xvfb.start(argv, fds[1]);
  ::close(fds[1]);
  std::string number;
  pollfd pfd{fds[0], POLLIN, 0};
  while (started && number.find('\n') == std::string::npos && ::poll(&pfd, 1, 15000) > 0) {
    char buf[32];
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got <= 0) break;
    number.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) return "";
  return ":" + number.substr(0, number.find('\n'));
}

// A second Xvfb of the test's own, and the text window focused on it, which
// writes what it receives to `output`.
struct WindowOnOwnDisplay {
  ChildProcess xvfb;
  std::string display;
  ChildProcess window;
  fs::path output;

  // Starts both, the window's files in a fresh folder `name`.
  void start(const std::string& name) {
    display = start_xvfb(xvfb, {});
    ASSERT_FALSE(display.empty()) << "the second Xvfb did not start";
    const fs::path dir = work_dir() / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    output = dir / "buffer.txt";
    const fs::path ready = dir / "ready";
    ASSERT_TRUE(fakes::start_text_target(window, output, ready, {"--display", display}));
    ASSERT_TRUE(wait_until([&] { return fs::exists(ready); })) << "the text window did not take the focus";
  }
  std::string received() const { return support::read_file(output).value_or("<unreadable>"); }
};

// The paste hands its restore to `pending` instead of a thread, so that a test
// can act between the paste and the restore.
inline void hold_restores(services::InsertionPlatform& p, std::function<void()>& pending) {
  p.start_detached = [&pending](std::function<void()> work) { pending = std::move(work); };
}

class TextTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-services";
    dir_ = work_dir() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    output_ = dir_ / "buffer.txt";
    fs::path ready = dir_ / "ready";
    ASSERT_TRUE(fakes::start_text_target(window_, output_, ready));
    ASSERT_TRUE(wait_until([&] { return fs::exists(ready); })) << "the text window did not take the focus";

    platform_.clipboard = platform::make_x11_clipboard();
    use_x11_keys(platform_);
    platform_.permissions = platform::make_linux_permissions({});
    platform_.clock = insertion_clock();
  }
  void TearDown() override { window_.stop(); }

  std::string buffer() const { return support::read_file(output_).value_or("<unreadable>"); }
  // Waits for the window's buffer to become `expected`; gives the last buffer seen.
  std::string wait_for_buffer(const std::string& expected) {
    wait_until([&] { return buffer() == expected; });
    return buffer();
  }

  // Pastes "x" with its put-back held in `restore` instead of a thread; `pasted`
  // is what the window holds by then.
  void paste_holding_the_put_back(std::string& pasted, std::function<void()>& restore);

  fs::path dir_, output_;
  ChildProcess window_;
  services::InsertionPlatform platform_;
};

inline void TextTarget::paste_holding_the_put_back(std::string& pasted, std::function<void()>& restore) {
  hold_restores(platform_, restore);
  auto result = services::InsertionService(platform_).insert_text("x", InsertionMode::AutoPaste);
  ASSERT_TRUE(result.ok()) << support::format_error_chain(result.error());
  pasted += "x";
  EXPECT_EQ(wait_for_buffer(pasted), pasted);
  ASSERT_TRUE(restore);
}

// What a target receives for `text`: the text without the characters left out, and
// in a terminal every line end as the carriage return a Return key sends.
inline std::string received(TargetKind kind, const std::string& text) {
  std::string out = services::insertion::insertable_text(text);
  if (kind == TargetKind::Vte || kind == TargetKind::Xterm) std::replace(out.begin(), out.end(), '\n', '\r');
  return out;
}

// A window of the test's kind that has the focus, and what it has received.
class TargetTest : public ::testing::TestWithParam<TargetKind> {
 protected:
  // Starts the window in a fresh folder named after `purpose`.
  void start_window(const std::string& purpose) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-services";
    kind_ = GetParam();
    dir_ = fresh_target_dir(purpose, kind_);
    ASSERT_TRUE(fakes::start_target(kind_, window_, dir_ / "received", dir_ / "ready"))
        << "the target did not take the focus";
  }
  std::string contents() const { return support::read_file(dir_ / "received").value_or("<unreadable>"); }

  // Inserts `text` by `method`; the window then holds what it held before and
  // the text as it receives it.
  void expect_inserted(const Method& method, const std::string& text) {
    const std::string before = contents();
    auto result = services::InsertionService(*method.platform).insert_text(text, method.mode);
    ASSERT_TRUE(result.ok()) << support::format_error_chain(result.error());
    EXPECT_TRUE(*result);
    const std::string expected = before + received(kind_, text);
    wait_until([&] { return contents() == expected; });
    EXPECT_EQ(contents(), expected);
  }

  TargetKind kind_{};
  fs::path dir_;
  ChildProcess window_;
};

inline std::string target_name(const ::testing::TestParamInfo<TargetKind>& info) {
  switch (info.param) {
    case TargetKind::TextView: return "GtkTextView";
    case TargetKind::Vte: return "VteTerminal";
    case TargetKind::Xterm: return "Xterm";
    case TargetKind::Qt5: return "Qt5PlainTextEdit";
    case TargetKind::Qt6: return "Qt6PlainTextEdit";
    case TargetKind::Firefox: return "FirefoxTextArea";
  }
  return "unknown";
}

}  // namespace tessaroune::insertion_x11
