// The selections the app still serves when it quits: handed to a clipboard
// manager, or to a keeper of the app's own that serves them after it.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "insertion_x11_rig.h"
#include "selections_x11_rig.h"

using namespace tessaroune;
using namespace tessaroune::insertion_x11;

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
    EXPECT_TRUE(same_targets(manager.saved()->targets, kRichCopy));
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
