#pragma once
// Text that another program printed (its standard error, say) goes into error
// messages, debug lines and status texts only cut to a size a person can read.

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaroune::support {

// How much of another program's output an error text keeps: its end, where
// the reason for a failure usually is.
inline constexpr std::size_t kOutsideTextLimit = 4096;

// The UTF-8 `text` unchanged when it holds at most `limit` bytes; otherwise its
// last `limit` bytes at most (starting on a character boundary), after a mark
// that says how much was left out: «[… 5000 bytes cut] tail».
std::string cut_outside_text(std::string_view text, std::size_t limit = kOutsideTextLimit);

}  // namespace tessaroune::support
