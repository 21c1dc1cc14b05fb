#pragma once
// The X selections as other clients see them, for the insertion tests: owners of
// other clients, xclip reading and serving, the copies applications make, and
// the app's selection keeper as a process.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/bytes_match.h"
#include "fakes/wait.h"
#include "platform/clipboard.h"
#include "platform/process.h"
#include "support/files.h"

#include "platform/linux/x11/display.h"  // Xlib, with its Status macro undone
#include "platform/linux/x11/selection_keeper.h"

namespace tessaroune::insertion_x11 {

namespace fs = std::filesystem;
using fakes::wait_until;
using platform::Selection;
using platform::SelectionContent;
using platform::SelectionTarget;

inline const char* selection_name(Selection selection) { return selection == Selection::Primary ? "primary" : "clipboard"; }

inline Atom selection_atom(Display* d, Selection selection) {
  return selection == Selection::Primary ? XA_PRIMARY : XInternAtom(d, "CLIPBOARD", False);
}

// The selection's owner window on `display`; None when nobody owns it.
inline Window owner_of(Selection selection, const std::optional<std::string>& display = std::nullopt) {
  Display* d = XOpenDisplay(display ? display->c_str() : nullptr);
  if (!d) return None;
  const Window owner = XGetSelectionOwner(d, selection_atom(d, selection));
  XCloseDisplay(d);
  return owner;
}

// Another client owning a selection (its name: «PRIMARY», «CLIPBOARD_MANAGER»):
// a connection, a window and a thread of its own. Each request is handed to
// `answer`, which fills in the reply (a property of None refuses) and says
// whether to send it; `cleared` runs when another client takes the selection.
class SelectionClient {
 public:
  using Answer = std::function<bool(Display*, const XSelectionRequestEvent&, XSelectionEvent& reply)>;
  SelectionClient(const std::optional<std::string>& display, const std::string& selection, Answer answer,
                  std::function<void()> cleared = {})
      : answer_(std::move(answer)), cleared_(std::move(cleared)) {
    d_ = XOpenDisplay(display ? display->c_str() : nullptr);
    if (!d_) return;
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    const Atom atom = XInternAtom(d_, selection.c_str(), False);
    XSetSelectionOwner(d_, atom, window_, CurrentTime);
    owns_ = XGetSelectionOwner(d_, atom) == window_;
    thread_ = std::thread([this] { serve(); });
  }
  ~SelectionClient() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_) XCloseDisplay(d_);
  }
  bool owns() const { return owns_; }

 private:
  void serve() {
    while (!stop_) {
      while (XPending(d_)) {
        XEvent event;
        XNextEvent(d_, &event);
        if (event.type == SelectionClear && cleared_) cleared_();
        if (event.type != SelectionRequest) continue;
        const XSelectionRequestEvent r = event.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = r.requestor;
        reply.selection = r.selection;
        reply.target = r.target;
        reply.time = r.time;
        reply.property = None;
        if (!answer_(d_, r, reply)) continue;
        XSendEvent(d_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(d_);
      }
      pollfd pfd{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&pfd, 1, 20);
    }
  }

  Answer answer_;
  std::function<void()> cleared_;
  Display* d_ = nullptr;
  Window window_ = None;
  bool owns_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A selection owner of another client that answers TARGETS and each target
// whole, as most applications do for small data.
class TestOwner {
 public:
  TestOwner(Selection selection, std::vector<SelectionTarget> targets, std::optional<std::string> display = std::nullopt)
      : targets_(std::move(targets)),
        client_(display, selection == Selection::Primary ? "PRIMARY" : "CLIPBOARD",
                [this](Display* d, const XSelectionRequestEvent& r, XSelectionEvent& reply) {
                  answer(d, r, reply);
                  return true;
                },
                [this] { lost_ = true; }) {}
  bool owns() const { return client_.owns(); }
  // Whether another client has taken the selection from it.
  bool lost() const { return lost_; }

 private:
  void answer(Display* d, const XSelectionRequestEvent& r, XSelectionEvent& reply) const {
    const Atom targets_atom = XInternAtom(d, "TARGETS", False);
    if (r.target == targets_atom) {
      std::vector<long> atoms{static_cast<long>(targets_atom)};
      for (const auto& t : targets_) atoms.push_back(static_cast<long>(XInternAtom(d, t.name.c_str(), False)));
      XChangeProperty(d, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
      reply.property = r.property;
    }
    for (const auto& t : targets_) {
      if (XInternAtom(d, t.name.c_str(), False) != r.target) continue;
      const Atom type = XInternAtom(d, t.type.c_str(), False);
      if (t.format == 32) {
        std::vector<long> items(t.data.size() / 4);
        for (std::size_t i = 0; i < items.size(); ++i) {
          std::uint32_t item = 0;
          std::memcpy(&item, t.data.data() + i * 4, 4);
          items[i] = static_cast<long>(item);
        }
        XChangeProperty(d, r.requestor, r.property, type, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(items.data()), static_cast<int>(items.size()));
      } else {
        XChangeProperty(d, r.requestor, r.property, type, t.format, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(t.data.data()),
                        static_cast<int>(t.data.size() / (t.format / 8)));
      }
      reply.property = r.property;
    }
  }

  std::vector<SelectionTarget> targets_;
  std::atomic<bool> lost_{false};
  // Last: its thread ends before what it uses goes.
  SelectionClient client_;
};

// What xclip, another client, reads of one target; nullopt when it cannot.
inline std::optional<std::string> xclip_out(Selection selection, const std::string& target,
                                     const std::optional<std::string>& display = std::nullopt) {
  platform::ProcessSpec spec;
  spec.program = "xclip";
  spec.args = {"-selection", selection_name(selection), "-out", "-target", target};
  if (display) {
    spec.environment = platform::current_environment();
    platform::environment_set(*spec.environment, "DISPLAY", *display);
  }
  spec.time_limit = std::chrono::seconds(10);
  auto run = platform::run_process(spec);
  if (!run.ok() || !run->success()) return std::nullopt;
  return run->stdout_text;
}

// xclip serving `data` as the one target `target` (in pieces when it is large).
inline bool xclip_in(Selection selection, const std::string& target, const std::string& data) {
  platform::ProcessSpec spec;
  spec.program = "xclip";
  spec.args = {"-selection", selection_name(selection), "-in", "-target", target};
  spec.stdin_data = data;
  spec.capture_output = false;
  spec.time_limit = std::chrono::seconds(10);
  auto run = platform::run_process(spec);
  return run.ok() && run->success() &&
         wait_until([&] { return xclip_out(selection, "TARGETS").value_or("").find(target) != std::string::npos; });
}

// Bytes no text encoding would leave alone.
inline std::string binary_bytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    out[i] = static_cast<char>(seed >> 16);
  }
  return out;
}

