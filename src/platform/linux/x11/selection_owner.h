#pragma once
// The X selections owned by this process.
//
// Owning runs on an X worker of its own (x11/worker.h), which answers TARGETS,
// TIMESTAMP, MULTIPLE and every target held, hands large data out in pieces
// (INCR), and gives up a selection when another client takes it (SelectionClear).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/clipboard.h"
#include "support/error.h"

namespace tessaroune::platform::linux_detail {

// A selection this process serves with the user's content, and the server time
// of its claim.
struct KeptSelection {
  Selection selection = Selection::Clipboard;
  unsigned long since = 0;
  SelectionContent content;
  bool operator==(const KeptSelection&) const = default;
};

class XSelectionOwner {
 public:
  // A transfer in pieces whose asker has taken no piece for `stalled_after` is given up.
  explicit XSelectionOwner(std::optional<std::string> display,
                           std::chrono::milliseconds stalled_after = std::chrono::seconds(10));
  // Ends the thread; the selections still held are given up with the connection.
  ~XSelectionOwner();
  XSelectionOwner(const XSelectionOwner&) = delete;
  XSelectionOwner& operator=(const XSelectionOwner&) = delete;

  // Takes the selection and serves `content` until another client takes it. With
  // `since`, takes it with that server time, which the server refuses when any
  // client has claimed the selection later: it takes over only from that claim.
  support::Result<SelectionClaim> own(Selection selection, SelectionContent content,
                                      std::optional<unsigned long> since = std::nullopt);
  // The server time of `claim` while it holds `selection`; nullopt once it does not.
  std::optional<unsigned long> claimed_at(Selection selection, SelectionClaim claim);
  // See Clipboard::put_back.
  bool put_back(Selection selection, SelectionClaim claim, SelectionContent content);
  // Offers the CLIPBOARD content put back (put_back) to the clipboard manager, when
  // one owns CLIPBOARD_MANAGER, serving its requests until it answers or
  // `time_limit` has passed. Returns the contents put back that this process still
  // serves and nobody took over: PRIMARY's, and CLIPBOARD's when there is no
  // manager or it did not save them.
  std::vector<KeptSelection> hand_over(std::chrono::milliseconds time_limit);
  // Waits until this process holds no selection any more.
  void wait_until_released();

  class Thread;

 private:
  std::shared_ptr<Thread> thread_;
};

}  // namespace tessaroune::platform::linux_detail
