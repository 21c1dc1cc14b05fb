// A machine whose sound server cannot be reached has no microphones: an empty
// list, no default input, and a recording that fails with the usual text.
// (Its own program: SDL's audio is initialised once per process.)

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/audio_host.h"
#include "services/audio.h"

using namespace tessaroune;
using namespace tessaroune::services;
namespace fs = std::filesystem;

TEST(AudioWithoutServer, NoMicrophones) {
  if (fs::exists("/dev/snd")) GTEST_SKIP() << "this machine has sound cards of its own";
  const fs::path nowhere = fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") / "no-server";
  fs::create_directories(nowhere);
  // Before the first use of the audio host: no PulseAudio, no PipeWire.
  setenv("PULSE_SERVER", ("unix:" + (nowhere / "native").string()).c_str(), 1);
  setenv("XDG_RUNTIME_DIR", nowhere.c_str(), 1);

  AudioService audio(platform::system_audio_host());
  auto listed = audio.list_microphones();
  ASSERT_TRUE(listed.ok()) << support::format_error_chain(listed.error());
  EXPECT_TRUE(listed->empty());
  EXPECT_FALSE(audio.has_default_input());
  auto session = audio.start_recording({std::nullopt, 1200}, nullptr);
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(support::format_error_chain(session.error()), "no microphone found on this computer");
}
