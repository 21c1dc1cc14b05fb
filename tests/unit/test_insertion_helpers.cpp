// The xclip and xdotool layers against stand-in programs of the same names:
// command lines, input, the empty clipboard, time limits and left-behind servers.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "fakes/fake_insertion_platform.h"
#include "platform/clipboard.h"
#include "platform/scripted_keys.h"
#include "services/insertion.h"
#include "support/files.h"

using namespace tessaroune;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

class Helpers : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tessaroune-helpers-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A stand-in program `name` that records its arguments (one a line) and its input.
  fs::path program(const std::string& name, const std::string& body) {
    fs::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n"
                        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << (dir_ / "args").string() << "\n"
                        << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  std::string args() { return support::read_file(dir_ / "args").value_or("<none>"); }

  services::InsertionPlatform with(std::shared_ptr<platform::Clipboard> clipboard,
                                   std::shared_ptr<platform::ScriptedKeys> keys = nullptr) {
    services::InsertionPlatform p = fake_.platform();
    if (clipboard) p.clipboard = std::move(clipboard);
    if (keys) p.scripted_keys = std::move(keys);
    return p;
  }

  fs::path dir_;
  fakes::FakeInsertionPlatform fake_;
};

}  // namespace

TEST_F(Helpers, XclipCommandLinesAndInput) {
  fs::path xclip = program("xclip", "cat > " + (dir_ / "input").string() + "; printf 'out put'");
  auto p = with(platform::make_x11_clipboard({xclip, ":42"}));
  ASSERT_TRUE(services::insertion::set_clipboard(p, "héllo\nworld").ok());
  EXPECT_EQ(args(), "-selection\nclipboard\n-in\n");
  EXPECT_EQ(*support::read_file(dir_ / "input"), "héllo\nworld");

  auto read = services::insertion::read_clipboard(p);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, "out put");
  EXPECT_EQ(args(), "-selection\nclipboard\n-out\n-target\nUTF8_STRING\n");

  using platform::Selection;
  ASSERT_TRUE(services::insertion::set_selection(p, Selection::Primary, "prïmary").ok());
  EXPECT_EQ(args(), "-selection\nprimary\n-in\n");
  EXPECT_EQ(*support::read_file(dir_ / "input"), "prïmary");
  ASSERT_TRUE(services::insertion::read_selection(p, Selection::Primary).ok());
  EXPECT_EQ(args(), "-selection\nprimary\n-out\n-target\nUTF8_STRING\n");
}

TEST_F(Helpers, XclipWithNoTextIsTheEmptyClipboard) {
  struct Case {
    std::string body;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"echo 'Error: target UTF8_STRING not available' >&2; exit 1", ""},
      {"echo \"Error: Can't open display: :42\" >&2; exit 1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = with(platform::make_x11_clipboard({program("xclip", c.body), std::nullopt}));
    auto read = services::insertion::read_clipboard(p);
    EXPECT_EQ(read.ok(), c.text.has_value()) << c.body;
    if (read.ok()) {
      EXPECT_EQ(*read, *c.text);
    } else {
      EXPECT_EQ(read.error().display(), "xclip exited with non-success status");
    }
  }
}

// A text past the size limit is read and dropped, never kept: the read fails.
TEST_F(Helpers, XclipTextPastTheSizeLimitIsAFailure) {
  fs::path xclip = program("xclip", "head -c 1048577 /dev/zero");
  platform::X11ClipboardOptions options;
  options.program = xclip;
  options.size_limit = 1 << 20;
  auto p = with(platform::make_x11_clipboard(options));
  auto read = services::insertion::read_clipboard(p);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().chain(), std::vector<std::string>{"the selection holds more than 1 MiB"});
  fs::path fits = program("xclip", "head -c 1048576 /dev/zero");
  options.program = fits;
  auto whole = services::insertion::read_clipboard(with(platform::make_x11_clipboard(options)));
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->size(), std::size_t{1} << 20);
}

// Ends before reading more than a little of a text larger than a pipe holds.
TEST_F(Helpers, XclipThatStopsReadingIsAFailureNotACrash) {
  fs::path xclip = program("xclip", "head -c 10 > /dev/null; exit 1");
  auto p = with(platform::make_x11_clipboard({xclip, std::nullopt}));
  auto status = services::insertion::set_clipboard(p, std::string(4 << 20, 'x'));
  ASSERT_FALSE(status.ok());
  // The write fails before the exit status is looked at.
  EXPECT_EQ(status.error().display(), "failed to write clipboard text");
}

