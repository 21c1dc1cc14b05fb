// The insertion algorithms against a platform that records every call and pause.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_insertion_platform.h"
#include "fakes/process_state.h"
#include "fakes/wait.h"
#include "services/insertion.h"

using namespace tessaroune;
using fakes::failed_run;
using fakes::FakeInsertionPlatform;
using fakes::succeeded_run;
using services::InsertionService;
using support::Error;
using types::InsertionMode;
using Log = std::vector<std::string>;

namespace {

struct Fixture {
  FakeInsertionPlatform fake;
  InsertionService service{fake.platform()};
};

std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

Log concat(std::initializer_list<Log> parts) {
  Log out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Log kStart = {"accessibility?", "pause 360ms"};

}  // namespace

TEST(InsertText, BlankTextDoesNothing) {
  for (const char* text : {"", "   ", " \n\n\t ", "\r\n", "\u00a0\u2003"}) {
    for (auto mode : {InsertionMode::AutoPaste, InsertionMode::Type}) {
      Fixture f;
      auto result = f.service.insert_text(text, mode);
      ASSERT_TRUE(result.ok()) << text;
      EXPECT_FALSE(*result) << text;
      EXPECT_EQ(f.fake.log(), Log{}) << text;
    }
  }
}

TEST(InsertText, NotTrustedLeavesClipboardAndFocusAloneAndSaysWhatIsMissing) {
  const std::string required = "Accessibility permission is required to insert text into other apps";
  struct Case {
    std::vector<std::string> missing;
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {{}, {required}},
      {{"X display \":3\" has no XTEST extension", "xdotool is not installed", "xclip is not installed"},
       {required, "X display \":3\" has no XTEST extension; xdotool is not installed; xclip is not installed"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.fake.set_trusted(false);
    f.fake.set_missing(c.missing);
    auto result = f.service.insert_text("hello", InsertionMode::AutoPaste);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), required);
    EXPECT_EQ(result.error().chain(), c.chain);
    EXPECT_EQ(f.fake.log(), Log{"accessibility?"});
  }
}

TEST(InsertText, TypingLinesChunksAndReturns) {
  const std::string e80 = repeat("é", 80);
  struct Case {
    std::string text;
    Log typing;  // after the permission test and its pause
    std::string delivered;
  };
  const Case cases[] = {
      {"a\r\nb", {"post_unicode «a»", "pause 6ms", "post_key Return", "pause 8ms", "post_unicode «b»", "pause 6ms"}, "a\nb"},
      {"a\n\nb",
       {"post_unicode «a»", "pause 6ms", "post_key Return", "pause 8ms", "post_key Return", "pause 8ms",
        "post_unicode «b»", "pause 6ms"},
       "a\n\nb"},
      {"a\n", {"post_unicode «a»", "pause 6ms", "post_key Return", "pause 8ms"}, "a\n"},
      {"\na", {"post_key Return", "pause 8ms", "post_unicode «a»", "pause 6ms"}, "\na"},
      // A carriage return on its own is a control character no application takes as text.
      {"a\rb", {"post_unicode «ab»", "pause 6ms"}, "ab"},
      // 200 characters (400 bytes): chunks of 80, 80 and 40 characters.
      {repeat("é", 200),
       {"post_unicode «" + e80 + "»", "pause 6ms", "post_unicode «" + e80 + "»", "pause 6ms",
        "post_unicode «" + repeat("é", 40) + "»", "pause 6ms"},
       repeat("é", 200)},
      // Characters outside the Basic Multilingual Plane count as one each.
      {repeat("😀", 81), {"post_unicode «" + repeat("😀", 80) + "»", "pause 6ms", "post_unicode «😀»", "pause 6ms"},
       repeat("😀", 81)},
      // Leading and trailing spaces are typed: only the blank test trims.
      {"  hi  ", {"post_unicode «  hi  »", "pause 6ms"}, "  hi  "},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto result = f.service.insert_text(c.text, InsertionMode::Type);
    ASSERT_TRUE(result.ok()) << c.text;
    EXPECT_TRUE(*result);
    EXPECT_EQ(f.fake.log(), concat({kStart, c.typing})) << c.text;
    EXPECT_EQ(f.fake.delivered(), c.delivered);
    // The posted-key tier hears of the whole text it is given in chunks.
    EXPECT_EQ(f.fake.announced(), Log{c.delivered}) << c.text;
    EXPECT_EQ(f.fake.clipboard(), std::nullopt) << "typing never touches the clipboard";
  }
}

TEST(InsertText, FailureMidAttemptTypesTheTextAgain) {
  Fixture f;
  // "ab" goes through, "cd" fails both ways; the second attempt starts over.
  f.fake.plan_unicode({{}, Error("no source")});
  f.fake.plan_script({failed_run("boom")});
  auto result = f.service.insert_text("ab\ncd", InsertionMode::Type);
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(*result);
  EXPECT_EQ(f.fake.delivered(), "ab\nab\ncd");
  // Each attempt announces the text again: the second starts from its beginning.
  EXPECT_EQ(f.fake.announced(), (Log{"ab\ncd", "ab\ncd"}));
  EXPECT_EQ(f.fake.log(), concat({kStart,
                                  {"post_unicode «ab»", "pause 6ms", "post_key Return", "pause 8ms",
                                   "post_unicode «cd»", "script type «cd»", "pause 60ms",
                                   "post_unicode «ab»", "pause 6ms", "post_key Return", "pause 8ms",
                                   "post_unicode «cd»", "pause 6ms"}}));
}

TEST(InsertText, ScriptedTierTakesOverFromPostedEvents) {
  Fixture f;
  f.fake.plan_unicode({Error("x"), Error("x")});
  f.fake.plan_key({Error("x")});
  auto result = f.service.insert_text("a\nb", InsertionMode::Type);
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(*result);
  EXPECT_EQ(f.fake.delivered(), "a\nb");
  EXPECT_EQ(f.fake.log(), concat({kStart,
                                  {"post_unicode «a»", "script type «a»", "pause 6ms", "post_key Return",
                                   "script Return", "pause 8ms", "post_unicode «b»", "script type «b»",
                                   "pause 6ms"}}));
}

TEST(TypeText, ErrorsOfBothTiersAreJoinedPostedFirst) {
  struct Case {
    std::string text;
    bool fail_return;  // else the chunk fails
    std::string message;
  };
  const Case cases[] = {
      {"a", false, "XTest typing failed; xdotool typing failed: boom"},
      {"a\nb", true, "XTest Return key failed; xdotool Return key failed: boom"},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::vector<support::Status> fails(4, Error("cause"));
    if (c.fail_return) f.fake.plan_key(fails); else f.fake.plan_unicode(fails);
    f.fake.plan_script({failed_run("boom"), failed_run("boom")});
    auto status = services::insertion::type_text(f.fake.platform(), c.text);
    ASSERT_FALSE(status.ok());
    // A joined error keeps no causes.
    EXPECT_EQ(status.error().chain(), std::vector<std::string>{c.message});
    // Two attempts, each followed by its pause.
    Log log = f.fake.log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "pause 60ms"), 2);
    EXPECT_EQ(log.back(), "pause 60ms");
  }
  Fixture f;
  auto empty = services::insertion::type_text(f.fake.platform(), " \r\n ");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().display(), "empty text cannot be typed");
}

