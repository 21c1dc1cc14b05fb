// The main page started while the sound server is stopped comes back by
// itself: under Xvfb, with a PulseAudio server of this test's own (this
// process talks to no other, so it is a file of its own).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

#include "fakes/pulse_server.h"
#include "integration/page_driver.h"
#include "platform/audio_host.h"

namespace tessaroune::shell {
namespace {

using namespace std::chrono_literals;
using pages::wait_until;

// The page starts while the sound server is stopped (SIGSTOP): its snapshot
// is refused for the microphones, and the page shows the error until the
// server answers again; then the main layout comes with the microphone listed.
class StoppedServerAtStartTest : public pages::MainPageTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    ASSERT_TRUE(fakes::load_speaker_and_microphone("spk", "late", "LateMic"));
    ASSERT_EQ(kill(server_.pid(), SIGSTOP), 0);
    pages::MainPageTest::SetUp();
  }
  void TearDown() override { kill(server_.pid(), SIGCONT); }
  std::shared_ptr<platform::AudioHost> audio_host() override { return platform::system_audio_host(); }
  std::string ready_selector() const override { return ".mac-loading-state--error"; }

  fakes::PulseServer server_{"stopped-at-start"};
};

TEST_F(StoppedServerAtStartTest, ThePageComesBackOnceTheServerAnswers) {
  EXPECT_EQ(script("document.querySelector('.mac-loading-state--error').textContent"),
            "Error: failed to list microphones");
  ASSERT_EQ(kill(server_.pid(), SIGCONT), 0);
  ASSERT_TRUE(wait_until([&] { return script("document.querySelector('.mac-sidebar') !== null") == "true"; }, 30s))
      << script("document.body.textContent").value_or("?");
  open_view("Input");
  const std::string options =
      "[...document.querySelectorAll('select[aria-label=\"Microphone\"] option')]"
      ".map((o) => o.textContent).join('|')";
  EXPECT_TRUE(wait_until([&] { return script(options).value_or("").find("LateMic (default)") != std::string::npos; }))
      << script(options).value_or("?");
}

}  // namespace
}  // namespace tessaroune::shell
