// Text insertion for real on the test's own X display: a GTK text window, a VTE
// terminal and an xterm of the test's own take the keystrokes and pastes and
// write what they received to a file.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/keyboard_description.h"
#include "fakes/text_target.h"
#include "fakes/wait.h"
#include "platform/clipboard.h"
#include "platform/permissions.h"
#include "platform/posted_keys.h"
#include "platform/process.h"
#include "platform/scripted_keys.h"
#include "services/insertion.h"
#include "support/files.h"
#include "support/utf8.h"

// Before the display header, which undoes Xlib's Status macro.
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>

#include "platform/linux/x11/keyboard_marks.h"
#include "platform/linux/x11/selection_keeper.h"
#include "platform/linux/x11/display.h"  // Xlib, with its Status macro undone
#include "platform/linux/x11/window_ping.h"

using namespace tessaroune;
namespace fs = std::filesystem;
using types::InsertionMode;

namespace {

using fakes::ChildProcess;

using fakes::wait_until;

fs::path work_dir() {
  const char* env = std::getenv("TESSAROUNE_TEST_ENV");
  fs::path dir = fs::path(env ? env : fs::temp_directory_path().string()) / "insertion";
  fs::create_directories(dir);
  return dir;
}

// An empty folder of its own for what a test named `name` does with target `kind`.
fs::path fresh_target_dir(const std::string& name, fakes::TargetKind kind) {
  fs::path dir = work_dir() / (name + "-" + std::to_string(static_cast<int>(kind)));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

class FailingPostedKeys final : public platform::PostedKeys {
 public:
  support::Status press(platform::KeyChord) override { return support::Error("posting disabled"); }
  support::Status type_text(std::string_view) override { return support::Error("posting disabled"); }
  // The modifiers xdotool's keys let go of are pressed again, as with the app's own keys.
  void press_back_held_modifiers() override { real_->press_back_held_modifiers(); }

 private:
  std::shared_ptr<platform::PostedKeys> real_ = platform::make_xtest_posted_keys();
};

// The system clock but for the pause after the permission test: the unit tests
// check that pause, and here it would add a third of a second to every insertion.
class NoPauseAfterPermissionTest final : public support::Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) override {
    if (duration != services::insertion::kPauseAfterPermissionTest) std::this_thread::sleep_for(duration);
  }
};

std::shared_ptr<support::Clock> insertion_clock() { return std::make_shared<NoPauseAfterPermissionTest>(); }

// The real insertion platform, and the same with XTest refusing, so that typing
// falls to xdotool. The helper programs are `xclip` and `xdotool`: names found
// in PATH, or paths.
struct RealPlatforms {
  services::InsertionPlatform real;
  services::InsertionPlatform fallback;
};

RealPlatforms real_platforms(const fs::path& xclip = "xclip", const fs::path& xdotool = "xdotool") {
  RealPlatforms out;
  platform::X11ClipboardOptions clipboard;
  clipboard.program = xclip;
  platform::XdotoolOptions keys;
  keys.program = xdotool;
  out.real.clipboard = platform::make_x11_clipboard(clipboard);
  out.real.scripted_keys = platform::make_xdotool_scripted_keys(keys);
  out.real.posted_keys = platform::make_xtest_posted_keys();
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

// Every keysym of the display's keyboard map.
std::vector<KeySym> keyboard_map() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return {};
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  std::vector<KeySym> out(syms, syms + (max - min + 1) * per);
  XFree(syms);
  XCloseDisplay(d);
  return out;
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
    platform_.scripted_keys = platform::make_xdotool_scripted_keys();
    platform_.posted_keys = platform::make_xtest_posted_keys();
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

const std::string kMixedText = "Héllo wörld, ß € Ωmega 😀 𝄞 done\n\nSecond line: " + std::string(70, 'x') +
                               " ÀÉÎÕÜ çñ 🎉 end\nlast";

}  // namespace

TEST_F(TextTarget, TypingWithPostedEventsArrivesIntactAndLeavesTheKeyboardMap) {
  const auto map_before = keyboard_map();
  services::InsertionService service(platform_);
  auto result = service.insert_text(kMixedText + "\r\n", InsertionMode::Type);
  ASSERT_TRUE(result.ok()) << support::format_error_chain(result.error());
  EXPECT_TRUE(*result);
  EXPECT_EQ(wait_for_buffer(kMixedText + "\n"), kMixedText + "\n");
  // Spare keycodes are emptied again once typing has stopped for a while.
  EXPECT_TRUE(wait_until([&] { return keyboard_map() == map_before; })) << "the keyboard map was not restored";
}

TEST_F(TextTarget, MoreDistinctCharactersThanSpareKeycodes) {
  // Typed by XTest and then by xdotool, which finds the characters on the spare
  // keycodes XTest bound and still holds.
  const std::string text = "αβγδεζηθικλμνξοπρστυφχψω АБВГДЕЖЗИЙКЛМН ✓✗★☆♠♣♥♦ 😀😁😂";
  services::InsertionPlatform fallback = platform_;
  fallback.posted_keys = std::make_shared<FailingPostedKeys>();
  std::string expected;
  for (const auto* p : {&platform_, &fallback}) {
    auto status = services::insertion::type_text(*p, text);
    ASSERT_TRUE(status.ok()) << support::format_error_chain(status.error());
    expected += text;
    EXPECT_EQ(wait_for_buffer(expected), expected);
  }
}

TEST_F(TextTarget, PastingRestoresTheEarlierClipboard) {
  ASSERT_TRUE(services::insertion::set_clipboard(platform_, "earlier ✓").ok());
  services::InsertionService service(platform_);
  const std::string text = "pasted: Grüße 😀\nline two";
  auto result = service.insert_text(text, InsertionMode::AutoPaste);
  ASSERT_TRUE(result.ok()) << support::format_error_chain(result.error());
  EXPECT_TRUE(*result);
  EXPECT_EQ(wait_for_buffer(text), text);
  // The restore thread puts the earlier text back 250 ms after the paste.
  std::string clipboard;
  EXPECT_TRUE(wait_until([&] {
    auto read = services::insertion::read_clipboard(platform_);
    clipboard = read.ok() ? *read : "<" + support::format_error_chain(read.error()) + ">";
    return clipboard == "earlier ✓";
  })) << clipboard;
}

// Starts an Xvfb display of the test's own; gives its name, or "" when it did not start.
std::string start_xvfb(ChildProcess& xvfb, std::vector<std::string> extra);

namespace {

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

using platform::Selection;
using platform::SelectionContent;
using platform::SelectionTarget;

const char* selection_name(Selection selection) { return selection == Selection::Primary ? "primary" : "clipboard"; }

Atom selection_atom(Display* d, Selection selection) {
  return selection == Selection::Primary ? XA_PRIMARY : XInternAtom(d, "CLIPBOARD", False);
}

// The selection's owner window on `display`; None when nobody owns it.
Window owner_of(Selection selection, const std::optional<std::string>& display = std::nullopt) {
  Display* d = XOpenDisplay(display ? display->c_str() : nullptr);
  if (!d) return None;
  const Window owner = XGetSelectionOwner(d, selection_atom(d, selection));
  XCloseDisplay(d);
  return owner;
}

// Another client owning a selection (its name: «PRIMARY», «CLIPBOARD_MANAGER»):
// a connection, a window and a thread of its own. Each request is handed to
// `answer`, which fills in the reply (a property of None refuses) and says
// whether to send it; `cleared` runs when another client takes the selection.
class SelectionClient {
 public:
  using Answer = std::function<bool(Display*, const XSelectionRequestEvent&, XSelectionEvent& reply)>;
  SelectionClient(const std::optional<std::string>& display, const std::string& selection, Answer answer,
                  std::function<void()> cleared = {})
      : answer_(std::move(answer)), cleared_(std::move(cleared)) {
    d_ = XOpenDisplay(display ? display->c_str() : nullptr);
    if (!d_) return;
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    const Atom atom = XInternAtom(d_, selection.c_str(), False);
    XSetSelectionOwner(d_, atom, window_, CurrentTime);
    owns_ = XGetSelectionOwner(d_, atom) == window_;
    thread_ = std::thread([this] { serve(); });
  }
  ~SelectionClient() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_) XCloseDisplay(d_);
  }
  bool owns() const { return owns_; }

 private:
  void serve() {
    while (!stop_) {
      while (XPending(d_)) {
        XEvent event;
        XNextEvent(d_, &event);
        if (event.type == SelectionClear && cleared_) cleared_();
        if (event.type != SelectionRequest) continue;
        const XSelectionRequestEvent r = event.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = r.requestor;
        reply.selection = r.selection;
        reply.target = r.target;
        reply.time = r.time;
        reply.property = None;
        if (!answer_(d_, r, reply)) continue;
        XSendEvent(d_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(d_);
      }
      pollfd pfd{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&pfd, 1, 20);
    }
  }

  Answer answer_;
  std::function<void()> cleared_;
  Display* d_ = nullptr;
  Window window_ = None;
  bool owns_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A selection owner of another client that answers TARGETS and each target
// whole, as most applications do for small data.
class TestOwner {
 public:
  TestOwner(Selection selection, std::vector<SelectionTarget> targets, std::optional<std::string> display = std::nullopt)
      : targets_(std::move(targets)),
        client_(display, selection == Selection::Primary ? "PRIMARY" : "CLIPBOARD",
                [this](Display* d, const XSelectionRequestEvent& r, XSelectionEvent& reply) {
                  answer(d, r, reply);
                  return true;
                },
                [this] { lost_ = true; }) {}
  bool owns() const { return client_.owns(); }
  // Whether another client has taken the selection from it.
  bool lost() const { return lost_; }

 private:
  void answer(Display* d, const XSelectionRequestEvent& r, XSelectionEvent& reply) const {
    const Atom targets_atom = XInternAtom(d, "TARGETS", False);
    if (r.target == targets_atom) {
      std::vector<long> atoms{static_cast<long>(targets_atom)};
      for (const auto& t : targets_) atoms.push_back(static_cast<long>(XInternAtom(d, t.name.c_str(), False)));
      XChangeProperty(d, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
      reply.property = r.property;
    }
    for (const auto& t : targets_) {
      if (XInternAtom(d, t.name.c_str(), False) != r.target) continue;
      const Atom type = XInternAtom(d, t.type.c_str(), False);
      if (t.format == 32) {
        std::vector<long> items(t.data.size() / 4);
        for (std::size_t i = 0; i < items.size(); ++i) {
          std::uint32_t item = 0;
          std::memcpy(&item, t.data.data() + i * 4, 4);
          items[i] = static_cast<long>(item);
        }
        XChangeProperty(d, r.requestor, r.property, type, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(items.data()), static_cast<int>(items.size()));
      } else {
        XChangeProperty(d, r.requestor, r.property, type, t.format, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(t.data.data()),
                        static_cast<int>(t.data.size() / (t.format / 8)));
      }
      reply.property = r.property;
    }
  }

  std::vector<SelectionTarget> targets_;
  std::atomic<bool> lost_{false};
  // Last: its thread ends before what it uses goes.
  SelectionClient client_;
};

// What xclip, another client, reads of one target; nullopt when it cannot.
std::optional<std::string> xclip_out(Selection selection, const std::string& target,
                                     const std::optional<std::string>& display = std::nullopt) {
  platform::ProcessSpec spec;
  spec.program = "xclip";
  spec.args = {"-selection", selection_name(selection), "-out", "-target", target};
  if (display) {
    spec.environment = platform::current_environment();
    platform::environment_set(*spec.environment, "DISPLAY", *display);
  }
  spec.time_limit = std::chrono::seconds(10);
  auto run = platform::run_process(spec);
  if (!run.ok() || !run->success()) return std::nullopt;
  return run->stdout_text;
}

// xclip serving `data` as the one target `target` (in pieces when it is large).
bool xclip_in(Selection selection, const std::string& target, const std::string& data) {
  platform::ProcessSpec spec;
  spec.program = "xclip";
  spec.args = {"-selection", selection_name(selection), "-in", "-target", target};
  spec.stdin_data = data;
  spec.capture_output = false;
  spec.time_limit = std::chrono::seconds(10);
  auto run = platform::run_process(spec);
  return run.ok() && run->success() &&
         wait_until([&] { return xclip_out(selection, "TARGETS").value_or("").find(target) != std::string::npos; });
}

// Bytes no text encoding would leave alone.
std::string binary_bytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    out[i] = static_cast<char>(seed >> 16);
  }
  return out;
}