platform::SelectionContent image_and_rich_text() {
  platform::SelectionContent content;
  content.owned = true;
  content.targets = {{"image/png", "image/png", 8, std::string("\x89PNG\r\n\x1a\n\0\0", 10)},
                     {"text/html", "text/html", 8, "<b>rich</b>"},
                     {"application/x-color", "application/x-color", 16, std::string("\x01\x02\x03\x04", 4)},
                     {"UTF8_STRING", "UTF8_STRING", 8, "rich"}};
  return content;
}

TEST(InsertText, PasteSucceedsAndPutsTheOldSelectionsBackLater) {
  using platform::Selection;
  using platform::SelectionContent;
  const SelectionContent no_owner;
  // nullopt: the selection cannot be read whole (an owner that does not answer, or
  // more than the size limit), and the paste goes on.
  struct Case {
    const char* name;
    std::optional<SelectionContent> clipboard, primary;
    bool terminal;  // the target pastes PRIMARY
    Log after_restore;
  };
  const Case cases[] = {
      {"texts", fakes::text_content("old text"), fakes::text_content("selected"), false,
       {"pause 250ms", "put_back_clipboard «old text»", "put_back_primary «selected»"}},
      {"texts, terminal", fakes::text_content("old text"), fakes::text_content("selected"), true,
       {"pause 250ms", "put_back_clipboard «old text»", "put_back_primary «selected»"}},
      {"every target", image_and_rich_text(), image_and_rich_text(), false,
       {"pause 250ms", "put_back_clipboard [image/png, text/html, application/x-color, UTF8_STRING]",
        "put_back_primary [image/png, text/html, application/x-color, UTF8_STRING]"}},
      // An owner with the empty text keeps it; a selection nobody owned is given up.
      {"empty text", fakes::text_content(""), fakes::text_content(""), false,
       {"pause 250ms", "put_back_clipboard «»", "put_back_primary «»"}},
      {"no owner", no_owner, no_owner, false,
       {"pause 250ms", "put_back_clipboard (no owner)", "put_back_primary (no owner)"}},
      // What could not be read is not put back: the dictated text stays there.
      {"clipboard unreadable", std::nullopt, fakes::text_content("selected"), true,
       {"pause 250ms", "put_back_primary «selected»"}},
      {"primary unreadable", fakes::text_content("old text"), std::nullopt, false,
       {"pause 250ms", "put_back_clipboard «old text»"}},
      {"both unreadable", std::nullopt, std::nullopt, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.fake.paste_from_primary(c.terminal);
    for (auto [selection, before] : {std::pair{Selection::Clipboard, &c.clipboard}, std::pair{Selection::Primary, &c.primary}}) {
      if (*before) f.fake.set_content(selection, **before);
      else f.fake.plan_save(selection, {Error("the selection holds more than 64 MiB")});
    }
    auto result = f.service.insert_text("hi there", InsertionMode::AutoPaste);
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(*result);
    EXPECT_EQ(f.fake.delivered(), "hi there");
    Log expected = concat({kStart,
                           {"save_clipboard", "save_primary", "own_clipboard «hi there»", "own_primary «hi there»",
                            "pause 70ms", "script shift+Insert"}});
    if (c.clipboard || c.primary) expected.push_back("start detached");
    EXPECT_EQ(f.fake.log(), expected);
    // The restore runs on its own thread, after insert_text has returned.
    EXPECT_EQ(f.fake.clipboard(), "hi there");
    EXPECT_EQ(f.fake.primary(), "hi there");
    f.fake.clear_log();
    f.fake.run_detached();
    EXPECT_EQ(f.fake.log(), c.after_restore);
    for (auto [selection, before] : {std::pair{Selection::Clipboard, &c.clipboard}, std::pair{Selection::Primary, &c.primary}}) {
      EXPECT_EQ(f.fake.content(selection), before->value_or(fakes::text_content("hi there")));
      EXPECT_EQ(f.fake.held(selection), !*before || (*before)->owned);
    }
  }
}

// A copy the user makes between the paste and the restore is theirs: nothing is
// put back over it, on that selection only.
TEST(InsertText, CopyMadeBeforeTheRestoreStays) {
  using platform::Selection;
  for (auto taken : {Selection::Clipboard, Selection::Primary}) {
    Fixture f;
    f.fake.set_content(Selection::Clipboard, image_and_rich_text());
    f.fake.set_primary_content(std::nullopt);
    ASSERT_TRUE(f.service.insert_text("hi", InsertionMode::AutoPaste).ok());
    f.fake.set_content(taken, fakes::text_content("the user's copy"));
    f.fake.run_detached();
    const auto other = taken == Selection::Clipboard ? Selection::Primary : Selection::Clipboard;
    EXPECT_EQ(f.fake.content(taken), fakes::text_content("the user's copy"));
    EXPECT_EQ(f.fake.content(other), other == Selection::Clipboard ? image_and_rich_text() : platform::SelectionContent{});
  }
}

TEST(InsertText, PasteFailingTwiceFallsBackToTypingAndKeepsTheClipboard) {
  Fixture f;
  f.fake.set_clipboard_content("old");
  f.fake.plan_script({failed_run("e1"), failed_run("e2")});
  f.fake.plan_key({Error("k1"), Error("k2")});
  auto result = f.service.insert_text("hi", InsertionMode::AutoPaste);
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(*result);
  EXPECT_EQ(f.fake.log(), concat({kStart,
                                  {"save_clipboard", "save_primary", "own_clipboard «hi»", "own_primary «hi»",
                                   "pause 70ms", "script shift+Insert",
                                   "post_key shift+Insert", "pause 90ms", "script shift+Insert", "post_key shift+Insert",
                                   "post_unicode «hi»", "pause 6ms"}}));
  EXPECT_EQ(f.fake.pending_detached(), 0u);
  EXPECT_EQ(f.fake.clipboard(), "hi");
  EXPECT_EQ(f.fake.delivered(), "hi");
}

TEST(InsertText, SecondMethodsErrorIsReported) {
  struct Case {
    InsertionMode mode;
    std::string message;
  };
  const Case cases[] = {
      {InsertionMode::AutoPaste, "XTest typing failed; xdotool typing failed: boom"},
      {InsertionMode::Type, "failed to take the clipboard"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.fake.plan_unicode(std::vector<support::Status>(2, Error("x")));
    f.fake.plan_script({failed_run("boom"), failed_run("boom")});
    f.fake.plan_own(platform::Selection::Clipboard, {Error("cannot open X display \":0\"")});
    auto result = f.service.insert_text("hi", c.mode);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), c.message);
  }
}

