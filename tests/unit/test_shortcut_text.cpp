// The user's shortcut text turned into the shortcut service's canonical text.

#include <gtest/gtest.h>

#include <string>

#include "app_state/shortcut.h"
#include "platform/global_shortcuts.h"

namespace {

using tessaroune::app_state::canonical_shortcut_for_registration;

struct Accepted {
  std::string text;
  std::string canonical;
};

class CanonicalText : public testing::TestWithParam<Accepted> {};

TEST_P(CanonicalText, GivesTheServicesCanonicalText) {
  auto result = canonical_shortcut_for_registration(GetParam().text);
  ASSERT_TRUE(result.ok()) << GetParam().text << ": " << tessaroune::support::format_error_chain(result.error());
  EXPECT_EQ(*result, GetParam().canonical) << "«" << GetParam().text << "»";
}

INSTANTIATE_TEST_SUITE_P(
    Table, CanonicalText,
    testing::Values(
        // Every spelling of the command key is super, however written.
        Accepted{"Cmd+L", "super+KeyL"}, Accepted{"cmd+l", "super+KeyL"}, Accepted{"Cmd + L", "super+KeyL"},
        Accepted{"  Cmd\t+ L ", "super+KeyL"}, Accepted{"Command+L", "super+KeyL"},
        Accepted{"Super+L", "super+KeyL"}, Accepted{"Meta+L", "super+KeyL"}, Accepted{"CmdOrCtrl+L", "super+KeyL"},
        Accepted{"cmdorcontrol+l", "super+KeyL"}, Accepted{"CommandOrCtrl+L", "super+KeyL"},
        Accepted{"CommandOrControl+L", "super+KeyL"},
        // Unicode white space around the parts (no-break space, ideographic space).
        Accepted{"Cmd\u00A0+\u3000L", "super+KeyL"},
        // Empty pieces between separators are dropped.
        Accepted{"Cmd++L", "super+KeyL"}, Accepted{"+Cmd+L+", "super+KeyL"},
        // Control is the control key, not the command key.
        Accepted{"Ctrl+L", "control+KeyL"}, Accepted{"control+l", "control+KeyL"},
        Accepted{"Option+L", "alt+KeyL"},
        // The fixed order shift, control, alt, super, whatever order they were written in.
        Accepted{"Cmd+Shift+Space", "shift+super+Space"}, Accepted{"Ctrl+Alt+K", "control+alt+KeyK"},
        Accepted{"Super+Alt+Ctrl+Shift+K", "shift+control+alt+super+KeyK"},
        Accepted{"Cmd+Super+L", "super+KeyL"},
        // A single key needs no modifier.
        Accepted{"L", "KeyL"}, Accepted{"KeyL", "KeyL"}, Accepted{"keyl", "KeyL"},
        // Keys of the table, short forms included.
        Accepted{"Cmd+F24", "super+F24"}, Accepted{"Ctrl+NumEnter", "control+NumpadEnter"},
        Accepted{"Shift+VolumeUp", "shift+AudioVolumeUp"}, Accepted{"Esc", "Escape"},
        Accepted{"esc", "Escape"}, Accepted{"Cmd+Up", "super+ArrowUp"}, Accepted{"Cmd+arrowdown", "super+ArrowDown"},
        Accepted{"Left", "ArrowLeft"}, Accepted{"Right", "ArrowRight"}, Accepted{"Cmd+1", "super+Digit1"},
        Accepted{"Cmd+Digit0", "super+Digit0"}, Accepted{"Cmd+Num7", "super+Numpad7"},
        Accepted{"Cmd+numpad0", "super+Numpad0"}, Accepted{"Cmd+NumPlus", "super+NumpadAdd"},
        Accepted{"Cmd+NumpadPlus", "super+NumpadAdd"}, Accepted{"Cmd+NumMultiply", "super+NumpadMultiply"},
        Accepted{"Cmd+PauseBreak", "super+Pause"}, Accepted{"Cmd+MediaTrackPrev", "super+MediaTrackPrevious"},
        Accepted{"Cmd+VolumeMute", "super+AudioVolumeMute"}, Accepted{"Cmd+printscreen", "super+PrintScreen"},
        Accepted{"Cmd+MediaPlay", "super+MediaPlay"},
        // Punctuation by its character or its name.
        Accepted{"Cmd+`", "super+Backquote"}, Accepted{"Cmd+\\", "super+Backslash"},
        Accepted{"Cmd+[", "super+BracketLeft"}, Accepted{"Cmd+]", "super+BracketRight"},
        Accepted{"Cmd+,", "super+Comma"}, Accepted{"Cmd+=", "super+Equal"}, Accepted{"Cmd+-", "super+Minus"},
        Accepted{"Cmd+.", "super+Period"}, Accepted{"Cmd+'", "super+Quote"}, Accepted{"Cmd+;", "super+Semicolon"},
        Accepted{"Cmd+/", "super+Slash"}, Accepted{"Cmd+semicolon", "super+Semicolon"}));

struct Refused {
  std::string text;
  std::string message_start;  // the whole message when `whole`
  bool whole;
};

class RefusedText : public testing::TestWithParam<Refused> {};

TEST_P(RefusedText, FailsWithItsMessage) {
  auto result = canonical_shortcut_for_registration(GetParam().text);
  ASSERT_FALSE(result.ok()) << "«" << GetParam().text << "» gave " << *result;
  ASSERT_EQ(result.error().chain().size(), 1u);
  const std::string message = result.error().display();
  if (GetParam().whole) {
    EXPECT_EQ(message, GetParam().message_start) << "«" << GetParam().text << "»";
  } else {
    EXPECT_EQ(message.rfind(GetParam().message_start, 0), 0u) << "«" << GetParam().text << "»: " << message;
    // The service says what is wrong after the caller's text.
    EXPECT_GT(message.size(), GetParam().message_start.size()) << message;
  }
}

const std::string kEmpty = "shortcut cannot be empty";
const std::string kModifiersOnly = "shortcut requires at least one non-modifier key";

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedText,
    testing::Values(
        Refused{"", kEmpty, true}, Refused{"+", kEmpty, true}, Refused{" + ", kEmpty, true},
        Refused{"   ", kEmpty, true}, Refused{"++\u00A0+", kEmpty, true},
        Refused{"Cmd+Shift", kModifiersOnly, true}, Refused{"Cmd+Shift+", kModifiersOnly, true},
        // A plus sign always separates parts: the plus key cannot be named.
        Refused{"Cmd++", kModifiersOnly, true}, Refused{"option", kModifiersOnly, true},
        Refused{"CmdOrControl+Meta", kModifiersOnly, true},
        // The service's refusals carry the caller's text exactly as given.
        Refused{"Cmd+L+K", "invalid shortcut `Cmd+L+K`: ", false},
        Refused{"L+Cmd", "invalid shortcut `L+Cmd`: ", false},
        Refused{"Foo+L", "invalid shortcut `Foo+L`: ", false},
        Refused{" Cmd + F25 ", "invalid shortcut ` Cmd + F25 `: ", false},
        Refused{"Cmd+IntlBackslash", "invalid shortcut `Cmd+IntlBackslash`: ", false},
        Refused{"Cmd+ContextMenu", "invalid shortcut `Cmd+ContextMenu`: ", false},
        Refused{"Cmd+NumpadComma", "invalid shortcut `Cmd+NumpadComma`: ", false},
        Refused{"Fn+L", "invalid shortcut `Fn+L`: ", false},
        Refused{"Cmd+F0", "invalid shortcut `Cmd+F0`: ", false},
        Refused{"Cmd+LL", "invalid shortcut `Cmd+LL`: ", false},
        Refused{"Cmd+Key", "invalid shortcut `Cmd+Key`: ", false},
        // Upper-casing is ASCII only: the long s is no S, the Kelvin sign no K.
        Refused{"Cmd+\u017F", "invalid shortcut `Cmd+\u017F`: ", false},
        Refused{"Cmd+\u212A", "invalid shortcut `Cmd+\u212A`: ", false}));