// xclip leaves a process behind that serves the selection; it must not hold
// anything the writer waits on.
TEST_F(Helpers, XclipServerLeftBehindDoesNotHoldTheWriter) {
  fs::path xclip = program("xclip", "cat > /dev/null; (sleep 5 &) ; exit 0");
  auto p = with(platform::make_x11_clipboard({xclip, std::nullopt, milliseconds(4000)}));
  auto status = services::insertion::set_clipboard(p, "x");
  EXPECT_TRUE(status.ok()) << support::format_error_chain(status.error());
}

TEST_F(Helpers, HungHelpersAreBoundedByTheirTimeLimits) {
  fs::path xclip = program("xclip", "exec sleep 30");
  auto clip = with(platform::make_x11_clipboard({xclip, std::nullopt, milliseconds(300)}));
  for (bool reading : {false, true}) {
    auto started = std::chrono::steady_clock::now();
    support::Error error;
    if (reading) {
      auto read = services::insertion::read_clipboard(clip);
      ASSERT_FALSE(read.ok());
      error = read.error();
    } else {
      auto set = services::insertion::set_clipboard(clip, "x");
      ASSERT_FALSE(set.ok());
      error = set.error();
    }
    EXPECT_EQ(error.chain(),
              (std::vector<std::string>{"xclip exited with non-success status", "timed out after 300 ms"}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  }

  fs::path xdotool = program("xdotool", "exec sleep 30");
  auto keys = with(nullptr, platform::make_xdotool_scripted_keys({xdotool, std::nullopt, milliseconds(300)}));
  auto status = services::insertion::run_xdotool_key(keys, platform::kReturnKey, "ctx");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().chain(), std::vector<std::string>{"ctx: xdotool timed out after 300 ms"});
}

// Typed text goes on xdotool's standard input: an argument list is readable by
// every local user in /proc while the program runs.
TEST_F(Helpers, XdotoolCommandLinesAndInput) {
  fs::path xdotool = program("xdotool", "cat > " + (dir_ / "input").string() + "; echo 'bad window' >&2; exit 1");
  auto keys = platform::make_xdotool_scripted_keys({xdotool, ":42"});
  struct Case {
    std::optional<platform::KeyChord> chord;  // nullopt: types `text`
    std::string text;
    std::string command;
  };
  const Case cases[] = {
      {platform::kReturnKey, "", "key\n--clearmodifiers\nReturn\n"},
      {platform::kPasteKey, "", "key\n--clearmodifiers\nshift+Insert\n"},
      {std::nullopt, "-n secret ✓ $(id) 'q'", "type\n--clearmodifiers\n--file\n-\n"},
  };
  for (const auto& c : cases) {
    auto run = c.chord ? keys->press(*c.chord) : keys->type_text(c.text);
    ASSERT_TRUE(run.ok());
    EXPECT_FALSE(run->success);
    EXPECT_EQ(run->stderr_text, "bad window\n");
    EXPECT_EQ(args(), c.command);
    EXPECT_EQ(support::read_file(dir_ / "input").value_or("<none>"), c.text);
  }

  // The child sees the display it was given.
  fs::path show = program("xdotool", "echo \"$DISPLAY\" >&2; exit 1");
  auto p = with(nullptr, platform::make_xdotool_scripted_keys({show, ":42"}));
  auto status = services::insertion::run_xdotool_key(p, platform::kReturnKey, "xdotool Return key failed");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().display(), "xdotool Return key failed: :42");
}

TEST_F(Helpers, MissingProgramsNameWhatTheyRun) {
  auto p = with(platform::make_x11_clipboard({dir_ / "xclip", std::nullopt}),
                platform::make_xdotool_scripted_keys({dir_ / "xdotool", std::nullopt}));
  auto set = services::insertion::set_clipboard(p, "x");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().chain(),
            (std::vector<std::string>{"failed to start xclip", "No such file or directory (os error 2)"}));
  auto typed = services::insertion::run_xdotool_type(p, "a", "xdotool typing failed");
  ASSERT_FALSE(typed.ok());
  EXPECT_EQ(typed.error().display(), "xdotool typing failed: failed to launch xdotool");
}