TEST(TryAutoPaste, UnfilledSelectionFailsAtOnce) {
  const Log saves{"save_clipboard", "save_primary"};
  for (bool primary : {false, true}) {
    Fixture f;
    const auto selection = primary ? platform::Selection::Primary : platform::Selection::Clipboard;
    f.fake.plan_own(selection, {Error("cannot open X display \":0\"")});
    auto status = f.service.try_auto_paste("hi");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().chain(),
              (std::vector<std::string>{primary ? "failed to take the primary selection" : "failed to take the clipboard",
                                        "cannot open X display \":0\""}));
    EXPECT_EQ(f.fake.log(), primary ? concat({saves, {"own_clipboard «hi»", "own_primary «hi»"}})
                                    : concat({saves, {"own_clipboard «hi»"}}));
  }
}

TEST(TryAutoPaste, RestoreThreadThatCannotStartLeavesThePasteDone) {
  Fixture f;
  f.fake.set_clipboard_content("old");
  f.fake.fail_thread_start();
  EXPECT_TRUE(f.service.try_auto_paste("hi").ok());
  EXPECT_EQ(f.fake.clipboard(), "hi");
}

// The end of the process puts back what still waits for its 250 ms (also when
// its thread could not start) once the rest of the 250 ms has passed, so that
// the target has had the time to ask for the pasted text; then it hands the
// selections over, and the waiting thread finds nothing left to do.
TEST(InsertText, QuitPutsBackWhatWaitsThenHandsOver) {
  using platform::Selection;
  struct Case {
    std::chrono::milliseconds since_paste;
    Log waited;  // before the put-backs
  };
  const Case cases[] = {
      {std::chrono::milliseconds(0), {"pause 250ms"}},
      {std::chrono::milliseconds(200), {"pause 50ms"}},
      {std::chrono::milliseconds(250), {}},
  };
  for (const auto& c : cases) {
    for (const bool thread_starts : {true, false}) {
      SCOPED_TRACE(std::to_string(c.since_paste.count()) + " ms after the paste, " +
                   (thread_starts ? "thread started" : "thread did not start"));
      Fixture f;
      f.fake.set_clipboard_content("old text");
      f.fake.set_primary_content("selected");
      if (!thread_starts) f.fake.fail_thread_start();
      ASSERT_TRUE(f.service.try_auto_paste("hi").ok());
      if (c.since_paste.count() > 0) f.fake.platform().clock->sleep_for(c.since_paste);
      f.fake.clear_log();
      f.service.hand_over_selections();
      EXPECT_EQ(f.fake.log(),
                concat({c.waited, {"put_back_clipboard «old text»", "put_back_primary «selected»", "hand_over"}}));
      EXPECT_EQ(f.fake.clipboard(), "old text");
      EXPECT_EQ(f.fake.primary(), "selected");
      if (!thread_starts) continue;
      f.fake.clear_log();
      f.fake.run_detached();
      EXPECT_EQ(f.fake.log(), (Log{"pause 250ms"}));
    }
  }
}