SelectionTarget target(std::string name, std::string data, std::string type = {}, int format = 8) {
  return {name, type.empty() ? name : type, format, std::move(data)};
}

// The paste hands its restore to `pending` instead of a thread, so that a test
// can act between the paste and the restore.
void hold_restores(services::InsertionPlatform& p, std::function<void()>& pending) {
  p.start_detached = [&pending](std::function<void()> work) { pending = std::move(work); };
}

void TextTarget::paste_holding_the_put_back(std::string& pasted, std::function<void()>& restore) {
  hold_restores(platform_, restore);
  auto result = services::InsertionService(platform_).insert_text("x", InsertionMode::AutoPaste);
  ASSERT_TRUE(result.ok()) << support::format_error_chain(result.error());
  pasted += "x";
  EXPECT_EQ(wait_for_buffer(pasted), pasted);
  ASSERT_TRUE(restore);
}

}  // namespace

// An image and a rich text, each with several targets (one of them large enough
// to go in pieces), are read whole before the paste and served again after it.
TEST_F(TextTarget, PasteRestoresEveryTargetOfBothSelections) {
  const std::vector<SelectionTarget> rich = {
      target("text/html", "<b>rich</b> ✓"),
      target("text/rtf", "{\\rtf1\\ansi {\\b rich} \\u10003?}"),
      target("UTF8_STRING", "rich ✓"),
      target("image/png", binary_bytes(100 * 1024, 1)),
      // Items of 32 bits, as lists of numbers or atoms come.
      target("application/x-test-numbers", binary_bytes(64, 2), "INTEGER", 32),
  };
  TestOwner rich_owner(Selection::Clipboard, rich);
  ASSERT_TRUE(rich_owner.owns());
  const std::string image = binary_bytes(3 << 20, 3);
  ASSERT_TRUE(xclip_in(Selection::Primary, "image/png", image));

  // What the reader makes of another client's targets, before the paste.
  auto saved = platform_.clipboard->save(Selection::Clipboard);
  ASSERT_TRUE(saved.ok()) << support::format_error_chain(saved.error());
  EXPECT_TRUE(saved->owned);
  EXPECT_EQ(saved->targets, rich);

  std::function<void()> restore;
  hold_restores(platform_, restore);
  services::InsertionService service(platform_);
  // The second paste finds the selections served by this process itself.
  std::string expected;
  for (const std::string text : {"pasted over an image ✓", " and again"}) {
    SCOPED_TRACE(text);
    auto result = service.insert_text(text, InsertionMode::AutoPaste);
    ASSERT_TRUE(result.ok()) << support::format_error_chain(result.error());
    expected += text;
    EXPECT_EQ(wait_for_buffer(expected), expected);
    EXPECT_TRUE(rich_owner.lost());
    ASSERT_TRUE(restore);
    restore();
    restore = nullptr;

    // Every target and its bytes, as another client reads them now.
    const std::string listed = xclip_out(Selection::Clipboard, "TARGETS").value_or("<none>");
    for (const auto& t : rich) {
      EXPECT_NE(listed.find(t.name + "\n"), std::string::npos) << t.name << " is not offered: " << listed;
      if (t.format == 8) {
        EXPECT_EQ(xclip_out(Selection::Clipboard, t.name), t.data) << t.name;
      }
    }
    auto again = platform_.clipboard->save(Selection::Clipboard);
    ASSERT_TRUE(again.ok()) << support::format_error_chain(again.error());
    EXPECT_EQ(again->targets, rich);
    // The large image goes out in pieces as it came.
    EXPECT_EQ(xclip_out(Selection::Primary, "image/png"), image);
    EXPECT_EQ(xclip_out(Selection::Primary, "TARGETS").value_or("").find("UTF8_STRING"), std::string::npos);
  }
}

// A copy the user makes in the 250 ms before the restore stays; the other
// selection is put back.
TEST_F(TextTarget, CopyMadeBeforeTheRestoreSurvives) {
  TestOwner image_owner(Selection::Clipboard, {target("image/png", binary_bytes(4096, 4))});
  ASSERT_TRUE(image_owner.owns());
  ASSERT_TRUE(services::insertion::set_selection(platform_, Selection::Primary, "earlier primary").ok());
  std::function<void()> restore;
  hold_restores(platform_, restore);
  services::InsertionService service(platform_);
  auto result = service.insert_text("dictated", InsertionMode::AutoPaste);
  ASSERT_TRUE(result.ok()) << support::format_error_chain(result.error());
  EXPECT_EQ(wait_for_buffer("dictated"), "dictated");

  ASSERT_TRUE(services::insertion::set_clipboard(platform_, "the user's copy").ok());
  ASSERT_TRUE(restore);
  restore();
  EXPECT_EQ(xclip_out(Selection::Clipboard, "UTF8_STRING"), "the user's copy");
  EXPECT_EQ(xclip_out(Selection::Clipboard, "TARGETS").value_or("").find("image/png"), std::string::npos);
  EXPECT_EQ(xclip_out(Selection::Primary, "UTF8_STRING"), "earlier primary");
}

// A clipboard past the size limit is not read whole: the paste goes on and the
// dictated text stays on it.
TEST_F(TextTarget, ClipboardPastTheSizeLimitIsNotPutBack) {
  ASSERT_TRUE(xclip_in(Selection::Clipboard, "image/png", binary_bytes(3 << 20, 5)));
  platform::X11ClipboardOptions small;
  small.size_limit = 1 << 20;
  small.time_limit = std::chrono::seconds(20);  // time for xclip to read all of it on a busy machine
  platform_.clipboard = platform::make_x11_clipboard(small);
  auto read = services::insertion::read_clipboard(platform_);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().chain(), std::vector<std::string>{"the selection holds more than 1 MiB"});
  // The reader stops at the size limit, in the middle of the owner's pieces; an
  // owner that does not give such a transfer up (xclip's server) answers nobody
  // after it, so this comes last, and the paste's own reading of that owner ends
  // at its usual time limit.
  small.time_limit = platform::kClipboardTimeLimit;
  platform_.clipboard = platform::make_x11_clipboard(small);
  auto saved = platform_.clipboard->save(Selection::Clipboard);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().display(), "the selection holds more than 1 MiB");

  std::function<void()> restore;
  hold_restores(platform_, restore);
  auto result = services::InsertionService(platform_).insert_text("still pasted", InsertionMode::AutoPaste);
  ASSERT_TRUE(result.ok()) << support::format_error_chain(result.error());
  EXPECT_EQ(wait_for_buffer("still pasted"), "still pasted");
  if (restore) restore();  // PRIMARY only
  EXPECT_EQ(xclip_out(Selection::Clipboard, "UTF8_STRING"), "still pasted");
  EXPECT_EQ(xclip_out(Selection::Clipboard, "TARGETS").value_or("").find("image/png"), std::string::npos);
}

namespace {

// Ends this process's selection owner as the end of the process does: the
// selections it still serves are handed over, then its connection closes.
void quit_as_the_app_does(services::InsertionPlatform& platform) {
  services::insertion::hand_over_selections(platform);
  platform.clipboard.reset();
}

// A clipboard manager of the freedesktop.org convention: it owns
// CLIPBOARD_MANAGER, and asked to convert it to SAVE_TARGETS reads the targets
// listed from CLIPBOARD, then answers (or refuses, or never answers).
class FakeClipboardManager {
 public:
  enum class Answer { Saves, Refuses, Silent };
  explicit FakeClipboardManager(Answer answer)
      : answer_(answer),
        client_(std::nullopt, "CLIPBOARD_MANAGER",
                [this](Display* d, const XSelectionRequestEvent& r, XSelectionEvent& reply) {
                  return this->answer(d, r, reply);
                }) {}
  bool owns() const { return client_.owns(); }
  // What it saved; nullopt before it was asked.
  std::optional<SelectionContent> saved() const {
    std::lock_guard lock(mutex_);
    return saved_;
  }
  // The targets it was asked to save, by name.
  std::vector<std::string> listed() const {
    std::lock_guard lock(mutex_);
    return listed_;
  }

 private:
  bool answer(Display* d, const XSelectionRequestEvent& r, XSelectionEvent& reply) {
    if (r.target != XInternAtom(d, "SAVE_TARGETS", False) || r.property == None) return true;
    record_listed(d, r.requestor, r.property);
    // Read as any other client reads the clipboard, while its owner waits.
    auto read = platform::make_x11_clipboard()->save(Selection::Clipboard);
    {
      std::lock_guard lock(mutex_);
      saved_ = read.ok() ? std::move(read).value() : SelectionContent{};
    }
    if (answer_ == Answer::Silent) return false;
    if (answer_ == Answer::Saves && read.ok()) reply.property = r.property;
    return true;
  }

