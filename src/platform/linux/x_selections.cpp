// Reading and owning X selections (ICCCM section 2).
//
// A selection's data is handed over as a property on the asking client's window.
// Data larger than one request can carry goes in pieces: the owner writes a
// property of type INCR holding a lower bound of the size, and each time the
// asker deletes the property the owner writes the next piece, ending with an
// empty one.
//
// The owner gets a real server time for its claim (a property change on its own
// window reports one) and gives a selection up only with that time: the server
// ignores the request when another client has taken the selection since, so
// giving up can never empty the selection over someone else's copy.

#include "platform/linux/x_selections.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/linux/x_display.h"
// x_display.h undefines Xlib's Status macro; no Xlib header may follow.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "support/utf8.h"

namespace tessaroune::platform::linux_detail {

using support::Error;
using support::Result;
using Clock = std::chrono::steady_clock;

namespace {

Atom selection_atom(Display* d, Selection selection) {
  return selection == Selection::Primary ? XA_PRIMARY : XInternAtom(d, "CLIPBOARD", False);
}

std::string shown_display(const std::optional<std::string>& name) {
  const char* shown = XDisplayName(name ? name->c_str() : nullptr);
  return "\"" + std::string(shown ? shown : "") + "\"";
}

std::string describe_size(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string describe_time(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

std::size_t item_size(int format) { return format == 32 ? 4 : format == 16 ? 2 : 1; }

// Xlib hands items of format 32 as longs and items of format 16 as shorts; the
// content keeps them as 4 and 2 bytes each.
std::string items_from_xlib(const unsigned char* data, unsigned long count, int format) {
  if (format == 32) {
    std::string out(count * 4, '\0');
    const auto* longs = reinterpret_cast<const long*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      const auto item = static_cast<std::uint32_t>(longs[i]);
      std::memcpy(out.data() + i * 4, &item, 4);
    }
    return out;
  }
  return std::string(reinterpret_cast<const char*>(data), count * item_size(format));
}

// Replaces (or appends to) `property` on `window` with `count` items of `data` from `first`.
void change_property(Display* d, Window window, Atom property, Atom type, int format, const std::string& data,
                     std::size_t first, std::size_t count, int mode = PropModeReplace) {
  if (format == 32) {
    std::vector<long> longs(count);
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t item = 0;
      std::memcpy(&item, data.data() + (first + i) * 4, 4);
      longs[i] = static_cast<long>(item);
    }
    XChangeProperty(d, window, property, type, 32, mode, reinterpret_cast<const unsigned char*>(longs.data()),
                    static_cast<int>(count));
    return;
  }
  const std::size_t unit = item_size(format);
  XChangeProperty(d, window, property, type, format, mode,
                  reinterpret_cast<const unsigned char*>(data.data() + first * unit), static_cast<int>(count));
}

// The largest piece of data one request may carry here, in bytes.
std::size_t piece_size(Display* d) {
  constexpr std::size_t kPiece = 256 * 1024;
  long units = XExtendedMaxRequestSize(d);
  if (units == 0) units = XMaxRequestSize(d);
  const std::size_t request = static_cast<std::size_t>(units) * 4;
  return std::max<std::size_t>(4096, std::min(kPiece, request > 1024 ? request - 1024 : 4096));
}

// ---- Reading -------------------------------------------------------------

class SelectionReader {
 public:
  SelectionReader(Display* d, Selection selection, std::size_t size_limit, std::chrono::milliseconds time_limit)
      : d_(d), selection_(selection_atom(d, selection)), size_limit_(size_limit), time_limit_(time_limit),
        deadline_(Clock::now() + time_limit) {
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d_, window_, PropertyChangeMask);
    property_ = XInternAtom(d_, "TESSAROUNE_SELECTION", False);
    incr_ = XInternAtom(d_, "INCR", False);
  }
  ~SelectionReader() { XDestroyWindow(d_, window_); }

