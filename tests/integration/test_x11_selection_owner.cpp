// The selection owner under load, on the test's own display: a requestor that
// stops taking the pieces of a large answer while another client keeps the
// owner busy.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "fakes/wait.h"
#include "platform/clipboard.h"
#include "platform/linux/x11/selection_owner.h"

#include "platform/linux/x11/display.h"  // Xlib, with its Status macro undone

using namespace tessaroune;
using namespace std::chrono_literals;
using platform::Selection;
using platform::SelectionContent;
using platform::linux_detail::XSelectionOwner;

namespace {

// A client whose window asks for a selection and never takes the pieces.
class StalledRequestor {
 public:
  StalledRequestor() : d_(XOpenDisplay(nullptr)) {
    if (!d_) return;
    // No event mask of its own: what is selected on the window is the owner's.
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XFlush(d_);
  }
  ~StalledRequestor() {
    if (d_) XCloseDisplay(d_);
  }
  Display* display() const { return d_; }
  Window window() const { return window_; }

  // Asks for CLIPBOARD as `target`; the type of the answer's property (INCR for pieces).
  std::string ask(const std::string& target) {
    const Atom property = XInternAtom(d_, "ASKED", False);
    XConvertSelection(d_, XInternAtom(d_, "CLIPBOARD", False), XInternAtom(d_, target.c_str(), False), property,
                      window_, CurrentTime);
    XFlush(d_);
    XEvent event;
    const bool answered = fakes::wait_until([&] {
      return XCheckTypedWindowEvent(d_, window_, SelectionNotify, &event) == True;
    });
    if (!answered || event.xselection.property == None) return {};
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d_, window_, property, 0, 0, False, AnyPropertyType, &type, &format, &count, &after, &data);
    if (data) XFree(data);
    return platform::linux_detail::atom_name(d_, type);
  }

  // Whether any client (the owner: the requestor selects nothing) watches the window's properties.
  bool watched() const {
    XWindowAttributes attributes{};
    XGetWindowAttributes(d_, window_, &attributes);
    return (attributes.all_event_masks & PropertyChangeMask) != 0;
  }

 private:
  Display* d_ = nullptr;
  Window window_ = None;
};

// Another client asking the owner for CLIPBOARD's TARGETS as fast as the server
// takes it, never reading the answers: each request is an event the owner answers.
class RequestFlood {
 public:
  RequestFlood() : d_(XOpenDisplay(nullptr)) {
    if (d_) thread_ = std::thread([this] { flood(); });
  }
  ~RequestFlood() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_) XCloseDisplay(d_);
  }
  std::uint64_t requests() const { return requests_; }

 private:
  static constexpr int kBatch = 16;

  void flood() {
    const Window window = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(d_, "CLIPBOARD", False);
    const Atom targets = XInternAtom(d_, "TARGETS", False);
    const Atom property = XInternAtom(d_, "FLOOD", False);
    while (!stop_) {
      for (int i = 0; i < kBatch; ++i) XConvertSelection(d_, clipboard, targets, property, window, CurrentTime);
      // In step with the server, the answers thrown away: a steady flood about
      // as fast as the owner answers, rather than a backlog that grows.
      XSync(d_, True);
      requests_ += kBatch;
    }
  }

  Display* d_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> requests_{0};
  std::thread thread_;
};

SelectionContent large_content() {
  SelectionContent content;
  content.owned = true;
  // Far past one request: handed out in pieces.
  content.targets.push_back({"application/x-test-bytes", "application/x-test-bytes", 8, std::string(4 << 20, 'b')});
  return content;
}

}  // namespace

TEST(SelectionOwnerUnderLoad, StalledTransferIsDroppedWhileEventsKeepComing) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-services";
  constexpr auto kStalled = 300ms;
  XSelectionOwner owner(std::nullopt, kStalled);
  ASSERT_TRUE(owner.own(Selection::Clipboard, large_content()).ok());

  StalledRequestor requestor;
  ASSERT_NE(requestor.display(), nullptr);
  ASSERT_EQ(requestor.ask("application/x-test-bytes"), "INCR");
  ASSERT_TRUE(requestor.watched()) << "the owner does not wait for the requestor to take the pieces";

  RequestFlood flood;
  ASSERT_TRUE(fakes::wait_until([&] { return flood.requests() > 10000; })) << "the flood did not get going";
  // Dropped within a few of its stall limits, however many events come meanwhile.
  const auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(fakes::wait_until([&] { return !requestor.watched(); }, 5s))
      << "the stalled transfer was still held after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count()
      << " ms of flood (" << flood.requests() << " requests)";
  // The owner still does what it is asked while the flood goes on.
  EXPECT_TRUE(owner.own(Selection::Primary, large_content()).ok());
}