  void record_listed(Display* d, Window requestor, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, requestor, property, 0, 1024, False, XA_ATOM, &type, &format, &count, &after, &data);
    std::vector<std::string> names;
    for (unsigned long i = 0; data && format == 32 && i < count; ++i) {
      char* name = XGetAtomName(d, reinterpret_cast<Atom*>(data)[i]);
      if (name) names.emplace_back(name);
      if (name) XFree(name);
    }
    if (data) XFree(data);
    std::lock_guard lock(mutex_);
    listed_ = std::move(names);
  }

  Answer answer_;
  mutable std::mutex mutex_;
  std::optional<SelectionContent> saved_;
  std::vector<std::string> listed_;
  // Last: its thread ends before what it uses goes.
  SelectionClient client_;
};

const std::vector<SelectionTarget> kRichCopy = {
    target("text/html", "<b>rich</b> ✓"),
    target("UTF8_STRING", "rich ✓"),
    target("image/png", binary_bytes(100 * 1024, 6)),
};

}  // namespace

namespace {

// The app's executable in its keeper mode keeps what the hand-over at quit leaves.
platform::X11ClipboardOptions with_keeper() {
  platform::X11ClipboardOptions options;
  options.keeper = {TESSAROUNE_APP_EXECUTABLE, std::string(platform::kSelectionKeeperArgument)};
  return options;
}

// The keepers running for `display` (this process's by default).
std::vector<pid_t> keepers(const std::optional<std::string>& display = std::nullopt) {
  const std::string command = std::string(TESSAROUNE_APP_EXECUTABLE) + '\0' +
                              std::string(platform::kSelectionKeeperArgument) + '\0';
  const std::string shown = "DISPLAY=" + display.value_or(std::getenv("DISPLAY"));
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that has ended (a zombie) has no command line any more.
    if (support::read_file(entry.path() / "cmdline").value_or("") != command) continue;
    const std::string environment = '\0' + support::read_file(entry.path() / "environ").value_or("") ;
    if (environment.find('\0' + shown + '\0') != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// What `pid` holds open besides /dev/null, sockets (its display connection) and event descriptors.
std::vector<std::string> inherited_files(pid_t pid) {
  std::vector<std::string> out;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(fd.path(), error).string();
    if (target == "/dev/null" || target.starts_with("socket:") || target == "anon_inode:[eventfd]") continue;
    out.push_back(fd.path().filename().string() + " -> " + target);
  }
  return out;
}

// A copy of each selection as applications make them.
struct Copy {
  const char* name;
  std::vector<SelectionTarget> clipboard, primary;
};

const std::string kUri = "file:///home/user/Report%20%E2%9C%93.pdf";
const Copy kCopies[] = {
    {"rich text and an image",
     {target("text/html", "<meta charset=\"utf-8\"><b>rich</b> ✓"), target("text/plain", "rich ✓")},
     {target("image/png", binary_bytes(300 * 1024, 7))}},
    {"a file copy",
     {target("x-special/gnome-copied-files", "copy\n" + kUri), target("text/uri-list", kUri + "\r\n")},
     {target("UTF8_STRING", "selected ✓"), target("text/plain;charset=utf-8", "selected ✓")}},
};

// Every target of `targets` is offered on `selection` and reads back byte for byte.
void expect_served(Selection selection, const std::vector<SelectionTarget>& targets) {
  const std::string listed = xclip_out(selection, "TARGETS").value_or("<none>");
  for (const auto& t : targets) {
    EXPECT_NE(listed.find(t.name + "\n"), std::string::npos) << t.name << " is not offered: " << listed;
    EXPECT_EQ(xclip_out(selection, t.name), t.data) << t.name;
  }
}

}  // namespace

// Without a clipboard manager, a keeper of the app's own serves every target of
// both selections after the app has gone, whether it quits after the put-back or
// in the 250 ms before it. It holds nothing of the app's and ends once other
// clients have taken both selections.
TEST_F(TextTarget, QuitLeavesEveryFormToAKeeper) {
  std::string pasted;
  for (const auto& copy : kCopies) {
    for (const bool restored : {true, false}) {
      SCOPED_TRACE(std::string(copy.name) + (restored ? ", after the put-back" : ", before the put-back"));
      ASSERT_TRUE(wait_until([] { return keepers().empty(); })) << "a keeper of an earlier round still runs";
      platform_.clipboard = platform::make_x11_clipboard(with_keeper());
      TestOwner clipboard_owner(Selection::Clipboard, copy.clipboard);
      TestOwner primary_owner(Selection::Primary, copy.primary);
      ASSERT_TRUE(clipboard_owner.owns() && primary_owner.owns());
      std::function<void()> restore;
      ASSERT_NO_FATAL_FAILURE(paste_holding_the_put_back(pasted, restore));
      if (restored) restore();
      // The thread of the put-back shares the owner; the process ends it.
      restore = nullptr;
      quit_as_the_app_does(platform_);

      expect_served(Selection::Clipboard, copy.clipboard);
      expect_served(Selection::Primary, copy.primary);
      const auto running = keepers();
      ASSERT_EQ(running.size(), 1u);
      EXPECT_EQ(inherited_files(running[0]), std::vector<std::string>{});

      TestOwner later_clipboard(Selection::Clipboard, {target("UTF8_STRING", "later")});
      ASSERT_TRUE(later_clipboard.owns());
      expect_served(Selection::Primary, copy.primary);  // still kept
      EXPECT_EQ(keepers(), running);
      TestOwner later_primary(Selection::Primary, {target("UTF8_STRING", "later")});
      ASSERT_TRUE(later_primary.owns());
      EXPECT_TRUE(wait_until([] { return keepers().empty(); })) << "the keeper outlived what it served";
    }
  }
}

namespace {

// The server's time now: that of a property change on a window of our own.
Time server_time(Display* d) {
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, w, PropertyChangeMask);
  const Atom stamp = XInternAtom(d, "TESSAROUNE_TEST_TIME", False);
  XChangeProperty(d, w, stamp, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
  XEvent event;
  do XNextEvent(d, &event);
  while (event.type != PropertyNotify);
  XDestroyWindow(d, w);
  return event.xproperty.time;
}

platform::linux_detail::KeptSelection kept(Selection selection, unsigned long since, std::string text) {
  return {selection, since, {true, {target("UTF8_STRING", std::move(text))}}};
}

}  // namespace

// The keeper takes a selection only from the claim it was given: a copy another
// client made after that claim stays, and the keeper, with nothing to serve, ends.
TEST(SelectionKeeper, LeavesALaterCopyAlone) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-services";
  const auto running = keepers();
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Time before = server_time(d);
  // A claim of another client at a later server time.
  ASSERT_TRUE(wait_until([&] { return server_time(d) > before; }));
  TestOwner later(Selection::Clipboard, {target("UTF8_STRING", "the user's later copy")});
  ASSERT_TRUE(later.owns());
  XCloseDisplay(d);

  auto taken = platform::linux_detail::start_selection_keeper(with_keeper().keeper, std::nullopt,
                                                              {kept(Selection::Clipboard, before, "older")},
                                                              platform::kClipboardTimeLimit);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().display(), "the selection keeper took no selection");
  EXPECT_FALSE(later.lost());
  EXPECT_EQ(xclip_out(Selection::Clipboard, "UTF8_STRING"), "the user's later copy");
  EXPECT_TRUE(wait_until([&] { return keepers() == running; }));
}

// A keeper whose display goes away ends; one that cannot reach a display takes nothing.
TEST(SelectionKeeper, EndsWithItsDisplay) {
  ChildProcess xvfb;
  const std::string display = start_xvfb(xvfb, {});
  ASSERT_FALSE(display.empty()) << "the second Xvfb did not start";
  auto taken = platform::linux_detail::start_selection_keeper(
      with_keeper().keeper, display, {kept(Selection::Clipboard, 0, "kept"), kept(Selection::Primary, 0, "too")},
      platform::kClipboardTimeLimit);
  ASSERT_TRUE(taken.ok()) << support::format_error_chain(taken.error());
  EXPECT_EQ(*taken, (std::vector<Selection>{Selection::Clipboard, Selection::Primary}));
  EXPECT_EQ(xclip_out(Selection::Clipboard, "UTF8_STRING", display), "kept");
  ASSERT_EQ(keepers(display).size(), 1u);
  xvfb.stop();
  EXPECT_TRUE(wait_until([&] { return keepers(display).empty(); })) << "the keeper outlived its display";

  auto nowhere = platform::linux_detail::start_selection_keeper(
      with_keeper().keeper, display, {kept(Selection::Clipboard, 0, "kept")}, platform::kClipboardTimeLimit);
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error().display(), "the selection keeper took no selection");
  EXPECT_TRUE(keepers(display).empty());
}

// A copy the user made after the put-back is left as it is when the app quits.
TEST_F(TextTarget, QuitLeavesALaterCopyAlone) {
  platform_.clipboard = platform::make_x11_clipboard(with_keeper());
  TestOwner rich_owner(Selection::Clipboard, kRichCopy);
  ASSERT_TRUE(rich_owner.owns());
  ASSERT_TRUE(services::insertion::set_selection(platform_, Selection::Primary, "earlier primary").ok());
  std::function<void()> restore;
  hold_restores(platform_, restore);
  auto result = services::InsertionService(platform_).insert_text("dictated", InsertionMode::AutoPaste);
  ASSERT_TRUE(result.ok()) << support::format_error_chain(result.error());
  EXPECT_EQ(wait_for_buffer("dictated"), "dictated");
  ASSERT_TRUE(restore);
  restore();
  restore = nullptr;

  TestOwner later(Selection::Clipboard, {target("UTF8_STRING", "the user's later copy")});
  ASSERT_TRUE(later.owns());
  quit_as_the_app_does(platform_);
  EXPECT_FALSE(later.lost());
  EXPECT_EQ(xclip_out(Selection::Clipboard, "UTF8_STRING"), "the user's later copy");
  EXPECT_EQ(xclip_out(Selection::Primary, "UTF8_STRING"), "earlier primary");
}