  Result<SelectionContent> read() {
    SelectionContent content;
    const Window owner = XGetSelectionOwner(d_, selection_);
    if (owner == None) return content;
    content.owned = true;
    auto targets = offered_targets();
    if (!targets) return std::move(targets).error();
    for (Atom target : *targets) {
      auto answer = convert(target);
      if (!answer) return std::move(answer).error();
      if (*answer) content.targets.push_back(std::move(**answer));
    }
    // Targets read from two owners would make a content neither had.
    if (XGetSelectionOwner(d_, selection_) != owner) return Error("the selection changed owner while it was read");
    return content;
  }

 private:
  // The targets worth keeping, in the owner's order.
  Result<std::vector<Atom>> offered_targets() {
    const Atom targets_atom = XInternAtom(d_, "TARGETS", False);
    auto answer = convert_raw(targets_atom);
    if (!answer) return std::move(answer).error();
    std::vector<Atom> offered;
    if (*answer && (*answer)->format == 32) {
      const std::string& items = (*answer)->data;
      for (std::size_t i = 0; i + 4 <= items.size(); i += 4) {
        std::uint32_t atom = 0;
        std::memcpy(&atom, items.data() + i, 4);
        offered.push_back(static_cast<Atom>(atom));
      }
    } else {
      // An owner without a list of targets may still give text.
      offered = {XInternAtom(d_, "UTF8_STRING", False), XA_STRING};
    }
    static const char* const kSkipped[] = {
        // They describe the selection or its owner, or act on it.
        "TARGETS", "MULTIPLE", "TIMESTAMP", "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY", "SAVE_TARGETS",
        "LENGTH", "CLIENT_WINDOW", "PROCESS", "TASK", "HOST_NAME", "USER",
    };
    std::vector<Atom> skipped;
    for (const char* name : kSkipped) skipped.push_back(XInternAtom(d_, name, False));
    std::vector<Atom> kept;
    for (Atom atom : offered) {
      if (atom == None || std::find(skipped.begin(), skipped.end(), atom) != skipped.end()) continue;
      if (std::find(kept.begin(), kept.end(), atom) != kept.end()) continue;
      kept.push_back(atom);
    }
    return kept;
  }

  // One target's answer; nullopt when the owner refuses it or answers with a
  // reference to a resource of its own, which would not outlive it.
  Result<std::optional<SelectionTarget>> convert(Atom target) {
    auto answer = convert_raw(target);
    if (!answer || !*answer) return answer;
    static const Atom kResources[] = {XA_PIXMAP, XA_BITMAP, XA_DRAWABLE, XA_WINDOW, XA_COLORMAP};
    const Atom type = XInternAtom(d_, (*answer)->type.c_str(), False);
    if (std::find(std::begin(kResources), std::end(kResources), type) != std::end(kResources))
      return std::optional<SelectionTarget>();
    return answer;
  }

  Result<std::optional<SelectionTarget>> convert_raw(Atom target) {
    XDeleteProperty(d_, window_, property_);
    XConvertSelection(d_, selection_, target, property_, window_, CurrentTime);
    XEvent event;
    bool answered = wait_for(event, [&](const XEvent& e) {
      return e.type == SelectionNotify && e.xselection.requestor == window_ && e.xselection.target == target;
    });
    if (!answered) return late();
    if (event.xselection.property == None) return std::optional<SelectionTarget>();
    auto data = take_property(target);
    if (!data) return std::move(data).error();
    return data;
  }

