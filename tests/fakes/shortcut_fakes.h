#pragma once
// ShortcutAppRig: an AppState over the dictation flow's fakes, in a temporary
// folder, with the stand-in whisper-cli and the fake shortcut service (or a
// real one), on the system clock or on a manual one.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_state/app_state.h"
#include "fakes/fake_global_shortcuts.h"
#include "fakes/flow_fakes.h"
#include "fakes/manual_clock.h"
#include "fakes/recording_event_sink.h"
#include "fakes/temp_folder.h"
#include "platform/global_shortcuts.h"
#include "support/events.h"
#include "support/runtime.h"

namespace tessaroune::fakes {

class ShortcutAppRig {
 public:
  enum class Time { System, Manual };
  // `service`: the shortcut service the state uses; null for `shortcuts`.
  // With Time::Manual the runtime and the microphone run on `clock`, which
  // moves only inside drive().
  explicit ShortcutAppRig(std::shared_ptr<platform::GlobalShortcuts> service = nullptr, Time time = Time::System);
  ~ShortcutAppRig();

  // Runs `work` on a thread of its own until it returns. On a manual clock time
  // moves on meanwhile, 10 ms whenever a thread sleeps on it, so that the holds
  // and polls of a start or a stop pass at once; on the system clock it just runs.
  void drive(const std::function<void()>& work);

  testing::TempFolder dir;
  std::filesystem::path whisper_dir;
  std::shared_ptr<FakeGlobalShortcuts> shortcuts = std::make_shared<FakeGlobalShortcuts>();
  std::shared_ptr<FakeAudioHost> host =
      FakeAudioHost::with_microphone("FlowMic", {1, 16000, platform::SampleFormat::F32});
  std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
  std::shared_ptr<FlowTarget> target = std::make_shared<FlowTarget>();
  std::shared_ptr<support::RecordingEventSink> events = std::make_shared<support::RecordingEventSink>();
  std::shared_ptr<support::ManualClock> clock;  // null on the system clock
  std::shared_ptr<support::Runtime> runtime;
  std::optional<app_state::AppState> state;

  void set_mode(types::TriggerMode mode);
  types::DictationPhase phase();
  // The messages of the "debug://log" lines of scope "shortcut".
  std::vector<std::string> shortcut_lines();
  // Feeds `ms` of a loud tone to the microphone (once it is open), so that a stop
  // has speech to transcribe.
  void speak(std::uint64_t ms);
  // Transcriptions wait until release_transcriptions(); transcribing() tells whether one waits.
  void hold_transcriptions();
  void release_transcriptions();
  bool transcribing();
};

}  // namespace tessaroune::fakes