// With a clipboard manager, the app asks it to save CLIPBOARD and serves it every
// target; when the manager refuses or does not answer in time, the keeper keeps them.
TEST_F(TextTarget, QuitOffersTheClipboardToItsManager) {
  std::string pasted;
  for (const auto answer : {FakeClipboardManager::Answer::Saves, FakeClipboardManager::Answer::Refuses,
                            FakeClipboardManager::Answer::Silent}) {
    SCOPED_TRACE(static_cast<int>(answer));
    platform_.clipboard = platform::make_x11_clipboard(with_keeper());
    FakeClipboardManager manager(answer);
    ASSERT_TRUE(manager.owns());
    TestOwner rich_owner(Selection::Clipboard, kRichCopy);
    ASSERT_TRUE(rich_owner.owns());
    std::function<void()> restore;
    ASSERT_NO_FATAL_FAILURE(paste_holding_the_put_back(pasted, restore));
    restore();
    restore = nullptr;  // it shares the owner
    const Window ours = owner_of(Selection::Clipboard);

    quit_as_the_app_does(platform_);
    ASSERT_TRUE(manager.saved());
    EXPECT_EQ(manager.saved()->targets, kRichCopy);
    EXPECT_EQ(manager.listed(), (std::vector<std::string>{"text/html", "UTF8_STRING", "image/png"}));
    if (answer == FakeClipboardManager::Answer::Saves) {
      // Handed to the manager, not to a keeper: the selection goes with our connection.
      EXPECT_TRUE(wait_until([&] { return owner_of(Selection::Clipboard) != ours; }));
      EXPECT_EQ(owner_of(Selection::Clipboard), static_cast<Window>(None));
    } else {
      expect_served(Selection::Clipboard, kRichCopy);
    }
  }
}

// A history copy reaches other clients byte for byte.
TEST_F(TextTarget, CopiedTextKeepsItsControlCharacters) {
  const std::string text = "line\r\nnext\x07 \x1b[1mbold\x1b[0m\ttab\rend";
  services::InsertionService service(platform_);
  ASSERT_TRUE(service.copy_text(text + std::string("\0tail", 5)).ok());
  EXPECT_EQ(xclip_out(Selection::Clipboard, "UTF8_STRING"), text + "tail");
}

// Selections that nobody owned before the paste have no owner after it.
TEST(ClipboardX11, UnownedSelectionsStayUnowned) {
  WindowOnOwnDisplay own;
  ASSERT_NO_FATAL_FAILURE(own.start("unowned"));
  const std::string& display = own.display;
  ASSERT_EQ(owner_of(Selection::Clipboard, display), None);
  ASSERT_EQ(owner_of(Selection::Primary, display), None);

  services::InsertionPlatform p;
  p.clipboard = platform::make_x11_clipboard({"xclip", display});
  p.scripted_keys = platform::make_xdotool_scripted_keys({"xdotool", display});
  p.posted_keys = platform::make_xtest_posted_keys(display);
  p.permissions = platform::make_linux_permissions({display, {}});
  p.clock = insertion_clock();
  std::function<void()> restore;
  hold_restores(p, restore);
  auto result = services::InsertionService(p).insert_text("into nothing", InsertionMode::AutoPaste);
  ASSERT_TRUE(result.ok()) << support::format_error_chain(result.error());
  wait_until([&] { return own.received() == "into nothing"; });
  EXPECT_EQ(own.received(), "into nothing");
  EXPECT_NE(owner_of(Selection::Clipboard, display), None);
  ASSERT_TRUE(restore);
  restore();
  EXPECT_EQ(owner_of(Selection::Clipboard, display), None);
  EXPECT_EQ(owner_of(Selection::Primary, display), None);
}

TEST_F(TextTarget, FailedPostedEventsFallBackToXdotool) {
  platform_.posted_keys = std::make_shared<FailingPostedKeys>();
  const std::string text = "fällback ✓\nzwei";
  auto status = services::insertion::type_text(platform_, text);
  ASSERT_TRUE(status.ok()) << support::format_error_chain(status.error());
  EXPECT_EQ(wait_for_buffer(text), text);
}

TEST_F(TextTarget, FailedScriptedPasteFallsBackToPostedShiftInsert) {
  platform_.scripted_keys = platform::make_xdotool_scripted_keys({work_dir() / "no-such-xdotool", std::nullopt});
  ASSERT_TRUE(services::insertion::set_clipboard(platform_, "via XTest Shift+Insert ✓").ok());
  auto status = services::insertion::press_paste_key(platform_);
  ASSERT_TRUE(status.ok()) << support::format_error_chain(status.error());
  EXPECT_EQ(wait_for_buffer("via XTest Shift+Insert ✓"), "via XTest Shift+Insert ✓");
}

// Starts an Xvfb display of the test's own; gives its name, or "" when it did not start.
std::string start_xvfb(ChildProcess& xvfb, std::vector<std::string> extra) {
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

TEST(ClipboardX11, UnownedClipboardReadsAsEmptyText) {
  ChildProcess xvfb;
  const std::string display = start_xvfb(xvfb, {});
  ASSERT_FALSE(display.empty()) << "the second Xvfb did not start";
  services::InsertionPlatform p;
  p.clipboard = platform::make_x11_clipboard({"xclip", display});
  auto fresh = services::insertion::read_clipboard(p);
  ASSERT_TRUE(fresh.ok()) << support::format_error_chain(fresh.error());
  EXPECT_EQ(*fresh, "");
  for (const std::string text : {"a\nb ✓ 😀", ""}) {
    ASSERT_TRUE(services::insertion::set_clipboard(p, text).ok());
    auto read = services::insertion::read_clipboard(p);
    ASSERT_TRUE(read.ok()) << support::format_error_chain(read.error());
    EXPECT_EQ(*read, text);
  }
}

TEST(AccessibilityX11, DisplayWithoutXtestIsNotTrusted) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-services";
  EXPECT_TRUE(platform::make_linux_permissions({})->accessibility_trusted());

  // A second display of our own, without the XTEST extension.
  ChildProcess xvfb;
  const std::string display = start_xvfb(xvfb, {"-extension", "XTEST"});
  ASSERT_FALSE(display.empty()) << "the second Xvfb did not start";

  auto permissions = platform::make_linux_permissions({display, {}});
  EXPECT_FALSE(permissions->accessibility_trusted());

  services::InsertionPlatform p;
  p.clipboard = platform::make_x11_clipboard({"xclip", display});
  p.scripted_keys = platform::make_xdotool_scripted_keys({"xdotool", display});
  p.posted_keys = platform::make_xtest_posted_keys(display);
  p.permissions = permissions;
  auto result = services::InsertionService(p).insert_text("hello", InsertionMode::AutoPaste);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "Accessibility permission is required to insert text into other apps");
  // What is missing is named below it, and in the permissions status.
  EXPECT_EQ(result.error().chain().back(), "X display \"" + display + "\" has no XTEST extension");
  EXPECT_EQ(permissions->accessibility_missing(),
            std::vector<std::string>{"X display \"" + display + "\" has no XTEST extension"});

  auto posted = p.posted_keys->type_text("a");
  ASSERT_FALSE(posted.ok());
  EXPECT_EQ(posted.error().chain(), (std::vector<std::string>{"cannot post keys through XTest",
                                                              "X display \"" + display + "\" has no XTEST extension"}));
  auto unreachable = platform::make_xtest_posted_keys(":9999")->press(platform::kReturnKey);
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().display(), "cannot post keys through XTest");
  EXPECT_FALSE(platform::make_linux_permissions({":9999", {}})->accessibility_trusted());
}

// With xdotool and xclip not in PATH, the permissions say so, each by name; the
// display's XTEST still lets text be typed.
TEST(AccessibilityX11, MissingHelperProgramsAreNamed) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-services";
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const fs::path empty = work_dir() / "empty-path";
  fs::create_directories(empty);
  ::setenv("PATH", empty.c_str(), 1);
  auto permissions = platform::make_linux_permissions({});
  const bool trusted = permissions->accessibility_trusted();
  const auto missing = permissions->accessibility_missing();
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_TRUE(trusted);
  EXPECT_EQ(missing, (std::vector<std::string>{"xdotool is not installed", "xclip is not installed"}));
  EXPECT_EQ(platform::make_linux_permissions({})->accessibility_missing(), std::vector<std::string>{});
}

// Xlib's default error handler ends the process; a request refused on one of our
// connections must come back as that call's failure instead (once: the next
// sync judges only what follows), while errors on the process's other
// connections still reach the handler installed before ours.
TEST(XErrors, RefusedRequestOnOurConnectionIsReportedNotFatal) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-services";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static int foreign_errors = 0;
        // Stands for the toolkit's handler, installed before any insertion runs.
        XSetErrorHandler([](Display*, XErrorEvent*) {
          ++foreign_errors;
          return 0;
        });
        auto refuse = [](Display* d) {
          KeySym keysym = XK_a;
          XChangeKeyboardMapping(d, 0, 1, &keysym, 1);  // keycode 0 is below every display's range
        };
        int failures = 0;
        {
          platform::linux_detail::XDisplay ours(std::nullopt);
          if (ours.sync()) ++failures;  // nothing refused yet
          refuse(ours.get());
          auto error = ours.sync();
          if (!error || error->display().find("BadValue") == std::string::npos) ++failures;
          // Reported once: the requests after it are judged on their own.
          if (ours.sync()) ++failures;
        }
        Display* foreign = XOpenDisplay(nullptr);
        refuse(foreign);
        XSync(foreign, False);
        XCloseDisplay(foreign);
        if (foreign_errors != 1) ++failures;
        std::_Exit(failures == 0 ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

// The typing fallback types a failed chunk again whole, so a chunk a tier cannot
// finish must not be begun: on a keyboard map without a spare keycode, a chunk
// holding a character no key carries sends nothing at all, by either tier.
TEST(XTestSpareKeycodes, ChunkThatCannotBeTypedWholeSendsNothing) {
  WindowOnOwnDisplay own;
  ASSERT_NO_FATAL_FAILURE(own.start("no-spare-keycode"));
  const std::string& display = own.display;

  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  std::vector<KeyCode> spare;
  for (int kc = min; kc <= max; ++kc) {
    bool empty = true;
    for (int i = 0; i < per; ++i) empty = empty && syms[(kc - min) * per + i] == NoSymbol;
    if (empty) spare.push_back(static_cast<KeyCode>(kc));
  }
  XFree(syms);
  ASSERT_FALSE(spare.empty());
  auto fill = [&](KeySym keysym) {
    for (KeyCode kc : spare) XChangeKeyboardMapping(d, kc, 1, &keysym, 1);
    XSync(d, False);
  };
  fill(XK_F35);

  auto keys = platform::make_xtest_posted_keys(display);
  auto status = keys->type_text("ab é");
  // xdotool would bind its own spare keycode; there is none, so it is not started.
  auto scripted = platform::make_xdotool_scripted_keys({"xdotool", display})->type_text("cd é");
  fill(NoSymbol);
  XCloseDisplay(d);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().display(), "no spare keycode to carry the character");
  ASSERT_TRUE(scripted.ok());
  EXPECT_FALSE(scripted->success);
  EXPECT_EQ(scripted->stderr_text, "no spare keycode to carry the character");

  // What was sent before "z" would arrive before it.
  ASSERT_TRUE(keys->type_text("z").ok());
  wait_until([&] { return own.received().find('z') != std::string::npos; });
  EXPECT_EQ(own.received(), "z");
}

