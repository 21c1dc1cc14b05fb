// The user's keyboard through an insertion on the test's own X display: held
// modifiers, locked layout groups and Caps Lock, and the keys after it.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "insertion_x11_rig.h"
#include "keys_x11_rig.h"

using namespace tessaroune;
using namespace tessaroune::insertion_x11;

namespace {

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
