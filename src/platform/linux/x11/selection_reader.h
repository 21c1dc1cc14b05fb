#pragma once
// The X selections read whole, and contents made for serving.
//
// Reading asks the owner for its list of targets (TARGETS), then for each target
// in turn, on a display connection of the call's own; large answers come in
// pieces (INCR).

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace tessaroune::platform::linux_detail
