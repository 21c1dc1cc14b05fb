// Owning X selections (ICCCM section 2).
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

#include "platform/linux/x11/selection_owner.h"

#include "platform/linux/x11/properties.h"
#include "platform/linux/x11/worker.h"
// x11/display.h undefines Xlib's Status macro; no Xlib header may follow.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>

namespace tessaroune::platform::linux_detail {

using support::Error;
using support::Result;
using Clock = std::chrono::steady_clock;

// How long the server may take to answer a property change with its time.
constexpr auto kStampLimit = std::chrono::seconds(2);

class XSelectionOwner::Thread final : public XWorker {
 public:
  Thread(std::optional<std::string> display_name, std::chrono::milliseconds stalled_after)
      : XWorker(std::move(display_name), "selection"), stalled_after_(stalled_after) {}

  // On the thread only.
  Result<SelectionClaim> own(Selection selection, SelectionContent content, std::optional<unsigned long> from) {
    Display* d = display();
    Held& held = held_[index(selection)];
    const Time since = from ? static_cast<Time>(*from) : server_time();
    if (since == CurrentTime) return Error("the X server did not answer");
    const Atom atom = atoms_.selections[index(selection)];
    XSetSelectionOwner(d, atom, window_, since);
    if (XGetSelectionOwner(d, atom) != window_) {
      release(held);
      note_holding();
      return Error("the X server did not hand over the selection");
    }
    held.claim = ++last_claim_;
    held.since = since;
    held.targets = served(std::move(content));
    held.holds_put_back = false;
    note_holding();
    return held.claim;
  }

  // On the thread only.
  std::vector<KeptSelection> hand_over(std::chrono::milliseconds time_limit) {
    Display* d = display();
    auto users_held = [&](std::size_t i) {
      return held_[i].claim != 0 && held_[i].holds_put_back && XGetSelectionOwner(d, atoms_.selections[i]) == window_;
    };
    const bool clipboard_saved = users_held(0) && save_with_manager(time_limit);
    std::vector<KeptSelection> left;
    for (std::size_t i = clipboard_saved ? 1 : 0; i < 2; ++i)
      if (users_held(i))
        left.push_back({i == 0 ? Selection::Clipboard : Selection::Primary, held_[i].since, content_of(held_[i])});
    return left;
  }

  // On the thread only.
  std::optional<unsigned long> claimed_at(Selection selection, SelectionClaim claim) const {
    const Held& held = held_[index(selection)];
    if (held.claim == 0 || held.claim != claim) return std::nullopt;
    return static_cast<unsigned long>(held.since);
  }

  // Any thread.
  void wait_until_released() {
    std::unique_lock lock(holding_mutex_);
    holding_changed_.wait(lock, [&] { return !holding_; });
  }

  // On the thread only.
  bool put_back(Selection selection, SelectionClaim claim, SelectionContent content) {
    Display* d = display();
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
      held.holds_put_back = true;
      return true;
    }
    // Given up with the time it was taken at: a later claim by another client stands.
    XSetSelectionOwner(d, atom, None, held.since);
    XFlush(d);
    release(held);
    note_holding();
    return true;
  }