  // Takes the answer off the property, in pieces when the owner sends them so.
  Result<std::optional<SelectionTarget>> take_property(Atom target) {
    auto head = peek();
    if (head.type == None) return std::optional<SelectionTarget>();
    SelectionTarget out;
    out.name = atom_name(target);
    if (out.name.empty()) {
      XDeleteProperty(d_, window_, property_);
      return std::optional<SelectionTarget>();
    }
    if (head.type != incr_) {
      if (head.bytes > budget()) return too_large();
      auto whole = fetch(head.bytes);
      out.type = atom_name(whole.type);
      out.format = whole.format;
      out.data = std::move(whole.data);
      used_ += out.data.size();
      return std::optional<SelectionTarget>(std::move(out));
    }
    // The INCR property holds a lower bound of the size.
    auto bound = fetch(head.bytes);
    if (bound.data.size() >= 4) {
      std::uint32_t lower = 0;
      std::memcpy(&lower, bound.data.data(), 4);
      if (lower > budget()) return too_large();
    }
    // fetch() deleted the property, which asks for the first piece.
    bool first = true;
    while (true) {
      XEvent event;
      bool arrived = wait_for(event, [&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == property_ &&
               e.xproperty.state == PropertyNewValue;
      });
      if (!arrived) return late();
      auto piece_head = peek();
      if (piece_head.type == None) continue;  // a notice of a value already taken
      if (piece_head.bytes > budget()) return too_large();
      auto piece = fetch(piece_head.bytes);
      if (piece.data.empty()) break;
      if (first) {
        out.type = atom_name(piece.type);
        out.format = piece.format;
        first = false;
      }
      used_ += piece.data.size();
      out.data += piece.data;
    }
    if (first) {
      out.type = out.name;
      out.format = 8;
    }
    return std::optional<SelectionTarget>(std::move(out));
  }

  struct Head {
    Atom type = None;
    std::size_t bytes = 0;
  };
  // The property's type and size, without its data.
  Head peek() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d_, window_, property_, 0, 0, False, AnyPropertyType, &type, &format, &count, &after, &data);
    if (data) XFree(data);
    return {type, static_cast<std::size_t>(after)};
  }

  struct Fetched {
    Atom type = None;
    int format = 8;
    std::string data;
  };
  // The whole property (`bytes` long), deleted as it is read.
  Fetched fetch(std::size_t bytes) {
    Fetched out;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const long units = static_cast<long>((bytes + 3) / 4);
    XGetWindowProperty(d_, window_, property_, 0, units, True, AnyPropertyType, &out.type, &out.format, &count,
                       &after, &data);
    if (data) {
      if (out.format == 8 || out.format == 16 || out.format == 32) out.data = items_from_xlib(data, count, out.format);
      XFree(data);
    }
    if (out.format != 16 && out.format != 32) out.format = 8;
    XFlush(d_);
    return out;
  }

  std::string atom_name(Atom atom) {
    if (atom == None) return {};
    char* name = XGetAtomName(d_, atom);
    if (!name) return {};
    std::string out(name);
    XFree(name);
    return out;
  }

  std::size_t budget() const { return used_ >= size_limit_ ? 0 : size_limit_ - used_; }

  Error too_large() const { return Error("the selection holds more than " + describe_size(size_limit_)); }
  Error late() const { return Error("the selection's owner did not answer within " + describe_time(time_limit_)); }

  // Waits, up to the read's deadline, for an event `match` accepts; others are dropped.
  bool wait_for(XEvent& out, const std::function<bool(const XEvent&)>& match) {
    while (true) {
      while (XPending(d_)) {
        XNextEvent(d_, &out);
        if (match(out)) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{ConnectionNumber(d_), POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000))) < 0 && errno != EINTR)
        return false;
    }
  }

  Display* d_;
  Atom selection_;
  std::size_t size_limit_;
  std::chrono::milliseconds time_limit_;
  Clock::time_point deadline_;
  Window window_ = None;
  Atom property_ = None, incr_ = None;
  std::size_t used_ = 0;
};

}  // namespace

Result<SelectionContent> read_selection_content(const std::optional<std::string>& display, Selection selection,
                                                std::size_t size_limit, std::chrono::milliseconds time_limit) {
  XDisplay connection(display);
  if (!connection.get()) return Error("cannot open X display " + shown_display(display));
  SelectionReader reader(connection.get(), selection, size_limit, time_limit);
  return reader.read();
}

