#pragma once
// Selection data as X properties: the items of a property as the bytes a
// selection content keeps, and back.
//
// A content keeps items of format 32 as 4 bytes each and items of format 16 as
// 2, whatever Xlib hands them as (longs and shorts).

#include <cstddef>
#include <string>

#include "platform/clipboard.h"
#include "platform/linux/x11/display.h"

namespace tessaroune::platform::linux_detail {

Atom selection_atom(Display* display, Selection selection);

// Bytes per item of a property of `format` (8, 16 or 32).
std::size_t item_size(int format);

// `count` items of `format` as Xlib hands them, as bytes.
std::string items_from_xlib(const unsigned char* data, unsigned long count, int format);

// Replaces (or appends to) `property` on `window` with `count` items of `data` from `first`.
void change_property(Display* display, Window window, Atom property, Atom type, int format, const std::string& data,
                     std::size_t first, std::size_t count, int mode = PropModeReplace);

// The largest piece of data one request may carry on `display`, in bytes.
std::size_t piece_size(Display* display);

}  // namespace tessaroune::platform::linux_detail