// The end of the process while a paste is under way (the target may already
// have the text, its put-back is not held yet) waits for it, then puts back
// what it saved. The paste is caught while it saves the selections.
TEST(InsertText, QuitWaitsForAPasteUnderWay) {
  FakeInsertionPlatform fake;
  services::InsertionPlatform platform = fake.platform();
  // Long enough that only a paste that never ends could outlast it here.
  platform.put_backs = std::make_shared<services::insertion::PendingPutBacks>(std::chrono::minutes(5));
  InsertionService service(platform);
  fake.set_clipboard_content("old text");
  fake.hold_saves();
  std::atomic<bool> pasted = false;
  std::thread paste([&] { pasted = service.try_auto_paste("hi").ok(); });
  ASSERT_TRUE(fakes::wait_until([&] { return fake.saves_waiting() == 1; }));
  std::atomic<bool> ended = false;
  std::thread quit([&] {
    service.hand_over_selections();
    ended = true;
  });
  // Either the end has gone on without the paste, or it waits with the paste.
  const bool settled = fakes::wait_until([&] { return ended || fakes::other_threads_blocked(); });
  EXPECT_TRUE(settled);
  EXPECT_FALSE(ended) << "the end did not wait for the paste";
  fake.release_saves();
  paste.join();
  quit.join();
  EXPECT_TRUE(pasted);
  const Log log = fake.log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ((Log{log.end() - 3, log.end()}),
            (Log{"put_back_clipboard «old text»", "put_back_primary (no owner)", "hand_over"}));
  EXPECT_EQ(fake.clipboard(), "old text");
}