 private:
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
    bool holds_put_back = false;  // a content put back, not the dictated text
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
    held.holds_put_back = false;
  }

  std::string atom_name(Atom atom) const { return linux_detail::atom_name(display(), atom); }

  // Tells wait_until_released whether a selection is still held.
  void note_holding(bool ending = false) {
    std::lock_guard lock(holding_mutex_);
    holding_ = !ending && (held_[0].claim != 0 || held_[1].claim != 0);
    holding_changed_.notify_all();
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
    Display* d = display();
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
    XEvent answer;
    const bool answered = wait_for_event(
        d, Clock::now() + time_limit,
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == window_ && e.xselection.selection == manager;
        },
        answer, [this](XEvent& other) { handle(other); });
    return answered && answer.xselection.property != None;
  }

  // A time stamp from the server: the time of a property change on our window.
  // CurrentTime when the server does not answer in time (or the connection is
  // gone); every event read meanwhile is handled as the thread would.
  Time server_time() {
    Display* d = display();
    XChangeProperty(d, window_, atoms_.stamp, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
    XFlush(d);
    XEvent event;
    const bool stamped = wait_for_event(
        d, Clock::now() + kStampLimit,
        [this](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == atoms_.stamp;
        },
        event, [this](XEvent& other) { handle(other); });
    return stamped ? event.xproperty.time : CurrentTime;
  }

  std::vector<Served> served(SelectionContent content) {
    Display* d = display();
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
    Display* d = display();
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
    Display* d = display();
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
    Display* d = display();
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
    Display* d = display();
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
    if (!more) XSelectInput(display(), requestor, NoEventMask);
  }

  // An asker that stopped taking its pieces (or went away) is given up on.
  void drop_stalled_transfers() {
    const auto now = Clock::now();
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      if (now - it->last_step >= stalled_after_) {
        end_transfer(it);
        it = transfers_.begin();
      } else {
        ++it;
      }
    }
  }

  void handle(XEvent& event) override {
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
        note_holding();
        break;
      case PropertyNotify:
        if (event.xproperty.state == PropertyDelete && event.xproperty.window != window_) step_transfer(event.xproperty);
        break;
      default:
        break;
    }
  }

  void after_round() override { drop_stalled_transfers(); }

  // The connection closes after this, and every selection goes with it.
  void tear_down() override { note_holding(true); }

  // Awake when the oldest transfer would stall; nothing else needs waking.
  std::optional<std::chrono::milliseconds> idle_limit() const override {
    if (transfers_.empty()) return std::nullopt;
    auto oldest = transfers_.front().last_step;
    for (const auto& t : transfers_) oldest = std::min(oldest, t.last_step);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(oldest + stalled_after_ - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  }

  support::Status set_up() override {
    Display* d = display();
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
    return {};
  }

  // On the thread only, once started.
  Window window_ = None;
  struct {
    Atom targets, multiple, timestamp, incr, atom_pair, stamp;
    Atom selections[2];
  } atoms_{};
  std::size_t piece_ = 4096;
  Held held_[2];
  SelectionClaim last_claim_ = 0;
  std::vector<Transfer> transfers_;
  const std::chrono::milliseconds stalled_after_;

  std::mutex holding_mutex_;
  std::condition_variable holding_changed_;
  bool holding_ = false;
};

XSelectionOwner::XSelectionOwner(std::optional<std::string> display, std::chrono::milliseconds stalled_after)
    : thread_(std::make_shared<Thread>(std::move(display), stalled_after)) {}

XSelectionOwner::~XSelectionOwner() { thread_->stop(); }

Result<SelectionClaim> XSelectionOwner::own(Selection selection, SelectionContent content,
                                            std::optional<unsigned long> since) {
  if (auto started = thread_->start(); !started) return std::move(started).error();
  Result<SelectionClaim> result = Error("the selection thread has stopped");
  thread_->run([&] { result = thread_->own(selection, std::move(content), since); });
  return result;
}

std::optional<unsigned long> XSelectionOwner::claimed_at(Selection selection, SelectionClaim claim) {
  std::optional<unsigned long> since;
  if (claim != 0) thread_->run([&] { since = thread_->claimed_at(selection, claim); });
  return since;
}

void XSelectionOwner::wait_until_released() {
  if (thread_->started()) thread_->wait_until_released();
}

std::vector<KeptSelection> XSelectionOwner::hand_over(std::chrono::milliseconds time_limit) {
  std::vector<KeptSelection> left;
  // A thread never started holds nothing; one that has ended gave everything up.
  if (!thread_->started()) return left;
  thread_->run([&] { left = thread_->hand_over(time_limit); });
  return left;
}

bool XSelectionOwner::put_back(Selection selection, SelectionClaim claim, SelectionContent content) {
  if (claim == 0) return false;
  bool put = false;
  thread_->run([&] { put = thread_->put_back(selection, claim, std::move(content)); });
  return put;
}

}  // namespace tessaroune::platform::linux_detail