SelectionContent text_content(std::string_view text) {
  SelectionContent content;
  content.owned = true;
  const std::string utf8 = support::is_valid_utf8(text) ? std::string(text) : support::utf8_lossy(text);
  std::string latin1;
  for (std::size_t pos = 0; pos < utf8.size();) {
    const char32_t c = support::utf8_next(utf8, pos);
    latin1 += c <= 0xFF ? static_cast<char>(c) : '?';
  }
  content.targets = {
      {"UTF8_STRING", "UTF8_STRING", 8, utf8},
      {"TEXT", "UTF8_STRING", 8, utf8},
      {"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, utf8},
      {"text/plain", "text/plain", 8, utf8},
      {"STRING", "STRING", 8, latin1},
  };
  return content;
}

std::optional<SingleTarget> single_target(const SelectionContent& content) {
  if (!content.owned) return std::nullopt;
  auto find = [&](std::string_view name) -> const SelectionTarget* {
    for (const auto& target : content.targets)
      if (target.name == name && target.format == 8 && !target.data.empty()) return &target;
    return nullptr;
  };
  for (const char* utf8 : {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain"})
    if (const auto* target = find(utf8)) return SingleTarget{true, "UTF8_STRING", support::utf8_lossy(target->data)};
  if (const auto* target = find("STRING")) {
    std::string utf8;
    for (char c : target->data) support::utf8_append(utf8, static_cast<unsigned char>(c));
    return SingleTarget{true, "UTF8_STRING", std::move(utf8)};
  }
  // TEXT and COMPOUND_TEXT come in an encoding of the owner's choosing.
  for (const auto& target : content.targets)
    if (target.format == 8 && !target.data.empty() && target.name != "TEXT" && target.name != "COMPOUND_TEXT")
      return SingleTarget{false, target.name, target.data};
  return std::nullopt;
}

// ---- Owning --------------------------------------------------------------

class XSelectionOwner::Thread {
 public:
  explicit Thread(std::optional<std::string> display_name) : display_name_(std::move(display_name)) {}
  ~Thread() {
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  support::Status start(const std::shared_ptr<Thread>& self) {
    std::lock_guard lock(start_mutex_);
    if (started_) return {};
    auto display = std::make_unique<XDisplay>(display_name_);
    if (!display->get()) return Error("cannot open X display " + shown_display(display_name_));
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return Error(std::string("cannot create the selection thread's wake-up descriptor: ") +
                               std::strerror(errno));
    Display* d = display->get();
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, window_, PropertyChangeMask);
    atoms_.targets = XInternAtom(d, "TARGETS", False);
    atoms_.multiple = XInternAtom(d, "MULTIPLE", False);
    atoms_.timestamp = XInternAtom(d, "TIMESTAMP", False);
    atoms_.incr = XInternAtom(d, "INCR", False);
    atoms_.atom_pair = XInternAtom(d, "ATOM_PAIR", False);
    atoms_.stamp = XInternAtom(d, "TESSAROUNE_TIMESTAMP", False);
    atoms_.selections[0] = selection_atom(d, Selection::Clipboard);
    atoms_.selections[1] = selection_atom(d, Selection::Primary);
    piece_ = piece_size(d);
    if (auto error = display->sync()) {
      close(wake);
      return Error("cannot set up the X display for the selections").context(error->display());
    }
    wake_fd_ = wake;
    display_ = std::move(display);
    thread_ = std::thread([self] { self->loop(); });
    started_ = true;
    return {};
  }

  bool started() {
    std::lock_guard lock(start_mutex_);
    return started_;
  }

  void stop() {
    {
      std::lock_guard lock(start_mutex_);
      if (!started_) return;
    }
    {
      std::lock_guard lock(queue_mutex_);
      stopping_ = true;
    }
    wake();
    thread_.join();
  }

  // Runs `work` on the thread and waits for it; false when the thread has ended.
  bool run(std::function<void()> work) {
    std::promise<void> done;
    auto finished = done.get_future();
    {
      std::lock_guard lock(queue_mutex_);
      if (stopping_) return false;
      queue_.push_back({std::move(work), std::move(done)});
    }
    wake();
    finished.get();
    return true;
  }

  // On the thread only.
  Result<SelectionClaim> own(Selection selection, SelectionContent content) {
    Display* d = display_->get();
    Held& held = held_[index(selection)];
    const Time since = server_time();
    const Atom atom = atoms_.selections[index(selection)];
    XSetSelectionOwner(d, atom, window_, since);
    if (XGetSelectionOwner(d, atom) != window_) {
      release(held);
      return Error("the X server did not hand over the selection");
    }
    held.claim = ++last_claim_;
    held.since = since;
    held.targets = served(std::move(content));
    held.users = false;
    return held.claim;
  }

  // On the thread only.
  std::vector<std::pair<Selection, SelectionContent>> hand_over(std::chrono::milliseconds time_limit) {
    Display* d = display_->get();
    auto users_held = [&](std::size_t i) {
      return held_[i].claim != 0 && held_[i].users && XGetSelectionOwner(d, atoms_.selections[i]) == window_;
    };
    const bool clipboard_saved = users_held(0) && save_with_manager(time_limit);
    std::vector<std::pair<Selection, SelectionContent>> left;
    for (std::size_t i = clipboard_saved ? 1 : 0; i < 2; ++i)
      if (users_held(i)) left.emplace_back(i == 0 ? Selection::Clipboard : Selection::Primary, content_of(held_[i]));
    return left;
  }

  // On the thread only.
  bool replace(Selection selection, SelectionClaim claim, SelectionContent content) {
    Display* d = display_->get();
    Held& held = held_[index(selection)];
    if (held.claim == 0 || held.claim != claim) return false;
    // The server's answer settles whether the selection is still ours.
    const Atom atom = atoms_.selections[index(selection)];
    if (XGetSelectionOwner(d, atom) != window_) {
      release(held);
      return false;
    }
    if (content.owned) {
      held.targets = served(std::move(content));
      held.users = true;
      return true;
    }
    // Given up with the time it was taken at: a later claim by another client stands.
    XSetSelectionOwner(d, atom, None, held.since);
    XFlush(d);
    release(held);
    return true;
  }

 private:
  struct Task {
    std::function<void()> work;
    std::promise<void> done;
  };
  struct Served {
    Atom target = None;
    Atom type = None;
    int format = 8;
    std::shared_ptr<const std::string> data;
  };
  struct Held {
    SelectionClaim claim = 0;  // 0: not held
    Time since = CurrentTime;
    std::vector<Served> targets;
    bool users = false;  // a content put back, not the dictated text
  };
  // A large answer handed out in pieces, each written once the asker has deleted the one before.
  struct Transfer {
    Window requestor = None;
    Atom property = None;
    Served target;
    std::size_t next_item = 0;
    bool ended = false;  // the empty closing piece is written
    Clock::time_point last_step;
  };

  static std::size_t index(Selection selection) { return selection == Selection::Primary ? 1 : 0; }

  static void release(Held& held) {
    held.claim = 0;
    held.targets.clear();
    held.users = false;
  }

  std::string atom_name(Atom atom) {
    char* name = atom == None ? nullptr : XGetAtomName(display_->get(), atom);
    if (!name) return {};
    std::string out(name);
    XFree(name);
    return out;
  }

  SelectionContent content_of(const Held& held) {
    SelectionContent content;
    content.owned = true;
    for (const auto& s : held.targets) content.targets.push_back({atom_name(s.target), atom_name(s.type), s.format, *s.data});
    return content;
  }

  // The clipboard manager convention (freedesktop.org): the manager is asked to
  // convert CLIPBOARD_MANAGER to SAVE_TARGETS, with the targets to save listed on
  // our window; it reads them from CLIPBOARD, which this thread goes on serving,
  // and answers when it has them (property None: it did not save them). true once
  // it has saved them.
  bool save_with_manager(std::chrono::milliseconds time_limit) {
    Display* d = display_->get();
    const Atom manager = XInternAtom(d, "CLIPBOARD_MANAGER", False);
    if (XGetSelectionOwner(d, manager) == None) return false;
    const Atom save_targets = XInternAtom(d, "SAVE_TARGETS", False);
    const Atom property = XInternAtom(d, "TESSAROUNE_SAVE_TARGETS", False);
    std::string list;
    for (const auto& s : held_[0].targets) {
      const auto item = static_cast<std::uint32_t>(s.target);
      list.append(reinterpret_cast<const char*>(&item), 4);
    }
    change_property(d, window_, property, XA_ATOM, 32, list, 0, list.size() / 4);
    // A time of now: a manager that came after our claim refuses requests from before its own.
    XConvertSelection(d, manager, save_targets, property, window_, server_time());
    XFlush(d);
    const auto deadline = Clock::now() + time_limit;
    while (true) {
      while (XPending(d)) {
        XEvent event;
        XNextEvent(d, &event);
        if (event.type == SelectionNotify && event.xselection.requestor == window_ &&
            event.xselection.selection == manager)
          return event.xselection.property != None;
        handle(event);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{ConnectionNumber(d), POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 100))) < 0 && errno != EINTR)
        return false;
    }
  }

  void wake() {
    const std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }

  // A time stamp from the server: the time of a property change on our window.
  Time server_time() {
    Display* d = display_->get();
    XChangeProperty(d, window_, atoms_.stamp, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
    XEvent event;
    auto is_stamp = [](Display*, XEvent* e, XPointer arg) -> Bool {
      const auto* self = reinterpret_cast<const Thread*>(arg);
      return e->type == PropertyNotify && e->xproperty.window == self->window_ &&
             e->xproperty.atom == self->atoms_.stamp;
    };
    XIfEvent(d, &event, is_stamp, reinterpret_cast<XPointer>(this));
    return event.xproperty.time;
  }

  std::vector<Served> served(SelectionContent content) {
    Display* d = display_->get();
    std::vector<Served> out;
    for (auto& target : content.targets) {
      Served s;
      s.target = XInternAtom(d, target.name.c_str(), False);
      s.type = XInternAtom(d, target.type.empty() ? target.name.c_str() : target.type.c_str(), False);
      s.format = target.format == 16 || target.format == 32 ? target.format : 8;
      s.data = std::make_shared<const std::string>(std::move(target.data));
      if (s.target == atoms_.targets || s.target == atoms_.multiple || s.target == atoms_.timestamp) continue;
      out.push_back(std::move(s));
    }
    return out;
  }

  // Writes the answer for `target` on the asker's property; false when it is not served.
  bool convert(const Held& held, Window requestor, Atom target, Atom property) {
    Display* d = display_->get();
    if (target == atoms_.targets) {
      std::string list;
      auto add = [&](Atom atom) {
        const auto item = static_cast<std::uint32_t>(atom);
        list.append(reinterpret_cast<const char*>(&item), 4);
      };
      add(atoms_.targets);
      add(atoms_.timestamp);
      add(atoms_.multiple);
      for (const auto& s : held.targets) add(s.target);
      change_property(d, requestor, property, XA_ATOM, 32, list, 0, list.size() / 4);
      return true;
    }
    if (target == atoms_.timestamp) {
      const auto item = static_cast<std::uint32_t>(held.since);
      std::string stamp(reinterpret_cast<const char*>(&item), 4);
      change_property(d, requestor, property, XA_INTEGER, 32, stamp, 0, 1);
      return true;
    }
    auto it = std::find_if(held.targets.begin(), held.targets.end(), [&](const Served& s) { return s.target == target; });
    if (it == held.targets.end()) return false;
    const std::size_t unit = item_size(it->format);
    const std::size_t items = it->data->size() / unit;
    if (it->data->size() <= piece_) {
      change_property(d, requestor, property, it->type, it->format, *it->data, 0, items);
      return true;
    }
    // In pieces: the asker deletes the INCR property to ask for the first one.
    XSelectInput(d, requestor, PropertyChangeMask);
    const std::string bound = [&] {
      const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(it->data->size(), UINT32_MAX));
      return std::string(reinterpret_cast<const char*>(&size), 4);
    }();
    change_property(d, requestor, property, atoms_.incr, 32, bound, 0, 1);
    std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
    transfers_.push_back({requestor, property, *it, 0, false, Clock::now()});
    return true;
  }

  void answer_request(const XSelectionRequestEvent& request) {
    Display* d = display_->get();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    const Held* held = nullptr;
    for (std::size_t i = 0; i < 2; ++i)
      if (request.selection == atoms_.selections[i] && held_[i].claim != 0) held = &held_[i];
    // A request from before the claim asks for what another owner held then.
    if (held && !(request.time != CurrentTime && request.time < held->since)) {
      // Clients before ICCCM name no property: the target is the property.
      const Atom property = request.property == None ? request.target : request.property;
      if (request.target == atoms_.multiple) {
        if (request.property != None && answer_multiple(*held, request.requestor, property)) reply.property = property;
      } else if (convert(*held, request.requestor, request.target, property)) {
        reply.property = property;
      }
    }
    XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
  }

  // MULTIPLE: the property holds pairs of target and property; a pair whose target
  // is not served gets None for its property.
  bool answer_multiple(const Held& held, Window requestor, Atom property) {
    Display* d = display_->get();
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, requestor, property, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) != Success ||
        !data || format != 32) {
      if (data) XFree(data);
      return false;
    }
    std::string pairs = items_from_xlib(data, count, 32);
    XFree(data);
    for (std::size_t i = 0; i + 8 <= pairs.size(); i += 8) {
      std::uint32_t target = 0, into = 0;
      std::memcpy(&target, pairs.data() + i, 4);
      std::memcpy(&into, pairs.data() + i + 4, 4);
      const bool served = target != atoms_.multiple && into != None && convert(held, requestor, target, into);
      if (!served) {
        const std::uint32_t none = None;
        std::memcpy(pairs.data() + i + 4, &none, 4);
      }
    }
    change_property(d, requestor, property, atoms_.atom_pair, 32, pairs, 0, pairs.size() / 4);
    return true;
  }

  // The asker deleted a property: the next piece of its transfer, if it has one.
  void step_transfer(const XPropertyEvent& event) {
    Display* d = display_->get();
    auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
      return t.requestor == event.window && t.property == event.atom;
    });
    if (it == transfers_.end()) return;
    if (it->ended) {
      end_transfer(it);
      return;
    }
    const std::size_t unit = item_size(it->target.format);
    const std::size_t items = it->target.data->size() / unit;
    const std::size_t count = std::min(piece_ / unit, items - it->next_item);
    change_property(d, it->requestor, it->property, it->target.type, it->target.format, *it->target.data,
                    it->next_item, count);
    it->next_item += count;
    it->ended = count == 0;
    it->last_step = Clock::now();
    XFlush(d);
  }

  void end_transfer(std::vector<Transfer>::iterator it) {
    const Window requestor = it->requestor;
    transfers_.erase(it);
    const bool more = std::any_of(transfers_.begin(), transfers_.end(),
                                  [&](const Transfer& t) { return t.requestor == requestor; });
    if (!more) XSelectInput(display_->get(), requestor, NoEventMask);
  }

  // An asker that stopped taking its pieces (or went away) is given up on.
  void drop_stalled_transfers() {
    constexpr auto kStalled = std::chrono::seconds(10);
    const auto now = Clock::now();
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      if (now - it->last_step > kStalled) {
        end_transfer(it);
        it = transfers_.begin();
      } else {
        ++it;
      }
    }
  }

  void handle(XEvent& event) {
    switch (event.type) {
      case SelectionRequest:
        answer_request(event.xselectionrequest);
        break;
      case SelectionClear:
        for (std::size_t i = 0; i < 2; ++i) {
          Held& held = held_[i];
          // A notice about a claim older than ours does not end ours.
          if (event.xselectionclear.selection == atoms_.selections[i] && held.claim != 0 &&
              (event.xselectionclear.time == CurrentTime || event.xselectionclear.time >= held.since))
            release(held);
        }
        break;
      case PropertyNotify:
        if (event.xproperty.state == PropertyDelete && event.xproperty.window != window_) step_transfer(event.xproperty);
        break;
      default:
        break;
    }
  }

  // Runs the tasks handed over; false once the thread is to end.
  bool run_queue() {
    std::uint64_t count = 0;
    (void)!read(wake_fd_, &count, sizeof count);
    while (true) {
      Task task;
      {
        std::lock_guard lock(queue_mutex_);
        if (queue_.empty()) return !stopping_;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task.work();
      task.done.set_value();
    }
  }

  void loop() {
    Display* d = display_->get();
    while (true) {
      while (XPending(d)) {
        XEvent event;
        XNextEvent(d, &event);
        handle(event);
      }
      if (!run_queue()) break;
      if (XPending(d)) continue;
      drop_stalled_transfers();
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (poll(fds, 2, transfers_.empty() ? -1 : 1000) < 0 && errno != EINTR) break;
    }
    {
      std::lock_guard lock(queue_mutex_);
      stopping_ = true;
      for (auto& task : queue_) task.done.set_value();
      queue_.clear();
    }
    // Closing the connection gives up every selection still held.
    display_.reset();
  }

  const std::optional<std::string> display_name_;
  std::mutex start_mutex_;
  bool started_ = false;
  std::thread thread_;
  int wake_fd_ = -1;

  std::mutex queue_mutex_;
  std::deque<Task> queue_;
  bool stopping_ = false;

  // On the thread only, once started.
  std::unique_ptr<XDisplay> display_;
  Window window_ = None;
  struct {
    Atom targets, multiple, timestamp, incr, atom_pair, stamp;
    Atom selections[2];
  } atoms_{};
  std::size_t piece_ = 4096;
  Held held_[2];
  SelectionClaim last_claim_ = 0;
  std::vector<Transfer> transfers_;
};

XSelectionOwner::XSelectionOwner(std::optional<std::string> display)
    : thread_(std::make_shared<Thread>(std::move(display))) {}

XSelectionOwner::~XSelectionOwner() { thread_->stop(); }

Result<SelectionClaim> XSelectionOwner::own(Selection selection, SelectionContent content) {
  if (auto started = thread_->start(thread_); !started) return std::move(started).error();
  Result<SelectionClaim> result = Error("the selection thread has stopped");
  thread_->run([&] { result = thread_->own(selection, std::move(content)); });
  return result;
}

std::vector<std::pair<Selection, SelectionContent>> XSelectionOwner::hand_over(std::chrono::milliseconds time_limit) {
  std::vector<std::pair<Selection, SelectionContent>> left;
  // A thread never started holds nothing; one that has ended gave everything up.
  if (!thread_->started()) return left;
  thread_->run([&] { left = thread_->hand_over(time_limit); });
  return left;
}

bool XSelectionOwner::replace(Selection selection, SelectionClaim claim, SelectionContent content) {
  if (claim == 0) return false;
  bool replaced = false;
  thread_->run([&] { replaced = thread_->replace(selection, claim, std::move(content)); });
  return replaced;
}

}  // namespace tessaroune::platform::linux_detail
