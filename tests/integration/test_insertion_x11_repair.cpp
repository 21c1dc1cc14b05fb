// What a killed insertion leaves: the insertion driver (tests/tools/insertion_driver.cpp)
// inserts through the real platform pieces and is killed with SIGKILL. No key
// stays held, the keeper on standby serves the selections, and the next start
// undoes what the killed run left on the keyboard.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/keyboard_description.h"
#include "insertion_x11_rig.h"
#include "keys_x11_rig.h"
#include "selections_x11_rig.h"

#include "platform/linux/x11/keyboard_marks.h"

using namespace tessaroune;
using namespace tessaroune::insertion_x11;

namespace {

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

  platform::make_x11_keys().keyboard->repair_keyboard_left_by_earlier_run();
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

  platform::make_x11_keys().keyboard->repair_keyboard_left_by_earlier_run();
  EXPECT_EQ(keys_down(), std::vector<int>{users});
  d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(platform::linux_detail::marked_keys_under_way(d).empty());
  XTestFakeKeyEvent(d, users, False, CurrentTime);
  XCloseDisplay(d);
  EXPECT_TRUE(wait_until([] { return keys_down().empty(); }));
}
