// A page that loads after the dictation's state changed shows the state as it
// is, not its initial one: under Xvfb, the overlay's page loaded again while a
// dictation listens (as the overlay's page still loads in the background when
// a dictation is started right after launch) shows the wave, not "Ready".
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "integration/page_driver.h"

namespace tessaroune::shell {
namespace {

using namespace std::chrono_literals;
using pages::run_script;
using pages::wait_until;
using support::Json;

class LatePageTest : public pages::MainPageTest {};

TEST_F(LatePageTest, AnOverlayPageLoadedDuringADictationShowsItListening) {
  ShellWindow* overlay = app_->shell()->find_window("overlay");
  ASSERT_NE(overlay, nullptr);
  auto overlay_script = [&](const std::string& text) { return run_script(overlay->web_view(), text); };
  const std::string listening = "document.querySelector('.overlay-wave-wrap') !== null";
  ASSERT_TRUE(wait_until([&] { return overlay_script("document.querySelector('.overlay-card') !== null") == "true"; }));

  emit("dictation://state-changed", Json{{"phase", "listening"}, {"message", "Listening"}});
  ASSERT_TRUE(wait_until([&] { return overlay_script(listening) == "true"; })) << "the loaded page did not take the state";
  ASSERT_TRUE(wait_until([&] { return overlay->page_shown(); })) << "the overlay was not shown for the dictation";

  // The same page loaded again: no state change comes after it.
  ASSERT_EQ(overlay_script("window.loadedBefore = true; true"), "true");
  webkit_web_view_reload(overlay->web_view());
  ASSERT_TRUE(wait_until([&] {
    return overlay_script("window.loadedBefore !== true && document.querySelector('.overlay-card') !== null") == "true";
  })) << "the overlay's page did not load again";
  EXPECT_TRUE(wait_until([&] { return overlay_script(listening) == "true"; }, 10s))
      << "the page loaded during the dictation shows "
      << overlay_script("document.querySelector('.overlay-card').textContent").value_or("nothing");
}

}  // namespace
}  // namespace tessaroune::shell
