// Windows that have read their keys: every toolkit's window answers when asked.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "insertion_x11_rig.h"

#include "platform/linux/x11/display.h"  // Xlib, with its Status macro undone
#include "platform/linux/x11/window_ping.h"

using namespace tessaroune;
using namespace tessaroune::insertion_x11;

// Every toolkit's window says it has read its keys when asked, so that typing
// never waits out the time limit: GTK sends its answer for the root window's
// substructure, Qt 5 and Qt 6 for the root window's own structure.
TEST(WindowPing, EveryToolkitsWindowAnswers) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-services";
  for (const TargetKind kind : {TargetKind::TextView, TargetKind::Qt5, TargetKind::Qt6}) {
    SCOPED_TRACE(target_name(::testing::TestParamInfo<TargetKind>(kind, 0)));
    const fs::path dir = fresh_target_dir("ping", kind);
    ChildProcess window;
    ASSERT_TRUE(fakes::start_target(kind, window, dir / "received", dir / "ready")) << "the target did not take the focus";
    Display* d = XOpenDisplay(nullptr);
    const auto [client, pings] = platform::linux_detail::focused_client(d);
    XCloseDisplay(d);
    ASSERT_NE(client, None);
    EXPECT_TRUE(pings);
    EXPECT_TRUE(platform::linux_detail::window_has_read(std::getenv("DISPLAY"), client, std::chrono::seconds(3)));
  }
}
