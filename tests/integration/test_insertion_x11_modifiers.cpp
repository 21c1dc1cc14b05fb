// The user's keyboard through an insertion on the test's own X display: held
// modifiers, locked layout groups and Caps Lock, and the keys after it.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "insertion_x11_rig.h"
#include "keys_x11_rig.h"

#include "platform/linux/x11/keyboard_marks.h"

using namespace tessaroune;
using namespace tessaroune::insertion_x11;

namespace {

// The keys the mark of keys under way names now.
std::vector<KeyCode> keys_marked_under_way() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return {0};
  auto marked = platform::linux_detail::marked_keys_under_way(d);
  XCloseDisplay(d);
  return marked;
}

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
      // The held key was let go for the insertion. Held through XTest, its
      // holder's letting go cannot be seen: it is not pressed again after it.
      EXPECT_FALSE(keyboard.held_down());
      const XkbStateRec after = keyboard.state();
      EXPECT_EQ(after.locked_group, before.locked_group);
      EXPECT_EQ(after.locked_mods, before.locked_mods);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, KeyboardStates,
                         ::testing::Values(TargetKind::TextView, TargetKind::Xterm, TargetKind::Qt5), target_name);

namespace {

class HeldModifiers : public TargetTest {};

}  // namespace

// Shift held on the keyboard through a typing or a paste is down again after it,
// and the next key the user types comes shifted, in Qt 5 too (which starts its
// keyboard state anew when keys switch keyboards); let go while the insertion
// goes on, it stays up. Held through XTest, whose letting go cannot be seen, it
// is not pressed again. Nothing is left down, or marked as down, once its holder
// has let go. The cases follow one another on one window: a key pressed again
// through XTest and let go on the user's keyboard must not keep the next
// typing's capitals away.
TEST_P(HeldModifiers, ShiftIsTheUsersAgainAfterTheInsertion) {
  ASSERT_NO_FATAL_FAILURE(start_window("held-modifiers"));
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
      {"let go through XTest while typing", false, InsertionMode::Type, true},
  };
  const std::string text = "Hello World";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldKey shift(XK_Shift_L, c.on_users_keyboard);
    ASSERT_TRUE(shift.usable()) << "no keyboard device but XTest's";
    services::InsertionPlatform platform = real;
    if (c.let_go_midway) platform.posted_keys = std::make_shared<PostedKeysThen>(real.posted_keys, [&] { shift.let_go(); });
    const bool pressed_back = c.on_users_keyboard && !c.let_go_midway;
    const std::string earlier = contents();
    shift.press();
    auto result = services::InsertionService(platform).insert_text(text, c.mode);
    ASSERT_TRUE(result.ok()) << support::format_error_chain(result.error());
    wait_until([&] { return contents() == earlier + text; });
    ASSERT_EQ(contents(), earlier + text);
    EXPECT_EQ(shift.down(), pressed_back);
    // The user's next key, on their keyboard.
    ASSERT_NO_FATAL_FAILURE(tap_on_users_keyboard(XK_a));
    const std::string next = earlier + text + (pressed_back ? "A" : "a");
    wait_until([&] { return contents() == next; });
    EXPECT_EQ(contents(), next);
    shift.let_go();
    EXPECT_FALSE(shift.down());
    // Pressed again through XTest for the user, it is let go there once the user lets go.
    EXPECT_TRUE(wait_until([&] { return !shift.down_on_xtest(); })) << "still down on XTest's keyboard";
    EXPECT_TRUE(wait_until([] { return keys_down().empty(); })) << "a key nobody holds is down";
    EXPECT_EQ(keys_marked_under_way(), std::vector<KeyCode>{}) << "the keys of the insertion are still marked";
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, HeldModifiers, ::testing::Values(TargetKind::TextView, TargetKind::Qt5), target_name);

// Firefox opens and focuses its menu bar on a lone Alt tap, and window managers
// act on a lone Super: Alt or Super held on the keyboard or through XTest
// through a typing or a paste lets the whole text in, and the next key the user
// types after letting go reaches the page rather than a menu.
TEST(HeldModifiersInFirefox, WholeTextAndNoMenuBar) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-services";
  const fs::path dir = fresh_target_dir("firefox", TargetKind::Firefox);
  ChildProcess window;
  ASSERT_TRUE(fakes::start_target(TargetKind::Firefox, window, dir / "received", dir / "ready"))
      << "Firefox did not take the focus";
  auto contents = [&] { return support::read_file(dir / "received").value_or("<unreadable>"); };
  const auto [real, fallback] = real_platforms();
  const std::string text = "Dictated into Firefox.";
  for (const KeySym sym : {XK_Alt_L, XK_Super_L}) {
    for (const bool on_users_keyboard : {true, false}) {
      for (const auto mode : {InsertionMode::Type, InsertionMode::AutoPaste}) {
        SCOPED_TRACE(std::string(XKeysymToString(sym)) + (on_users_keyboard ? " on the keyboard, " : " through XTest, ") +
                     (mode == InsertionMode::Type ? "typed" : "pasted"));
        HeldKey key(sym, on_users_keyboard);
        ASSERT_TRUE(key.usable()) << "no keyboard device but XTest's";
        // The put-back waits for the text: a busy browser asks for the clipboard late.
        services::InsertionPlatform platform = real;
        std::function<void()> restore;
        hold_restores(platform, restore);
        const std::string earlier = contents();
        key.press();
        auto result = services::InsertionService(platform).insert_text(text, mode);
        ASSERT_TRUE(result.ok()) << support::format_error_chain(result.error());
        wait_until([&] { return contents() == earlier + text; });
        ASSERT_EQ(contents(), earlier + text) << "the text went elsewhere (the menu bar?)";
        if (restore) restore();
        key.let_go();
        EXPECT_TRUE(wait_until([&] { return !key.down_on_xtest(); })) << "still down on XTest's keyboard";
        EXPECT_TRUE(wait_until([] { return keys_down().empty(); })) << "a key nobody holds is down";
        tap(XK_z);
        wait_until([&] { return contents() == earlier + text + "z"; });
        ASSERT_EQ(contents(), earlier + text + "z") << "the next key did not reach the page (the menu bar is open?)";
      }
    }
  }
}