// Many callers at once (start-up snapshots) share the answer of one look at the
// display: a connection each would use up the X server's clients, and the callers
// that found the server full would be told accessibility is not granted.
TEST(AccessibilityX11, ConcurrentQueriesDoNotExhaustTheServer) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-services";
  auto permissions = platform::make_linux_permissions({});
  std::atomic<int> untrusted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 1000; ++i)
    threads.emplace_back([&] {
      if (!permissions->accessibility_trusted()) ++untrusted;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(untrusted, 0);
}

namespace {

using fakes::TargetKind;

struct Row {
  const char* name;
  std::string text;
};

const Row kRows[] = {
    {"ascii", "Hello, world 42"},
    {"hebrew", "שלום עולם"},
    {"chinese", "你好世界"},
    {"emoji with skin tone", "👋🏽"},
    {"combining marks", "e\u0301te\u0301 n\u0303o a\u0308 café"},
    {"tabs and new lines", "one\ttwo\nthree\n\nfour\tend"},
    {"leading dash", "-n --help -e"},
    {"shell metacharacters", "$(id) `id` 'q' \"d\" ; | & > < * ? ~ \\ !# %s"},
    {"nul", std::string("ab\0cd", 5)},
};

// What a target receives for `text`: the text without the characters left out, and
// in a terminal every line end as the carriage return a Return key sends.
std::string received(TargetKind kind, const std::string& text) {
  std::string out = services::insertion::insertable_text(text);
  if (kind == TargetKind::Vte || kind == TargetKind::Xterm) std::replace(out.begin(), out.end(), '\n', '\r');
  return out;
}

// Collects every argument list of the helper programs the insertion starts
// that holds one of `needles`. The platform starts wrappers in their place,
// which write their arguments down in a folder of their own and then run the
// real program.
class ArgumentWatch {
 public:
  ArgumentWatch(std::vector<std::string> needles, fs::path dir) : needles_(std::move(needles)), dir_(std::move(dir)) {
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "seen");
  }

  // The wrapper to start in place of `program` (a name found in PATH).
  fs::path wrap(const std::string& program) {
    fs::path real;
    std::string_view folders = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    for (std::size_t at = 0; real.empty() && at <= folders.size();) {
      const std::size_t colon = std::min(folders.find(':', at), folders.size());
      const fs::path candidate = fs::path(folders.substr(at, colon - at)) / program;
      if (::access(candidate.c_str(), X_OK) == 0) real = candidate;
      at = colon + 1;
    }
    EXPECT_FALSE(real.empty()) << program << " is not in PATH";
    const fs::path wrapper = dir_ / program;
    // One file a process: what two wrappers write at once cannot mix. Each
    // argument ends with a NUL, each argument list with a record separator.
    const std::string log = quoted((dir_ / "seen").string()) + "/$$";
    std::ofstream(wrapper) << "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" >>" << log << "\nprintf '\\036' >>" << log
                           << "\nexec " << quoted(real.string()) << " \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    return wrapper;
  }

  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_ / "seen")) {
      const std::string records = support::read_file(entry.path()).value_or("");
      for (std::size_t at = 0; at < records.size();) {
        const std::size_t end = std::min(records.find('\036', at), records.size());
        const std::string args = records.substr(at, end - at);
        for (const auto& needle : needles_)
          if (args.find(needle) != std::string::npos) {
            out.push_back(args);
            break;
          }
        at = end + 1;
      }
    }
    return out;
  }

  // How many helper runs the wrappers wrote down.
  std::size_t runs() const {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(dir_ / "seen")) {
      const std::string records = support::read_file(entry.path()).value_or("");
      count += static_cast<std::size_t>(std::count(records.begin(), records.end(), '\036'));
    }
    return count;
  }

 private:
  // `text` in single quotes for the shell.
  static std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  std::vector<std::string> needles_;
  fs::path dir_;
};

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

class EveryTarget : public TargetTest {};

}  // namespace

TEST_P(EveryTarget, EveryRowArrivesWhole) {
  ASSERT_NO_FATAL_FAILURE(start_window("target"));

  std::vector<std::string> needles;
  for (const auto& row : kRows)
    if (row.text.size() >= 8) needles.push_back(row.text.substr(0, row.text.find('\n')));
  ArgumentWatch watch(needles, dir_ / "helpers");
  const auto [real, fallback] = real_platforms(watch.wrap("xclip"), watch.wrap("xdotool"));

  // xdotool types before XTest has bound any character: what XTest binds stays
  // bound for a while and would carry xdotool's characters too.
  const Method methods[] = {
      {"paste", InsertionMode::AutoPaste, &real},
      {"typed with xdotool", InsertionMode::Type, &fallback},
      {"typed with XTest", InsertionMode::Type, &real},
  };

  using platform::Selection;
  for (const auto& method : methods) {
    for (const auto& row : kRows) {
      SCOPED_TRACE(std::string(method.name) + ", " + row.name);
      const bool pasting = method.mode == InsertionMode::AutoPaste;
      if (pasting) {
        ASSERT_TRUE(services::insertion::set_selection(real, Selection::Clipboard, "earlier clipboard ✓").ok());
        ASSERT_TRUE(services::insertion::set_selection(real, Selection::Primary, "earlier primary ✓").ok());
      }
      ASSERT_NO_FATAL_FAILURE(expect_inserted(method, row.text));
      if (!pasting) continue;
      // Both selections hold their earlier texts again 250 ms after the paste.
      for (auto [selection, earlier] : {std::pair{Selection::Clipboard, "earlier clipboard ✓"},
                                        std::pair{Selection::Primary, "earlier primary ✓"}}) {
        std::string now;
        EXPECT_TRUE(wait_until([&] {
          auto read = services::insertion::read_selection(real, selection);
          now = read.ok() ? *read : "<" + support::format_error_chain(read.error()) + ">";
          return now == earlier;
        })) << now;
      }
    }
  }
  EXPECT_GT(watch.runs(), 0u) << "the helper programs were not started through the wrappers";
  EXPECT_EQ(watch.seen(), std::vector<std::string>{}) << "typed text was readable in a process's arguments";
}

namespace {

std::string target_name(const ::testing::TestParamInfo<TargetKind>& info) {
  switch (info.param) {
    case TargetKind::TextView: return "GtkTextView";
    case TargetKind::Vte: return "VteTerminal";
    case TargetKind::Xterm: return "Xterm";
    case TargetKind::Qt5: return "Qt5PlainTextEdit";
    case TargetKind::Qt6: return "Qt6PlainTextEdit";
  }
  return "unknown";
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Targets, EveryTarget,
                         ::testing::Values(TargetKind::TextView, TargetKind::Vte, TargetKind::Xterm, TargetKind::Qt5,
                                           TargetKind::Qt6),
                         target_name);

namespace {

// The keyboard as a user may have left it when the insertion starts, and set back
// afterwards: a modifier held down, a second layout group locked, Caps Lock on.
struct KeyboardState {
  const char* name;
  KeySym held = NoSymbol;         // pressed through XTest and kept down
  const char* layouts = nullptr;  // setxkbmap -layout
  int group = 0;                  // locked group
  bool caps_lock = false;
  std::string text;
};

const KeyboardState kKeyboardStates[] = {
    {"Super held", XK_Super_L, nullptr, 0, false, "Hello World, 123 @ d"},
    {"Ctrl held", XK_Control_L, nullptr, 0, false, "Hello World, 123 @ v"},
    {"Alt held", XK_Alt_L, nullptr, 0, false, "Hello World, 123 @ f"},
    {"us,ru with ru locked", NoSymbol, "us,ru", 1, false, "Hello World [x] {y} Привет, мир"},
    {"us,de with de locked", NoSymbol, "us,de", 1, false, "[x] {y} @ zy äöü ß € Hello"},
    // Keys of the locked group right after characters on spare keycodes.
    {"us,de with de locked, letters de lacks", NoSymbol, "us,de", 1, false, "é ü ñ ç ЖжЁ ßÄ"},
    {"Caps Lock on", NoSymbol, nullptr, 0, true, "Hello World äöü ÀÉ ß"},
    {"Cyrillic on ru", NoSymbol, "ru", 0, false, "Съешь же ещё этих мягких французских булок, да выпей чаю. ЁЖ"},
    {"Greek, Latin-2, CJK", NoSymbol, nullptr, 0, false, "Ωμέγα łódź ŘŠŽ € 你好世界，今天天气很好。日本語のテキスト"},
};

void set_layouts(const char* layouts) {
  const std::string command = std::string("setxkbmap -layout ") + layouts;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Sets the keyboard state up on this process's display; undoes it when it ends.
class HeldKeyboard {
 public:
  explicit HeldKeyboard(const KeyboardState& state) : state_(state), d_(XOpenDisplay(nullptr)) {
    if (state_.layouts) set_layouts(state_.layouts);
    if (state_.group) XkbLockGroup(d_, XkbUseCoreKbd, static_cast<unsigned>(state_.group));
    if (state_.caps_lock) XkbLockModifiers(d_, XkbUseCoreKbd, LockMask, LockMask);
    XSync(d_, False);
  }
  ~HeldKeyboard() {
    if (state_.held) XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, state_.held), False, CurrentTime);
    XkbLockModifiers(d_, XkbUseCoreKbd, LockMask, 0);
    XkbLockGroup(d_, XkbUseCoreKbd, 0);
    XSync(d_, False);
    XCloseDisplay(d_);
    if (state_.layouts) set_layouts("us");
  }
  // Presses the held key again (before each insertion).
  void hold() {
    if (!state_.held) return;
    XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, state_.held), True, CurrentTime);
    XSync(d_, False);
  }
  bool held_down() const {
    if (!state_.held) return false;
    char keys[32] = {};
    XQueryKeymap(d_, keys);
    const KeyCode kc = XKeysymToKeycode(d_, state_.held);
    return keys[kc / 8] & (1 << (kc % 8));
  }
  XkbStateRec state() const {
    XkbStateRec s{};
    XkbGetState(d_, XkbUseCoreKbd, &s);
    return s;
  }

 private:
  const KeyboardState& state_;
  Display* d_;
};

