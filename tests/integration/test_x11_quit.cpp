// The end of the process right after an insertion, on the test's own display:
// what the app's exit path runs (the selections handed over, the keyboard map
// put back) leaves the target with the inserted text and the user's keyboard
// and clipboard as they were.

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "fakes/keyboard_description.h"
#include "fakes/text_target.h"
#include "fakes/wait.h"
#include "platform/posted_keys.h"
#include "platform/process.h"
#include "services/insertion.h"
#include "support/files.h"

using namespace tessaroune;
namespace fs = std::filesystem;
using fakes::TargetKind;
using types::InsertionMode;

namespace {

using fakes::xkb_description;

// The lines of `after` that `before` does not have: what changed, readably.
std::string changed_lines(const std::string& before, const std::string& after) {
  std::set<std::string> had;
  std::istringstream in(before);
  for (std::string line; std::getline(in, line);) had.insert(line);
  std::string out;
  std::istringstream now(after);
  for (std::string line; std::getline(now, line);)
    if (!had.contains(line)) out += line + "\n";
  return out;
}

// A target of `kind` that has the focus, and what it has received.
class Target {
 public:
  Target(TargetKind kind, const std::string& name) {
    const char* env = std::getenv("TESSAROUNE_TEST_ENV");
    const fs::path dir = fs::path(env ? env : fs::temp_directory_path().string()) / "quit" /
                         (name + "-" + std::to_string(static_cast<int>(kind)));
    fs::remove_all(dir);
    fs::create_directories(dir);
    output_ = dir / "received";
    started_ = fakes::start_target(kind, window_, output_, dir / "ready");
  }
  bool started() const { return started_; }
  pid_t pid() const { return window_.pid(); }
  std::string received() const { return support::read_file(output_).value_or(""); }
  // Waits for the target to have received `expected`; gives what it has.
  std::string wait_for(const std::string& expected) const {
    fakes::wait_until([&] { return received() == expected; }, std::chrono::seconds(10));
    return received();
  }

 private:
  fakes::ChildProcess window_;
  fs::path output_;
  bool started_ = false;
};

}  // namespace

// Characters no key of the layout carries are typed on spare keycodes; quitting
// at once puts the map back before the process ends, after the target has
// read them. The first target answers pings; the second (xterm) does not, and
// is typed into once the end has begun, as a dictation finishing during the
// exit would: its typing empties the keycodes as it ends.
TEST(QuitRightAfterTyping, LeavesTheKeyboardMapAsItWasAndTheTextWhole) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-services";
  const std::string text = "€你好";
  for (const TargetKind kind : {TargetKind::TextView, TargetKind::Xterm}) {
    SCOPED_TRACE(kind == TargetKind::TextView ? "GTK text view" : "xterm");
    Target target(kind, "typing");
    ASSERT_TRUE(target.started());
    const std::string before = xkb_description();
    const auto platform = fakes::real_insertion_platform();
    services::InsertionService service(platform);
    auto typed = service.insert_text(text, InsertionMode::Type);
    ASSERT_TRUE(typed.ok()) << support::format_error_chain(typed.error());
    // The exit path, as Quit or a signal runs it; then the process would end.
    service.hand_over_selections();
    service.restore_keyboard_maps();
    const std::string after = xkb_description();
    EXPECT_TRUE(after == before) << "the keyboard map was left changed:\n" << changed_lines(before, after);
    EXPECT_EQ(target.wait_for(text), text);
  }
}

// The paste's target asks for the dictated text after the paste key reaches it:
// quitting at once must not put the earlier clipboard back before then. The
// target is held still during the paste, as a busy application is, so that it
// asks only once the exit path has begun.
TEST(QuitRightAfterPasting, TheTargetGetsTheDictationAndTheClipboardComesBack) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-services";
  Target target(TargetKind::TextView, "paste");
  ASSERT_TRUE(target.started());
  const auto platform = fakes::real_insertion_platform();
  ASSERT_TRUE(services::insertion::set_clipboard(platform, "earlier copy").ok());
  services::InsertionService service(platform);
  const std::string dictation = "dictated just now ✓";
  ASSERT_EQ(::kill(target.pid(), SIGSTOP), 0);
  auto pasted = service.insert_text(dictation, InsertionMode::AutoPaste);
  ::kill(target.pid(), SIGCONT);
  ASSERT_TRUE(pasted.ok()) << support::format_error_chain(pasted.error());
  ASSERT_TRUE(*pasted);
  service.hand_over_selections();
  EXPECT_EQ(target.wait_for(dictation), dictation);
  auto clipboard = services::insertion::read_clipboard(platform);
  ASSERT_TRUE(clipboard.ok()) << support::format_error_chain(clipboard.error());
  EXPECT_EQ(*clipboard, "earlier copy");
}
