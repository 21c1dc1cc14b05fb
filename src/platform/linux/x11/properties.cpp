#include "platform/linux/x11/properties.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tessaroune::platform::linux_detail {

Atom selection_atom(Display* d, Selection selection) {
  return selection == Selection::Primary ? XA_PRIMARY : XInternAtom(d, "CLIPBOARD", False);
}

std::size_t item_size(int format) { return format == 32 ? 4 : format == 16 ? 2 : 1; }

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

void change_property(Display* d, Window window, Atom property, Atom type, int format, const std::string& data,
                     std::size_t first, std::size_t count, int mode) {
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

std::size_t piece_size(Display* d) {
  constexpr std::size_t kPiece = 256 * 1024;
  long units = XExtendedMaxRequestSize(d);
  if (units == 0) units = XMaxRequestSize(d);
  const std::size_t request = static_cast<std::size_t>(units) * 4;
  return std::max<std::size_t>(4096, std::min(kPiece, request > 1024 ? request - 1024 : 4096));
}

}  // namespace tessaroune::platform::linux_detail