class KeyboardStates : public TargetTest {};

}  // namespace

// Whatever the keyboard is doing when the insertion starts, the text arrives as it
// was asked for, and nothing else happens: no shortcut of a held modifier, no
// character of the wrong group or case; the user's locks are as they were.
TEST_P(KeyboardStates, TextArrivesWhole) {
  ASSERT_NO_FATAL_FAILURE(start_window("keyboard"));

  const auto [real, fallback] = real_platforms();
  const Method methods[] = {
      {"paste", InsertionMode::AutoPaste, &real},
      {"typed with XTest", InsertionMode::Type, &real},
      {"typed with xdotool", InsertionMode::Type, &fallback},
  };

  for (const auto& state : kKeyboardStates) {
    HeldKeyboard keyboard(state);
    const XkbStateRec before = keyboard.state();
    for (const auto& method : methods) {
      SCOPED_TRACE(std::string(method.name) + ", " + state.name);
      keyboard.hold();
      ASSERT_NO_FATAL_FAILURE(expect_inserted(method, state.text));
      // The held key was let go for the insertion and pressed again after it.
      EXPECT_EQ(keyboard.held_down(), state.held != NoSymbol);
      const XkbStateRec after = keyboard.state();
      EXPECT_EQ(after.locked_group, before.locked_group);
      EXPECT_EQ(after.locked_mods, before.locked_mods);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, KeyboardStates,
                         ::testing::Values(TargetKind::TextView, TargetKind::Xterm, TargetKind::Qt5), target_name);

namespace {

// The keyboard as XKB describes it: the number of groups and of key types, and
// every keycode's groups, key types, keysyms, actions and modifiers.
std::vector<unsigned long> xkb_keyboard() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return {};
  XkbDescPtr x = XkbGetMap(d, XkbAllMapComponentsMask, XkbUseCoreKbd);
  XkbGetControls(d, XkbAllControlsMask, x);
  std::vector<unsigned long> out{x->ctrls->num_groups, x->map->num_types};
  for (int kc = x->min_key_code; kc <= x->max_key_code; ++kc) {
    const int groups = XkbKeyNumGroups(x, kc);
    out.insert(out.end(), {static_cast<unsigned long>(kc), static_cast<unsigned long>(groups),
                           XkbKeyGroupInfo(x, kc), static_cast<unsigned long>(XkbKeyGroupsWidth(x, kc))});
    for (int g = 0; g < groups; ++g) out.push_back(x->map->key_sym_map[kc].kt_index[g]);
    const KeySym* syms = XkbKeySymsPtr(x, kc);
    out.insert(out.end(), syms, syms + XkbKeyNumSyms(x, kc));
    out.insert(out.end(), {static_cast<unsigned long>(XkbKeyNumActions(x, kc)), x->server->c_explicit[kc],
                           x->map->modmap[kc], x->server->vmodmap[kc]});
  }
  XkbFreeKeyboard(x, 0, True);
  XCloseDisplay(d);
  return out;
}

// `count` CJK ideographs, no two the same: far more than the spare keycodes carry at once.
std::string distinct_cjk(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) support::utf8_append(out, static_cast<char32_t>(0x4E00 + i * 7));
  return out;
}

// A dictation of many kinds: words of the layout, accented letters, Cyrillic and
// Greek, ideographs, emoji outside the Basic Multilingual Plane, tabs and line
// breaks. It has more distinct characters no layout carries than the spare
// keycodes take at once, and characters that come back after their binding gave
// way to others.
std::string mixed_text() {
  const char* pieces[] = {"Grüße", "naïve", "Привет", "Ωμέγα", "ß€", "\t", "façade"};
  std::string out;
  for (int i = 0; i < 350; ++i) {
    support::utf8_append(out, static_cast<char32_t>(0x4E00 + i * 13));
    if (i % 3 == 0) support::utf8_append(out, static_cast<char32_t>(0x1F300 + i % 40));
    if (i % 5 == 0) out += pieces[i / 5 % std::size(pieces)];
    if (i % 7 == 0) out += " w" + std::to_string(i) + " ";
    if (i % 40 == 39) out += "\n";
  }
  return out;
}

class ManyCharacters : public ::testing::TestWithParam<TargetKind> {};

}  // namespace

// Texts with many characters no key carries arrive whole, whatever layout group
// is in force; a window opened right after gets its keys; and the keyboard map
// is as it was once typing has stopped for a while.
TEST_P(ManyCharacters, ArriveWholeAndLeaveTheKeyboardAsItWas) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-services";
  const TargetKind kind = GetParam();
  const auto [real, fallback] = real_platforms();
  const KeyboardState keyboards[] = {
      // A layout set afresh: no binding of earlier typing is left on it.
      {"1000 distinct ideographs", NoSymbol, "us", 0, false, distinct_cjk(1000)},
      {"mixed text", NoSymbol, "us", 0, false, mixed_text()},
      {"mixed text, us,ru with ru locked", NoSymbol, "us,ru", 1, false, mixed_text()},
  };
  constexpr auto kLimit = std::chrono::seconds(120);
  for (const auto& keyboard : keyboards) {
    SCOPED_TRACE(keyboard.name);
    const fs::path dir = fresh_target_dir("many", kind);
    HeldKeyboard held(keyboard);
    const auto before = xkb_keyboard();
    ChildProcess window;
    ASSERT_TRUE(fakes::start_target(kind, window, dir / "received", dir / "ready")) << "the target did not take the focus";
    auto contents = [&](const char* name) { return support::read_file(dir / name).value_or("<unreadable>"); };

    auto result = services::InsertionService(real).insert_text(keyboard.text, InsertionMode::Type);
    ASSERT_TRUE(result.ok()) << support::format_error_chain(result.error());
    const std::string expected = received(kind, keyboard.text);
    wait_until([&] { return contents("received") == expected; }, kLimit);
    EXPECT_EQ(contents("received"), expected);

    window.stop();
    ChildProcess next;
    ASSERT_TRUE(fakes::start_target(kind, next, dir / "next", dir / "next-ready")) << "the next window did not take the focus";
    ASSERT_TRUE(services::insertion::type_text(real, "1").ok());
    wait_until([&] { return contents("next") == "1"; }, kLimit);
    EXPECT_EQ(contents("next"), "1") << "the window opened after the typing";

    EXPECT_TRUE(wait_until([&] { return xkb_keyboard() == before; }, kLimit)) << "the keyboard map was not restored";
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, ManyCharacters, ::testing::Values(TargetKind::TextView, TargetKind::Xterm),
                         [](const auto& info) {
                           return std::string(info.param == TargetKind::Xterm ? "Xterm" : "GtkTextView");
                         });

namespace {
// Presses and lets go of the key of `sym` on the user's keyboard (defined below).
void tap_on_users_keyboard(KeySym sym);
}  // namespace

// Qt 5 keeps a keyboard state of its own, from the server's XKB events, and
// reads a changed keyboard map when the news of the change reaches it (and when
// keys come from another keyboard than before: the user's keys come before each
// run). With the second group locked, the keys of that group right after
// characters on spare keycodes, and a paste, still give what was asked for,
// every time: each run binds the spare keycodes afresh.
TEST(Qt5LockedGroup, EveryCharacterRightInTenRuns) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-services";
  const KeyboardState state{"us,de with de locked", NoSymbol, "us,de", 1, false, "é ü ñ ç ЖжЁ ßÄ"};
  HeldKeyboard keyboard(state);
  const auto before = xkb_keyboard();
  const auto [real, fallback] = real_platforms();
  const fs::path dir = fresh_target_dir("qt5-locked-group", TargetKind::Qt5);
  ChildProcess window;
  ASSERT_TRUE(fakes::start_target(TargetKind::Qt5, window, dir / "received", dir / "ready"))
      << "the target did not take the focus";
  auto contents = [&] { return support::read_file(dir / "received").value_or("<unreadable>"); };
  for (const auto mode : {InsertionMode::Type, InsertionMode::AutoPaste}) {
    for (int run = 1; run <= 10; ++run) {
      SCOPED_TRACE(std::string(mode == InsertionMode::Type ? "typed" : "pasted") + ", run " + std::to_string(run));
      const std::string expected = contents() + state.text;
      tap_on_users_keyboard(XK_Shift_L);
      auto result = services::InsertionService(real).insert_text(state.text, mode);
      ASSERT_TRUE(result.ok()) << support::format_error_chain(result.error());
      EXPECT_TRUE(*result);
      wait_until([&] { return contents() == expected; });
      EXPECT_EQ(contents(), expected);
      EXPECT_TRUE(wait_until([&] { return xkb_keyboard() == before; })) << "the keyboard map was not restored";
    }
  }
}

// A window that reads its events late, stopped here while the keys arrive, still
// gets every character: no binding changes under keys it has not read, neither
// while the typing goes on nor when the keyboard map is restored after it.
TEST(LateReader, StoppedWindowGetsEveryCharacter) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-services";
  const fs::path dir = work_dir() / "late-reader";
  const auto [real, fallback] = real_platforms();
  struct Case {
    const char* name;
    std::string text;
    std::chrono::milliseconds stopped;
  };
  const Case cases[] = {
      {"bindings replaced", distinct_cjk(1000), std::chrono::milliseconds(1500)},
      {"bindings emptied", distinct_cjk(40), std::chrono::milliseconds(2500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    ChildProcess window;
    ASSERT_TRUE(fakes::start_target(TargetKind::TextView, window, dir / "received", dir / "ready"));
    ASSERT_EQ(::kill(window.pid(), SIGSTOP), 0);
    support::Status typed;
    std::thread typing([&] { typed = services::insertion::type_text(real, c.text); });
    std::this_thread::sleep_for(c.stopped);
    ::kill(window.pid(), SIGCONT);
    typing.join();
    ASSERT_TRUE(typed.ok()) << support::format_error_chain(typed.error());
    auto contents = [&] { return support::read_file(dir / "received").value_or("<unreadable>"); };
    wait_until([&] { return contents() == c.text; }, std::chrono::seconds(60));
    EXPECT_EQ(contents(), c.text);
  }
}

// ---- Windows that have read their keys, the user's held modifiers after an
// insertion, and the keys windows see ----

// Every toolkit's window says it has read its keys when asked, so that typing
// never waits out the time limit: GTK sends its answer for the root window's
// substructure, Qt 5 and Qt 6 for the root window's own structure.
TEST(WindowPing, EveryToolkitsWindowAnswers) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-services";
  for (const TargetKind kind : {TargetKind::TextView, TargetKind::Qt5, TargetKind::Qt6}) {
    SCOPED_TRACE(target_name(::testing::TestParamInfo<TargetKind>(kind, 0)));
    const fs::path dir = fresh_target_dir("ping", kind);
    ChildProcess window;
    ASSERT_TRUE(fakes::start_target(kind, window, dir / "received", dir / "ready")) << "the target did not take the focus";
    Display* d = XOpenDisplay(nullptr);
    const auto [client, pings] = platform::linux_detail::focused_client(d);
    XCloseDisplay(d);
    ASSERT_NE(client, None);
    EXPECT_TRUE(pings);
    EXPECT_TRUE(platform::linux_detail::window_has_read(std::getenv("DISPLAY"), client, std::chrono::seconds(3)));
  }
}

