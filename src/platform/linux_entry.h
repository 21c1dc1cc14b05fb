#pragma once
// What main() of the Linux build needs of the Linux platform beyond the
// factories of the interfaces: the other mode of the same executable.

#include <string_view>

namespace tessaroune::platform {

// The argument that starts the app's executable as the keeper of the user's
// selections at quit (platform/linux/x11/selection_keeper.h); main() then runs
// run_selection_keeper and nothing else.
inline constexpr std::string_view kSelectionKeeperArgument = "--keep-selections";
// The keeper itself. Its exit status: 0 once it has taken what it serves.
int run_selection_keeper();

}  // namespace tessaroune::platform