// Nothing waiting: the end of the process does not wait.
TEST(InsertText, QuitWithNothingToPutBackHandsOverAtOnce) {
  Fixture f;
  f.service.hand_over_selections();
  EXPECT_EQ(f.fake.log(), (Log{"hand_over"}));
}

TEST(PressPasteKey, ScriptFirstThenPostedWithJoinedError) {
  Fixture f;
  f.fake.plan_script({failed_run("not allowed")});
  EXPECT_TRUE(services::insertion::press_paste_key(f.fake.platform()).ok());
  EXPECT_EQ(f.fake.log(), (Log{"script shift+Insert", "post_key shift+Insert"}));

  f.fake.plan_script({failed_run("not allowed")});
  f.fake.plan_key({Error("no display")});
  auto status = services::insertion::press_paste_key(f.fake.platform());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().chain(),
            std::vector<std::string>{"xdotool paste key failed: not allowed; XTest paste key failed"});
}

TEST(RunXdotool, MessageRules) {
  platform::HelperRun timed_out = failed_run("", "", true);
  // It exited with success but stopped reading its text before the end.
  platform::HelperRun unfed = succeeded_run();
  unfed.input_error = EPIPE;
  struct Case {
    const char* name;
    support::Result<platform::HelperRun> run;
    std::vector<std::string> chain;  // empty: success
  };
  const Case cases[] = {
      {"success ignores output", succeeded_run("noise"), {}},
      {"standard error, trimmed", failed_run("  no window \n", "x"), {"ctx: no window"}},
      {"standard output when error is empty", failed_run("", "x"), {"ctx: x"}},
      {"standard output when error is blank", failed_run(" \n\t", "\u00a0x\u2003"), {"ctx: x"}},
      {"both blank", failed_run(" \n", "\t"), {"ctx: command returned non-success status"}},
      {"invalid UTF-8 replaced", failed_run("bad \xff byte"), {"ctx: bad \uFFFD byte"}},
      {"time limit", timed_out, {"ctx: xdotool timed out after 10 s"}},
      {"text not read whole", unfed, {"ctx: xdotool did not read the whole text"}},
      {"cannot start", Error("No such file or directory (os error 2)"),
       {"ctx: failed to launch xdotool", "No such file or directory (os error 2)"}},
  };
  for (const auto& c : cases) {
    for (bool typing : {false, true}) {
      FakeInsertionPlatform fake;
      fake.plan_script({c.run});
      auto status = typing ? services::insertion::run_xdotool_type(fake.platform(), "abc", "ctx")
                           : services::insertion::run_xdotool_key(fake.platform(), platform::kReturnKey, "ctx");
      if (c.chain.empty()) {
        EXPECT_TRUE(status.ok()) << c.name;
      } else {
        ASSERT_FALSE(status.ok()) << c.name;
        EXPECT_EQ(status.error().chain(), c.chain) << c.name;
      }
    }
  }
}