inline SelectionTarget target(std::string name, std::string data, std::string type = {}, int format = 8) {
  return {name, type.empty() ? name : type, format, std::move(data)};
}

// A rich copy of another application: HTML, its text and an image.
inline const std::vector<SelectionTarget> kRichCopy = {
    target("text/html", "<b>rich</b> ✓"),
    target("UTF8_STRING", "rich ✓"),
    target("image/png", binary_bytes(100 * 1024, 6)),
};

// The app's executable in its keeper mode keeps what the hand-over at quit leaves.
inline platform::X11ClipboardOptions with_keeper() {
  platform::X11ClipboardOptions options;
  options.keeper = {TESSAROUNE_APP_EXECUTABLE, std::string(platform::kSelectionKeeperArgument)};
  return options;
}

// The keepers running for `display` (this process's by default).
inline std::vector<pid_t> keepers(const std::optional<std::string>& display = std::nullopt) {
  const std::string command = std::string(TESSAROUNE_APP_EXECUTABLE) + '\0' +
                              std::string(platform::kSelectionKeeperArgument) + '\0';
  const std::string shown = "DISPLAY=" + display.value_or(std::getenv("DISPLAY"));
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that has ended (a zombie) has no command line any more.
    if (support::read_file(entry.path() / "cmdline").value_or("") != command) continue;
    const std::string environment = '\0' + support::read_file(entry.path() / "environ").value_or("") ;
    if (environment.find('\0' + shown + '\0') != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// What `pid` holds open besides /dev/null, sockets (its display connection) and event descriptors.
inline std::vector<std::string> inherited_files(pid_t pid) {
  std::vector<std::string> out;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(fd.path(), error).string();
    if (target == "/dev/null" || target.starts_with("socket:") || target == "anon_inode:[eventfd]") continue;
    out.push_back(fd.path().filename().string() + " -> " + target);
  }
  return out;
}

// A copy of each selection as applications make them.
struct Copy {
  const char* name;
  std::vector<SelectionTarget> clipboard, primary;
};

inline const std::string kUri = "file:///home/user/Report%20%E2%9C%93.pdf";
inline const Copy kCopies[] = {
    {"rich text and an image",
     {target("text/html", "<meta charset=\"utf-8\"><b>rich</b> ✓"), target("text/plain", "rich ✓")},
     {target("image/png", binary_bytes(300 * 1024, 7))}},
    {"a file copy",
     {target("x-special/gnome-copied-files", "copy\n" + kUri), target("text/uri-list", kUri + "\r\n")},
     {target("UTF8_STRING", "selected ✓"), target("text/plain;charset=utf-8", "selected ✓")}},
};

// Every target of `targets` is offered on `selection` and reads back byte for byte.
inline void expect_served(Selection selection, const std::vector<SelectionTarget>& targets) {
  const std::string listed = xclip_out(selection, "TARGETS").value_or("<none>");
  for (const auto& t : targets) {
    EXPECT_NE(listed.find(t.name + "\n"), std::string::npos) << t.name << " is not offered: " << listed;
    EXPECT_TRUE(fakes::same_bytes(xclip_out(selection, t.name), t.data)) << t.name;
  }
}

// Two lists of targets alike, told without printing their bytes (an image
// target would fill the log with megabytes).
inline ::testing::AssertionResult same_targets(const std::vector<SelectionTarget>& actual,
                                               const std::vector<SelectionTarget>& expected) {
  if (actual.size() != expected.size())
    return ::testing::AssertionFailure() << actual.size() << " targets, expected " << expected.size();
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const auto& a = actual[i];
    const auto& e = expected[i];
    if (a.name != e.name || a.type != e.type || a.format != e.format)
      return ::testing::AssertionFailure() << "target " << i << " is " << a.name << " (" << a.type << ", format "
                                           << a.format << "), expected " << e.name << " (" << e.type << ", format "
                                           << e.format << ")";
    auto bytes = fakes::same_bytes(a.data, e.data);
    if (!bytes) return ::testing::AssertionFailure() << e.name << ": " << bytes.message();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace tessaroune::insertion_x11
