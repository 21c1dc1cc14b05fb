#pragma once
// Fakes for the global shortcut:
//   FakeGlobalShortcuts  a shortcut service that records registrations, can refuse
//                        them, and lets a test press and release a registered shortcut
//   GatedPermissions     microphone permission whose query can be held, so a start
//                        can be caught before it has begun listening
//   ShortcutAppRig       an AppState over the dictation flow's fakes, in a temporary
//                        folder, with the stand-in whisper-cli and this fake service
//                        (or a real one)

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_state/app_state.h"
#include "fakes/flow_fakes.h"
#include "fakes/temp_folder.h"
#include "platform/global_shortcuts.h"
#include "platform/permissions.h"
#include "support/events.h"

namespace tessaroune::fakes {

class FakeGlobalShortcuts final : public platform::GlobalShortcuts {
 public:
  support::Status register_shortcut(const std::string& shortcut, Handler handler) override;
  support::Status unregister_shortcut(const std::string& shortcut) override;

  // Registrations of these texts are refused with this message.
  void refuse(const std::string& shortcut, std::string message);
  void refuse(const std::string& shortcut, support::Error error);
  // Unregistering fails from now on (the registration stays).
  void fail_unregister();

  // "register super+KeyL", "unregister super+KeyL", in order (refused ones too).
  std::vector<std::string> calls();
  // The texts registered now.
  std::vector<std::string> registered();
  // Calls the handler of `shortcut` on this thread; false when it is not registered.
  bool press(const std::string& shortcut);
  bool release(const std::string& shortcut);
  // Forgets every handler (they hold the application state, which holds this service).
  void clear();
  // Called with the text at the start of each registration, outside the fake's lock.
  void on_register(std::function<void(const std::string&)> hook);

 private:
  bool fire(const std::string& shortcut, platform::ShortcutState state);
  std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, support::Error> refusals_;
  std::vector<std::string> calls_;
  bool fail_unregister_ = false;
  std::function<void(const std::string&)> on_register_;
};

class GatedPermissions final : public platform::Permissions {
 public:
  bool accessibility_trusted() override { return true; }
  void prompt_accessibility() override {}
  bool microphone_granted() override;
  void request_microphone() override {}

  // The next queries wait until open_gate(); waiting() tells whether one waits now.
  void close_gate();
  void open_gate();
  bool waiting();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  int waiting_ = 0;
};

class ShortcutAppRig {
 public:
  // `service`: the shortcut service the state uses; null for `shortcuts`.
  explicit ShortcutAppRig(std::shared_ptr<platform::GlobalShortcuts> service = nullptr);
  ~ShortcutAppRig();

  testing::TempFolder dir;
  std::filesystem::path whisper_dir;
  std::shared_ptr<FakeGlobalShortcuts> shortcuts = std::make_shared<FakeGlobalShortcuts>();
  std::shared_ptr<FakeAudioHost> host =
      FakeAudioHost::with_microphone("FlowMic", {1, 16000, platform::SampleFormat::F32});
  std::shared_ptr<GatedPermissions> permissions = std::make_shared<GatedPermissions>();
  std::shared_ptr<FlowTarget> target = std::make_shared<FlowTarget>();
  std::shared_ptr<support::RecordingEventSink> events = std::make_shared<support::RecordingEventSink>();
  std::shared_ptr<support::Runtime> runtime = std::make_shared<support::Runtime>();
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
