// The paste on the test's own X display: the selections read whole before it
// and put back after it, as other clients see them.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "insertion_x11_rig.h"
#include "selections_x11_rig.h"

using namespace tessaroune;
using namespace tessaroune::insertion_x11;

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
  EXPECT_TRUE(same_targets(saved->targets, rich));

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
        EXPECT_TRUE(fakes::same_bytes(xclip_out(Selection::Clipboard, t.name), t.data)) << t.name;
      }
    }
    auto again = platform_.clipboard->save(Selection::Clipboard);
    ASSERT_TRUE(again.ok()) << support::format_error_chain(again.error());
    EXPECT_TRUE(same_targets(again->targets, rich));
    // The large image goes out in pieces as it came.
    EXPECT_TRUE(fakes::same_bytes(xclip_out(Selection::Primary, "image/png"), image));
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