// The reasons the service gives name what is wrong.
TEST(ShortcutService, SaysWhatIsWrong) {
  using tessaroune::platform::parse_shortcut;
  struct Case {
    std::string text;
    std::string reason;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"Cmd+L+K", "more than one key: `L` and `K`"},
           {"L+Cmd", "modifier `Cmd` after the key `L`; the key must come last"},
           {"Foo+L", "unknown key `Foo`"},
           {"Cmd++L", "the shortcut has an empty part"},
           {"Cmd+Shift", "the shortcut has no key, only modifiers"},
       }) {
    auto parsed = parse_shortcut(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().display(), c.reason) << c.text;
  }
}

// Every key the service accepts reads back from its own canonical text, so the
// canonical text is what a registration can be handed.
TEST(ShortcutService, CanonicalTextReadsBack) {
  using namespace tessaroune::platform;
  const auto codes = shortcut_key_codes();
  EXPECT_EQ(codes.size(), 26u + 10u + 10u + 24u + 4u + 7u + 14u + 4u + 1u + 1u + 7u + 6u + 3u);
  for (const auto& code : codes) {
    for (std::uint8_t modifiers : {0, 1, 6, 15}) {
      const Shortcut shortcut{modifiers, code};
      auto parsed = parse_shortcut(canonical_text(shortcut));
      ASSERT_TRUE(parsed.ok()) << canonical_text(shortcut);
      EXPECT_EQ(*parsed, shortcut) << canonical_text(shortcut);
    }
  }
}

}  // namespace
