#pragma once
// The X selections read whole, and owned by this process.
//
// Reading asks the owner for its list of targets (TARGETS), then for each target
// in turn, on a display connection of the call's own; large answers come in
// pieces (INCR). Owning runs on a display connection and thread of their own,
// which answer TARGETS, TIMESTAMP, MULTIPLE and every target held, hand large
// data out in pieces, and give up a selection when another client takes it
// (SelectionClear).

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clipboard.h"
#include "support/error.h"

namespace tessaroune::platform::linux_detail {

// Every target the selection's owner offers, with its data; a selection without
// an owner reads as content without one. Targets the owner refuses are left out,
// and so are those that only describe the selection (TARGETS, TIMESTAMP, ...) or
// act on it (DELETE, ...). Fails when the owner takes longer than `time_limit`
// in all, or offers more than `size_limit` bytes.
support::Result<SelectionContent> read_selection_content(const std::optional<std::string>& display,
                                                         Selection selection, std::size_t size_limit,
                                                         std::chrono::milliseconds time_limit);

// `text` (UTF-8) as the text targets: UTF8_STRING, TEXT, text/plain;charset=utf-8,
// text/plain, and STRING (Latin-1, «?» for what Latin-1 lacks).
SelectionContent text_content(std::string_view text);

// The one target an outside program serving a single target keeps of `content`:
// its UTF-8 text when it has text (`text` set), else its first non-empty target of
// 8-bit items (an image/png, say); nullopt when it has neither.
struct SingleTarget {
  bool text = false;
  std::string name;  // the target; for text, UTF8_STRING
  std::string data;  // for text, UTF-8
};
std::optional<SingleTarget> single_target(const SelectionContent& content);

class XSelectionOwner {
 public:
  explicit XSelectionOwner(std::optional<std::string> display);
  // Ends the thread; the selections still held are given up with the connection.
  ~XSelectionOwner();
  XSelectionOwner(const XSelectionOwner&) = delete;
  XSelectionOwner& operator=(const XSelectionOwner&) = delete;

  // Takes the selection and serves `content` until another client takes it.
  support::Result<SelectionClaim> own(Selection selection, SelectionContent content);
  // See Clipboard::put_back.
  bool replace(Selection selection, SelectionClaim claim, SelectionContent content);
  // Offers the CLIPBOARD content put back (replace) to the clipboard manager, when
  // one owns CLIPBOARD_MANAGER, serving its requests until it answers or
  // `time_limit` has passed. Returns the contents put back that this process still
  // serves and nobody took over: PRIMARY's, and CLIPBOARD's when there is no
  // manager or it did not save them.
  std::vector<std::pair<Selection, SelectionContent>> hand_over(std::chrono::milliseconds time_limit);

  class Thread;

 private:
  std::shared_ptr<Thread> thread_;
};

}  // namespace tessaroune::platform::linux_detail
