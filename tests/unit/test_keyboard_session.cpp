// The keyboard session's decisions about the keys the user holds through an
// insertion, against a keyboard that logs what the session sends; and the
// insertion service reaching the session.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_insertion_platform.h"
#include "fakes/fake_keyboard.h"
#include "services/insertion.h"

using namespace tessaroune;
using fakes::FakeKeyboardLink;
using Holder = FakeKeyboardLink::Holder;
using Log = std::vector<std::string>;
using platform::linux_detail::HeldModifiers;

namespace {

constexpr KeyCode kShift = FakeKeyboardLink::kShift, kControl = FakeKeyboardLink::kControl,
                  kAlt = FakeKeyboardLink::kAlt, kSuper = FakeKeyboardLink::kSuper;

struct Held {
  KeyCode key;
  Holder holder;
};

}  // namespace

// What is let go for the insertion's keys and pressed back after them, whoever
// holds the key and whatever happens to it meanwhile.
TEST(HeldModifiers, LetGoAndPressedBackOnlyWhereTheHoldersLettingGoCanBeSeen) {
  struct Case {
    const char* name;
    std::vector<Held> held;
    std::function<void(FakeKeyboardLink&)> meanwhile;  // while the insertion's keys go out
    Log let_go, press_back;
    bool refuse_watch = false;
  };
  const Case cases[] = {
      {"nothing held", {}, {}, {}, {}},
      {"Shift on the keyboard", {{kShift, Holder::UsersKeyboard}}, {}, {"release Shift"},
       {"press Shift", "announce", "watch Shift"}},
      // A key between each press and release of Alt or Super: no lone tap.
      {"Alt on the keyboard", {{kAlt, Holder::UsersKeyboard}}, {}, {"between", "release Alt"},
       {"press Alt", "between", "announce", "watch Alt"}},
      {"Super and Shift on the keyboard", {{kSuper, Holder::UsersKeyboard}, {kShift, Holder::UsersKeyboard}}, {},
       {"between", "release Shift", "release Super"},
       {"press Shift", "press Super", "between", "announce", "watch Shift", "watch Super"}},
      // Its holder's letting go cannot be seen: it stays up.
      {"Shift through XTest", {{kShift, Holder::XTest}}, {}, {"release Shift"}, {}},
      {"Alt through XTest", {{kAlt, Holder::XTest}}, {}, {"between", "release Alt"}, {}},
      {"Control on the keyboard, let go meanwhile", {{kControl, Holder::UsersKeyboard}},
       [](FakeKeyboardLink& k) { k.let_go_on_users_keyboard(kControl); }, {"release Control"}, {}},
      {"Shift on the keyboard, pressed again meanwhile", {{kShift, Holder::UsersKeyboard}},
       [](FakeKeyboardLink& k) { k.press_on_core(kShift); }, {"release Shift"}, {}},
      // Its letting go cannot be followed: up again at once, a key between.
      {"Alt on the keyboard, no watch", {{kAlt, Holder::UsersKeyboard}}, {}, {"between", "release Alt"},
       {"press Alt", "between", "announce", "release Alt"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKeyboardLink keyboard;
    if (c.refuse_watch) keyboard.refuse_watch();
    for (const auto& h : c.held) keyboard.hold(h.key, h.holder);
    HeldModifiers held;
    held.let_go(keyboard, std::chrono::milliseconds(0));
    EXPECT_EQ(keyboard.take_log(), c.let_go);
    EXPECT_EQ(keyboard.core_down(keyboard.modifier_keys()), std::vector<KeyCode>{}) << "a modifier reaches the keys";
    if (c.meanwhile) c.meanwhile(keyboard);
    held.press_back(keyboard);
    EXPECT_EQ(keyboard.take_log(), c.press_back);
    EXPECT_FALSE(held.press_back_pending());
    held.press_back(keyboard);
    EXPECT_EQ(keyboard.take_log(), Log{}) << "pressed back twice";
  }
}

// A press-back is pending only for keys it may press again.
TEST(HeldModifiers, PressBackPendingOnlyForTheUsersKeyboard) {
  for (const auto holder : {Holder::UsersKeyboard, Holder::XTest}) {
    FakeKeyboardLink keyboard;
    keyboard.hold(kShift, holder);
    HeldModifiers held;
    EXPECT_FALSE(held.press_back_pending());
    held.let_go(keyboard, std::chrono::milliseconds(0));
    EXPECT_EQ(held.press_back_pending(), holder == Holder::UsersKeyboard);
  }
}

// A key a press-back left down on XTest's keyboard, whose holder has let go of it
// since, is let go before the next keys; it is not pressed back.
TEST(HeldModifiers, KeyLeftDownOnXTestAfterItsHolderLetGoIsLetGo) {
  FakeKeyboardLink keyboard;
  keyboard.hold(kShift, Holder::UsersKeyboard);
  HeldModifiers held;
  held.let_go(keyboard, std::chrono::milliseconds(0));
  held.press_back(keyboard);
  keyboard.take_log();
  keyboard.let_go_on_users_keyboard(kShift);
  ASSERT_TRUE(keyboard.down_on_xtest(kShift));
  held.let_go(keyboard, std::chrono::milliseconds(0));
  EXPECT_EQ(keyboard.take_log(), Log{"release Shift"});
  EXPECT_FALSE(keyboard.down_on_xtest(kShift));
  held.press_back(keyboard);
  EXPECT_EQ(keyboard.take_log(), Log{});
}

// The insertion presses back through the keyboard session once it is over,
// whether it succeeded or failed; the start-up repair and the restore at the end
// go to the same session.
TEST(InsertionKeyboard, TheServiceReachesTheSession) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failed" : "succeeded");
    fakes::FakeInsertionPlatform fake;
    fake.fail_typing(fails);
    fake.fail_paste(fails);
    auto keyboard = std::make_shared<fakes::FakeKeyboardSession>();
    auto platform = fake.platform();
    platform.keyboard = keyboard;
    services::InsertionService service(platform);
    auto result = service.insert_text("hello", types::InsertionMode::Type);
    EXPECT_EQ(result.ok(), !fails);
    EXPECT_EQ(keyboard->press_backs, 1);
    service.repair_keyboard_left_by_earlier_run();
    service.restore_keyboard_maps();
    EXPECT_EQ(keyboard->repairs, 1);
    EXPECT_EQ(keyboard->restores, 1);
  }
}
