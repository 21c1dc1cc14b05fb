#pragma once
// The X side of global shortcuts, for the service and its tests.

#include <optional>
#include <string_view>

namespace tessaroune::platform::linux_detail {

// The X keycode of the physical key a W3C code value names, on a server that
// numbers keys as the kernel does plus 8 (Xorg with evdev or libinput, Xwayland,
// Xvfb). Keys are grabbed by position, like the code values they come from: KeyQ
// is the key right of Tab whatever letter the layout puts there.
std::optional<unsigned> x11_keycode_for_code(std::string_view code);

}  // namespace tessaroune::platform::linux_detail
