// Whether the app may insert on an X display, and the display connections it
// opens: a display without XTEST, helper programs missing, errors on its own
// connections, many callers at once.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "insertion_x11_rig.h"

#include "platform/linux/x11/display.h"  // Xlib, with its Status macro undone

using namespace tessaroune;
using namespace tessaroune::insertion_x11;

TEST(AccessibilityX11, DisplayWithoutXtestIsNotTrusted) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-services";
  EXPECT_TRUE(platform::make_linux_permissions({})->accessibility_trusted());

  // A second display of our own, without the XTEST extension.
  ChildProcess xvfb;
  const std::string display = start_xvfb(xvfb, {"-extension", "XTEST"});
  ASSERT_FALSE(display.empty()) << "the second Xvfb did not start";

  auto permissions = platform::make_linux_permissions({display, {}});
  EXPECT_FALSE(permissions->accessibility_trusted());

  services::InsertionPlatform p;
  p.clipboard = platform::make_x11_clipboard({"xclip", display});
  p.scripted_keys = platform::make_xdotool_scripted_keys({"xdotool", display});
  p.posted_keys = platform::make_xtest_posted_keys(display);
  p.permissions = permissions;
  auto result = services::InsertionService(p).insert_text("hello", InsertionMode::AutoPaste);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "Accessibility permission is required to insert text into other apps");
  // What is missing is named below it, and in the permissions status.
  EXPECT_EQ(result.error().chain().back(), "X display \"" + display + "\" has no XTEST extension");
  EXPECT_EQ(permissions->accessibility_missing(),
            std::vector<std::string>{"X display \"" + display + "\" has no XTEST extension"});

  auto posted = p.posted_keys->type_text("a");
  ASSERT_FALSE(posted.ok());
  EXPECT_EQ(posted.error().chain(), (std::vector<std::string>{"cannot post keys through XTest",
                                                              "X display \"" + display + "\" has no XTEST extension"}));
  auto unreachable = platform::make_xtest_posted_keys(":9999")->press(platform::kReturnKey);
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().display(), "cannot post keys through XTest");
  EXPECT_FALSE(platform::make_linux_permissions({":9999", {}})->accessibility_trusted());
}

// With xdotool and xclip not in PATH, the permissions say so, each by name; the
// display's XTEST still lets text be typed.
TEST(AccessibilityX11, MissingHelperProgramsAreNamed) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-services";
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const fs::path empty = work_dir() / "empty-path";
  fs::create_directories(empty);
  ::setenv("PATH", empty.c_str(), 1);
  auto permissions = platform::make_linux_permissions({});
  const bool trusted = permissions->accessibility_trusted();
  const auto missing = permissions->accessibility_missing();
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_TRUE(trusted);
  EXPECT_EQ(missing, (std::vector<std::string>{"xdotool is not installed", "xclip is not installed"}));
  EXPECT_EQ(platform::make_linux_permissions({})->accessibility_missing(), std::vector<std::string>{});
}

// Xlib's default error handler ends the process; a request refused on one of our
// connections must come back as that call's failure instead (once: the next
// sync judges only what follows), while errors on the process's other
// connections still reach the handler installed before ours.
TEST(XErrors, RefusedRequestOnOurConnectionIsReportedNotFatal) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-services";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static int foreign_errors = 0;
        // Stands for the toolkit's handler, installed before any insertion runs.
        XSetErrorHandler([](Display*, XErrorEvent*) {
          ++foreign_errors;
          return 0;
        });
        auto refuse = [](Display* d) {
          KeySym keysym = XK_a;
          XChangeKeyboardMapping(d, 0, 1, &keysym, 1);  // keycode 0 is below every display's range
        };
        int failures = 0;
        {
          platform::linux_detail::XDisplay ours(std::nullopt);
          if (ours.sync()) ++failures;  // nothing refused yet
          refuse(ours.get());
          auto error = ours.sync();
          if (!error || error->display().find("BadValue") == std::string::npos) ++failures;
          // Reported once: the requests after it are judged on their own.
          if (ours.sync()) ++failures;
        }
        Display* foreign = XOpenDisplay(nullptr);
        refuse(foreign);
        XSync(foreign, False);
        XCloseDisplay(foreign);
        if (foreign_errors != 1) ++failures;
        std::_Exit(failures == 0 ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

// Many callers at once (start-up snapshots) share the answer of one look at the
// display: a connection each would use up the X server's clients, and the callers
// that found the server full would be told accessibility is not granted.
TEST(AccessibilityX11, ConcurrentQueriesDoNotExhaustTheServer) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-services";
  auto permissions = platform::make_linux_permissions({});
  std::atomic<int> untrusted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 1000; ++i)
    threads.emplace_back([&] {
      if (!permissions->accessibility_trusted()) ++untrusted;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(untrusted, 0);
}