TEST(Clipboard, ReadAndWriteTexts) {
  platform::HelperRun timed_out = failed_run();
  timed_out.timed_out = true;
  timed_out.time_limit = std::chrono::milliseconds(2000);
  platform::HelperRun too_large = succeeded_run();
  too_large.success = false;
  too_large.output_cut_at = platform::kSelectionSizeLimit;
  struct Case {
    const char* name;
    support::Result<platform::HelperRun> run;
    std::optional<std::string> text;  // read result; nullopt: an error
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {"nothing printed is the empty text", succeeded_run(""), "", {}},
      {"untrimmed", succeeded_run("  x \n"), "  x \n", {}},
      {"invalid UTF-8 replaced", succeeded_run("a\xff\xfe" "b"), "a\uFFFD\uFFFDb", {}},
      {"failure", failed_run("Error: Can't open display"), std::nullopt, {"xclip exited with non-success status"}},
      {"time limit", timed_out, std::nullopt, {"xclip exited with non-success status", "timed out after 2 s"}},
      {"cannot start", Error("Permission denied (os error 13)"), std::nullopt,
       {"failed to start xclip", "Permission denied (os error 13)"}},
      {"past the size limit", too_large, std::nullopt, {"the selection holds more than 64 MiB"}},
  };
  for (const auto& c : cases) {
    FakeInsertionPlatform fake;
    fake.plan_clipboard_read({c.run});
    auto read = services::insertion::read_clipboard(fake.platform());
    if (c.text) {
      ASSERT_TRUE(read.ok()) << c.name;
      EXPECT_EQ(*read, *c.text) << c.name;
    } else {
      ASSERT_FALSE(read.ok()) << c.name;
      EXPECT_EQ(read.error().chain(), c.chain) << c.name;
    }
    if ((!c.text || c.run.ok()) && !(c.run.ok() && c.run->output_cut_at)) {
      // Writing reports the same texts.
      fake.plan_clipboard_write({c.run});
      auto written = services::insertion::set_clipboard(fake.platform(), "t");
      EXPECT_EQ(written.ok(), c.text.has_value()) << c.name;
      if (!written.ok()) {
        EXPECT_EQ(written.error().chain(), c.chain) << c.name;
      }
    }
  }
  FakeInsertionPlatform fake;
  EXPECT_TRUE(services::insertion::set_clipboard(fake.platform(), "").ok());
  EXPECT_EQ(fake.clipboard(), "");

  // A program that stops reading before it has the whole text did not get it,
  // even when it exits with success.
  platform::HelperRun unfed = succeeded_run();
  unfed.input_error = EPIPE;
  fake.plan_clipboard_write({unfed});
  auto written = services::insertion::set_clipboard(fake.platform(), "long text");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().chain(),
            (std::vector<std::string>{"failed to write clipboard text", "Broken pipe (os error 32)"}));
}

TEST(JoinErrors, KeepsOnlyTheTwoDisplayTexts) {
  Error first = Error("cause one").context("first");
  Error second = Error("cause two").context("second");
  EXPECT_EQ(services::insertion::join_errors(first, second).chain(), std::vector<std::string>{"first; second"});
}

// A NUL ends the text for most receivers and the other C0 controls but tab and
// line feed are no text at all: neither method sends them, and the clipboard left
// behind does not hold them either.
TEST(InsertText, ControlCharactersAreLeftOut) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string delivered;  // "": blank once they are left out, nothing done
  };
  const Case cases[] = {
      {"ab\0cd"s, "abcd"},
      {"tab\there\nnext\r\nline"s, "tab\there\nnext\nline"},
      {"\x01\x07\x1b[31mred\x1f\x7f"s, "[31mred\x7f"},
      {"\0\x02\r"s, ""},
  };
  for (const auto& c : cases) {
    for (auto mode : {InsertionMode::AutoPaste, InsertionMode::Type}) {
      Fixture f;
      auto result = f.service.insert_text(c.text, mode);
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(*result, !c.delivered.empty());
      EXPECT_EQ(f.fake.delivered(), c.delivered);
    }
    Fixture f;
    ASSERT_TRUE(f.service.set_clipboard(c.text).ok());
    EXPECT_EQ(f.fake.clipboard(), c.delivered);
  }
}

// A history copy keeps the text as stored (carriage returns, BEL, ESC, invalid
// bytes too); only NUL, which no X text target carries, is left out.
TEST(CopyText, KeepsTheTextButNul) {
  using namespace std::string_literals;
  struct Case {
    std::string text, copied;
  };
  const Case cases[] = {
      {"one\r\ntwo\rthree\n"s, "one\r\ntwo\rthree\n"s},
      {"bell\x07 esc\x1b[31mred\x1b[0m \x01\x1f\x7f"s, "bell\x07 esc\x1b[31mred\x1b[0m \x01\x1f\x7f"s},
      {"a\0b\0"s, "ab"s},
      {"  \t"s, "  \t"s},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.service.copy_text(c.text).ok());
    EXPECT_EQ(f.fake.log(), Log{"set_clipboard «" + c.copied + "»"});
    EXPECT_EQ(f.fake.clipboard(), c.copied);
  }
}