namespace {

// A key the user holds: on the display's own keyboard device, as the user's
// keyboard holds it, or through XTest's, as another program holds it.
class HeldKey {
 public:
  HeldKey(KeySym sym, bool on_users_keyboard) : d_(XOpenDisplay(nullptr)), keycode_(XKeysymToKeycode(d_, sym)) {
    if (!on_users_keyboard) return;
    int count = 0;
    XDeviceInfo* devices = XListInputDevices(d_, &count);
    for (int i = 0; i < count && !device_; ++i)
      if (devices[i].use == IsXExtensionKeyboard && !std::strstr(devices[i].name, "XTEST"))
        device_ = XOpenDevice(d_, devices[i].id);
    if (devices) XFreeDeviceList(devices);
    wants_device_ = true;
  }
  ~HeldKey() {
    let_go();
    if (device_) XCloseDevice(d_, device_);
    XCloseDisplay(d_);
  }
  HeldKey(const HeldKey&) = delete;
  HeldKey& operator=(const HeldKey&) = delete;

  bool usable() const { return keycode_ != 0 && (device_ || !wants_device_); }
  void press() { send(true); }
  void let_go() { send(false); }
  // Whether the core keyboard, which the windows' keys come from, has it down.
  bool down() const {
    char keys[32] = {};
    XQueryKeymap(d_, keys);
    return keys[keycode_ / 8] & (1 << (keycode_ % 8));
  }
  // Whether XTest's keyboard device has it down, as its own state says.
  bool down_on_xtest() const {
    bool down = false;
    int count = 0;
    XDeviceInfo* devices = XListInputDevices(d_, &count);
    for (int i = 0; i < count; ++i) {
      if (devices[i].use != IsXExtensionKeyboard || !std::strstr(devices[i].name, "XTEST")) continue;
      XDevice* device = XOpenDevice(d_, devices[i].id);
      XDeviceState* state = device ? XQueryDeviceState(d_, device) : nullptr;
      const XInputClass* c = state ? state->data : nullptr;
      for (int k = 0; state && k < state->num_classes; ++k) {
        if (c->c_class == KeyClass) down = reinterpret_cast<const XKeyState*>(c)->keys[keycode_ / 8] & (1 << (keycode_ % 8));
        c = reinterpret_cast<const XInputClass*>(reinterpret_cast<const char*>(c) + c->length);
      }
      if (state) XFreeDeviceState(state);
      if (device) XCloseDevice(d_, device);
    }
    if (devices) XFreeDeviceList(devices);
    return down;
  }

 private:
  void send(bool press) {
    if (device_)
      XTestFakeDeviceKeyEvent(d_, device_, keycode_, press, nullptr, 0, CurrentTime);
    else
      XTestFakeKeyEvent(d_, keycode_, press, CurrentTime);
    XSync(d_, False);
  }

  Display* d_;
  KeyCode keycode_;
  XDevice* device_ = nullptr;
  bool wants_device_ = false;
};

void tap_on_users_keyboard(KeySym sym) {
  HeldKey key(sym, true);
  ASSERT_TRUE(key.usable()) << "no keyboard device but XTest's";
  key.press();
  key.let_go();
}

// Taps the key of `sym` through XTest, as a key the user types next.
void tap(KeySym sym) {
  Display* d = XOpenDisplay(nullptr);
  const KeyCode kc = XKeysymToKeycode(d, sym);
  XTestFakeKeyEvent(d, kc, True, CurrentTime);
  XTestFakeKeyEvent(d, kc, False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
}

// Posted keys that, after the first piece of text, do what `then` says: the user
// letting go of a key while the insertion goes on.
class PostedKeysThen final : public platform::PostedKeys {
 public:
  PostedKeysThen(std::shared_ptr<platform::PostedKeys> keys, std::function<void()> then)
      : keys_(std::move(keys)), then_(std::move(then)) {}
  support::Status press(platform::KeyChord chord) override { return keys_->press(chord); }
  support::Status type_text(std::string_view text) override {
    auto typed = keys_->type_text(text);
    if (then_) std::exchange(then_, {})();
    return typed;
  }
  void expect_text(std::string_view text) override { keys_->expect_text(text); }
  void press_back_held_modifiers() override { keys_->press_back_held_modifiers(); }

 private:
  std::shared_ptr<platform::PostedKeys> keys_;
  std::function<void()> then_;
};

}  // namespace

// What a killed insertion leaves: the insertion driver (tests/tools/insertion_driver.cpp)
// inserts through the real platform pieces and is killed with SIGKILL.
namespace {

// The keycodes the X server has down now.
std::vector<int> keys_down() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return {-1};
  char map[32] = {};
  XQueryKeymap(d, map);
  XCloseDisplay(d);
  std::vector<int> down;
  for (int kc = 0; kc < 256; ++kc)
    if (map[kc / 8] & (1 << (kc % 8))) down.push_back(kc);
  return down;
}

using fakes::xkb_description;

// The insertion driver, started with `args`, `path_first` ahead of PATH when given.
class Driver {
 public:
  Driver(const std::vector<std::string>& args, const std::optional<fs::path>& path_first = std::nullopt) {
    std::vector<std::string> argv{std::string(TESSAROUNE_TEST_TOOLS_DIR) + "/insertion_driver"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = platform::current_environment();
    if (path_first)
      platform::environment_set(env, "PATH",
                                path_first->string() + ":" + platform::environment_get(env, "PATH").value_or("/usr/bin"));
    std::vector<char*> argp, envp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execve(argp[0], argp.data(), envp.data());
      _exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  ~Driver() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
  }
  // Waits until the driver says it has inserted; false when it ends without.
  bool inserted() {
    std::string said;
    char c = 0;
    while (said.find('\n') == std::string::npos && ::read(out_, &c, 1) == 1) said += c;
    return said == "inserted\n";
  }
  // Lets a driver started with --then-wait go on to its end.
  void go_on() {
    ::close(in_);
    in_ = -1;
  }
  // Waits for the driver's end by its own SIGKILL, having inserted; false otherwise.
  bool inserted_and_killed() {
    const bool said = inserted();
    go_on();
    return end() == SIGKILL && said;
  }
  void kill() { ::kill(pid_, SIGKILL); }
  // Reaps the driver; the signal that ended it, or 0.
  int end() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return 0;
    reaped_ = true;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  bool reaped_ = false;
};

}  // namespace

// Shift held through a typing or a paste is down again after it, and the next key
// the user types comes shifted; let go while the insertion goes on, it stays up.
// The cases follow one another on one window: a key pressed again through XTest
// and let go on the user's keyboard must not keep the next typing's capitals away.
TEST(HeldModifiers, ShiftIsTheUsersAgainAfterTheInsertion) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-services";
  const fs::path dir = fresh_target_dir("held-modifiers", TargetKind::TextView);
  ChildProcess window;
  ASSERT_TRUE(fakes::start_target(TargetKind::TextView, window, dir / "received", dir / "ready"))
      << "the target did not take the focus";
  auto contents = [&] { return support::read_file(dir / "received").value_or("<unreadable>"); };
  const auto [real, fallback] = real_platforms();
  struct Case {
    const char* name;
    bool on_users_keyboard;
    InsertionMode mode;
    bool let_go_midway;
  };
  const Case cases[] = {
      {"held on the keyboard, typed", true, InsertionMode::Type, false},
      {"held on the keyboard, pasted", true, InsertionMode::AutoPaste, false},
      {"held through XTest, typed", false, InsertionMode::Type, false},
      {"held through XTest, pasted", false, InsertionMode::AutoPaste, false},
      {"let go on the keyboard while typing", true, InsertionMode::Type, true},
  };
  const std::string text = "Hello World";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldKey shift(XK_Shift_L, c.on_users_keyboard);
    ASSERT_TRUE(shift.usable()) << "no keyboard device but XTest's";
    services::InsertionPlatform platform = real;
    if (c.let_go_midway) platform.posted_keys = std::make_shared<PostedKeysThen>(real.posted_keys, [&] { shift.let_go(); });
    const std::string earlier = contents();
    shift.press();
    auto result = services::InsertionService(platform).insert_text(text, c.mode);
    ASSERT_TRUE(result.ok()) << support::format_error_chain(result.error());
    wait_until([&] { return contents() == earlier + text; });
    ASSERT_EQ(contents(), earlier + text);
    EXPECT_EQ(shift.down(), !c.let_go_midway);
    tap(XK_a);
    const std::string next = earlier + text + (c.let_go_midway ? "a" : "A");
    wait_until([&] { return contents() == next; });
    EXPECT_EQ(contents(), next);
    shift.let_go();
    EXPECT_FALSE(shift.down());
    // Pressed again through XTest for the user, it is let go there once the user lets go.
    EXPECT_TRUE(wait_until([&] { return !shift.down_on_xtest(); })) << "still down on XTest's keyboard";
  }
}

