// Reading an X selection (ICCCM section 2).
//
// A selection's data is handed over as a property on the asking client's window.
// Data larger than one request can carry comes in pieces: the owner writes a
// property of type INCR holding a lower bound of the size, and each time we
// delete the property the owner writes the next piece, ending with an empty one.

#include "platform/linux/x11/selection_reader.h"

#include "platform/linux/x11/properties.h"
#include "platform/linux/x11/worker.h"
// x11/display.h undefines Xlib's Status macro; no Xlib header may follow.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "support/amounts.h"
#include "support/utf8.h"

namespace tessaroune::platform::linux_detail {

using support::Error;
using support::Result;
using Clock = std::chrono::steady_clock;

namespace {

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

  std::string atom_name(Atom atom) const { return linux_detail::atom_name(d_, atom); }

  std::size_t budget() const { return used_ >= size_limit_ ? 0 : size_limit_ - used_; }

  Error too_large() const { return selection_too_large(size_limit_); }
  Error late() const {
    return Error("the selection's owner did not answer within " + support::describe_duration(time_limit_));
  }

  // Waits, up to the read's deadline, for an event `match` accepts; others are dropped.
  bool wait_for(XEvent& out, const std::function<bool(const XEvent&)>& match) {
    return wait_for_event(d_, deadline_, match, out);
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
  if (!connection.get()) return Error("cannot open X display " + shown_display_name(display));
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

}  // namespace tessaroune::platform::linux_detail