// The window typed into sees the keys of the text and no others (no key that
// gives nothing, which browsers pass to pages as an unidentified key), and its
// focus stays where it is.
TEST(TypingKeys, WindowSeesOnlyTheKeysOfTheText) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-services";
  const fs::path dir = fresh_target_dir("typing-keys", TargetKind::TextView);
  ChildProcess window;
  ASSERT_TRUE(fakes::start_target(TargetKind::TextView, window, dir / "received", dir / "ready"))
      << "the target did not take the focus";
  // The focus window and every window in it: a key goes to the innermost one under
  // the pointer. Asked for the input extension's events, which toolkits take in
  // place of the core ones (a window that gives them to one client gives no core
  // event to any).
  Display* d = XOpenDisplay(nullptr);
  int opcode = 0, first_event = 0, first_error = 0, major = 2, minor = 0;
  ASSERT_TRUE(XQueryExtension(d, "XInputExtension", &opcode, &first_event, &first_error));
  ASSERT_EQ(XIQueryVersion(d, &major, &minor), Success);
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  ASSERT_NE(focus, None);
  std::vector<Window> windows{focus};
  for (std::size_t i = 0; i < windows.size(); ++i) {
    Window root = None, parent = None, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, windows[i], &root, &parent, &children, &n)) windows.insert(windows.end(), children, children + n);
    if (children) XFree(children);
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_KeyPress);
  XISetMask(bits, XI_FocusIn);
  XISetMask(bits, XI_FocusOut);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  for (Window w : windows) {
    XISelectEvents(d, w, &mask, 1);
    XSelectInput(d, w, KeyPressMask | FocusChangeMask);
  }
  XSync(d, False);

  const auto [real, fallback] = real_platforms();
  // Letters of the layout and a character bound to a spare keycode.
  const std::string text = "ab€";
  auto result = services::InsertionService(real).insert_text(text, InsertionMode::Type);
  ASSERT_TRUE(result.ok()) << support::format_error_chain(result.error());
  wait_until([&] { return support::read_file(dir / "received").value_or("") == text; });
  EXPECT_EQ(support::read_file(dir / "received").value_or(""), text);

  XSync(d, False);
  std::vector<KeyCode> pressed;
  int focus_changes = 0;
  while (XPending(d)) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == KeyPress) pressed.push_back(static_cast<KeyCode>(e.xkey.keycode));
    if (e.type == FocusIn || e.type == FocusOut) ++focus_changes;
    if (e.type != GenericEvent || e.xcookie.extension != opcode || !XGetEventData(d, &e.xcookie)) continue;
    if (e.xcookie.evtype == XI_KeyPress)
      pressed.push_back(static_cast<KeyCode>(static_cast<const XIDeviceEvent*>(e.xcookie.data)->detail));
    if (e.xcookie.evtype == XI_FocusIn || e.xcookie.evtype == XI_FocusOut) ++focus_changes;
    XFreeEventData(d, &e.xcookie);
  }
  XCloseDisplay(d);
  // a, b and the spare keycode of the euro sign.
  EXPECT_EQ(pressed.size(), 3u);
  if (pressed.size() >= 2) {
    Display* k = XOpenDisplay(nullptr);
    EXPECT_EQ(pressed[0], XKeysymToKeycode(k, XK_a));
    EXPECT_EQ(pressed[1], XKeysymToKeycode(k, XK_b));
    XCloseDisplay(k);
  }
  EXPECT_EQ(focus_changes, 0);
}

// The driver pastes over the user's rich copy and is killed: while the paste key
// is down (xdotool between its press and its release), right after the paste
// (before the put-back), or after the put-back. No key stays held, and every
// target of both selections comes back, served by the keeper on standby.
TEST_F(TextTarget, KilledAroundAPasteLeavesNoKeyHeldAndEveryTargetBack) {
  // An xdotool that lets the paste key go only once the driver is gone.
  const fs::path slow = dir_ / "slow-xdotool", pressed = dir_ / "pressed";
  fs::create_directories(slow);
  {
    std::ofstream script(slow / "xdotool");
    script << "#!/bin/sh\n"
              "if [ \"$1\" = key ]; then\n"
              "  /usr/bin/xdotool keydown \"$3\" && touch '" << pressed.string() << "'\n"
              "  while kill -0 $PPID 2>/dev/null; do sleep 0.01; done\n"
              "  exec /usr/bin/xdotool keyup \"$3\"\n"
              "fi\n"
              "exec /usr/bin/xdotool \"$@\"\n";
  }
  fs::permissions(slow / "xdotool", fs::perms::owner_all);

  const auto& copy = kCopies[0];
  struct Case {
    const char* name;
    bool while_pressed;
    bool after_put_back;
  };
  int round = 0;
  for (const Case& c : {Case{"while the paste key is down", true, false}, Case{"right after the paste", false, false},
                        Case{"after the put-back", false, true}}) {
    SCOPED_TRACE(c.name);
    const std::string dictated = "dictated" + std::to_string(++round);
    fs::remove(pressed);
    // Taking both selections ends whatever keeper an earlier test left.
    TestOwner clipboard_owner(Selection::Clipboard, copy.clipboard);
    TestOwner primary_owner(Selection::Primary, copy.primary);
    ASSERT_TRUE(clipboard_owner.owns() && primary_owner.owns());
    ASSERT_TRUE(wait_until([] { return keepers().empty(); })) << "a keeper of an earlier round still runs";
    std::vector<std::string> args{"paste", dictated, TESSAROUNE_APP_EXECUTABLE};
    if (c.after_put_back) args.push_back("--after-put-back");
    Driver driver(args, c.while_pressed ? std::optional<fs::path>(slow) : std::nullopt);
    if (c.while_pressed) {
      ASSERT_TRUE(wait_until([&] { return fs::exists(pressed); })) << "the paste key was not pressed";
      EXPECT_NE(keys_down(), std::vector<int>{});
      driver.kill();
      EXPECT_EQ(driver.end(), SIGKILL);
    } else {
      ASSERT_TRUE(driver.inserted_and_killed());
      EXPECT_TRUE(wait_until([&] { return buffer().find(dictated) != std::string::npos; })) << buffer();
    }
    EXPECT_TRUE(wait_until([] { return keys_down().empty(); })) << "keys left held";
    // The keeper on standby takes over as soon as the driver is gone.
    for (const auto& [selection, targets] : {std::pair{Selection::Clipboard, copy.clipboard}, std::pair{Selection::Primary, copy.primary}}) {
      EXPECT_TRUE(wait_until([&] { return xclip_out(selection, targets[0].name) == targets[0].data; }));
      expect_served(selection, targets);
    }

    // The keeper leaves with what it served.
    TestOwner later_clipboard(Selection::Clipboard, {target("UTF8_STRING", "later")});
    TestOwner later_primary(Selection::Primary, {target("UTF8_STRING", "later")});
    ASSERT_TRUE(later_clipboard.owns() && later_primary.owns());
    EXPECT_TRUE(wait_until([] { return keepers().empty(); })) << "the keeper outlived what it served";
  }
}

// A copy the user makes after the put-back, while the app still runs, is never
// taken back by the keeper on standby when the app is killed later.
TEST_F(TextTarget, KilledAfterALaterCopyLeavesThatCopy) {
  TestOwner rich_owner(Selection::Clipboard, kRichCopy);
  TestOwner primary_owner(Selection::Primary, {target("UTF8_STRING", "selected")});
  ASSERT_TRUE(rich_owner.owns() && primary_owner.owns());
  ASSERT_TRUE(wait_until([] { return keepers().empty(); }));
  Driver driver({"paste", "dictated", TESSAROUNE_APP_EXECUTABLE, "--after-put-back", "--then-wait"});
  ASSERT_TRUE(driver.inserted());
  ASSERT_EQ(xclip_out(Selection::Clipboard, "text/html"), kRichCopy[0].data);
  ASSERT_EQ(keepers().size(), 1u) << "no keeper on standby";
  TestOwner later(Selection::Clipboard, {target("UTF8_STRING", "the user's later copy")});
  TestOwner later_primary(Selection::Primary, {target("UTF8_STRING", "selected later")});
  ASSERT_TRUE(later.owns() && later_primary.owns());
  driver.go_on();
  EXPECT_EQ(driver.end(), SIGKILL);
  EXPECT_TRUE(wait_until([] { return keepers().empty(); })) << "the keeper stayed with nothing to serve";
  EXPECT_FALSE(later.lost() || later_primary.lost());
  EXPECT_EQ(xclip_out(Selection::Clipboard, "UTF8_STRING"), "the user's later copy");
  EXPECT_EQ(xclip_out(Selection::Primary, "UTF8_STRING"), "selected later");
}

// A typing run killed while its characters are on spare keycodes leaves them
// bound; the next start empties them, the keyboard description is as it was,
// and a keycode the user bound meanwhile keeps the user's binding.
TEST_F(TextTarget, AKilledTypingRunIsUndoneAtTheNextStart) {
  const std::string before = xkb_description();
  Driver driver({"type", "€你好😀"});
  ASSERT_TRUE(driver.inserted_and_killed());
  EXPECT_EQ(wait_for_buffer("€你好😀"), "€你好😀");
  ASSERT_NE(xkb_description(), before) << "nothing was left bound: the check below would prove nothing";

  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  auto marked = platform::linux_detail::marked_spare_keycodes(d);
  ASSERT_GE(marked.size(), 2u);
  // The user binds the last of them to F20 once the driver is gone.
  const KeyCode users = marked.rbegin()->first;
  KeySym f20 = XK_F20;
  XChangeKeyboardMapping(d, users, 1, &f20, 1);
  XSync(d, False);

  platform::repair_keyboard_left_by_earlier_run();
  EXPECT_EQ(XkbKeycodeToKeysym(d, users, 0, 0), XK_F20) << "the user's binding was emptied";
  EXPECT_TRUE(platform::linux_detail::marked_spare_keycodes(d).empty());
  KeySym none = NoSymbol;
  XChangeKeyboardMapping(d, users, 1, &none, 1);
  XSync(d, False);
  XCloseDisplay(d);
  EXPECT_EQ(xkb_description(), before);
}

// Keys a killed run left down under its mark are let go at the next start; a key
// the mark does not name (the user's own) stays down.
TEST(KeyboardRepair, LetsGoOnlyOfTheKeysTheMarkNames) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-services";
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L), insert = XKeysymToKeycode(d, XK_Insert),
                users = XKeysymToKeycode(d, XK_F5);
  // A run killed between its presses and releases: the mark stays, as the keys do.
  new platform::linux_detail::KeysUnderWay(d, {shift, insert});
  for (KeyCode kc : {shift, insert, users}) XTestFakeKeyEvent(d, kc, True, CurrentTime);
  XSync(d, False);
  std::vector<int> all{shift, insert, users};
  std::sort(all.begin(), all.end());
  ASSERT_EQ(keys_down(), all);
  XCloseDisplay(d);

  platform::repair_keyboard_left_by_earlier_run();
  EXPECT_EQ(keys_down(), std::vector<int>{users});
  d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(platform::linux_detail::marked_keys_under_way(d).empty());
  XTestFakeKeyEvent(d, users, False, CurrentTime);
  XCloseDisplay(d);
  EXPECT_TRUE(wait_until([] { return keys_down().empty(); }));
}
