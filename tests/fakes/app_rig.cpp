#include "fakes/app_rig.h"

#include <chrono>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "fakes/whisper_stand_in.h"
#include "support/time.h"

namespace fs = std::filesystem;

namespace tessaroune::fakes {

AppRig::AppRig() : data(folder / "data") {
  audio->set_devices({FakeAudioHost::Device::named("TestMic")});
  audio->set_default_input(FakeAudioHost::Device::named("TestMic"));
  permissions->microphone = true;
  permissions->trusted = true;
  insertion.set_trusted(true);
}

AppRig::~AppRig() {
  runtime->wait_idle();
  // Responses may hold managers that hold this client, and handlers the state
  // that holds the shortcut service.
  https->clear();
  shortcuts->clear();
}

app_state::AppStateOptions AppRig::options() {
  app_state::AppStateOptions o;
  o.data_dir = data;
  o.audio_host = audio;
  o.insertion = insertion.platform();
  o.permissions = permissions;
  o.settings_opener = opener;
  o.https = https;
  o.shortcuts = shortcuts;
  o.events = events;
  o.runtime = runtime;
  o.model_host_base_url = "https://models.test";
  o.model_publisher = "publisher";

  // The speech-to-text program is the stand-in of the tests, found through
  // the variable only; nothing of this system is searched.
  services::TranscriptionPlatform tp =
      stand_in_transcription_platform(flow_whisper_cli(), folder.path());
  o.transcription_platform = std::move(tp);
  return o;
}

app_state::AppState AppRig::create() { return create_app_state(options()); }

app_state::AppState create_app_state(app_state::AppStateOptions options) {
  auto state = app_state::AppState::create(std::move(options));
  if (!state) {
    ADD_FAILURE() << "AppState::create: " << support::format_error_chain(state.error());
    throw std::runtime_error("AppState::create failed");
  }
  return std::move(state).value();
}

void AppRig::write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  testing::write_bytes(path, bytes);
}

void AppRig::install_model(const std::string& id) { write(model_file(id), "model " + id); }

std::string AppRig::read(const fs::path& path) const { return testing::read_bytes(path); }

support::Json AppRig::read_json(const fs::path& path) const {
  auto parsed = support::parse_json_strict(read(path));
  if (!parsed) throw std::runtime_error("not JSON: " + path.string());
  return *parsed;
}

support::Json AppRig::entry(const std::string& id, const std::string& text, int days_ago) {
  auto when = std::chrono::system_clock::now() - std::chrono::hours(24) * days_ago;
  return support::Json{{"id", id},
                       {"text", text},
                       {"createdAt", support::format_rfc3339_utc(when)},
                       {"modelId", "base.en"},
                       {"durationMs", 1000}};
}

void AppRig::write_history(const std::vector<support::Json>& entries) {
  write(history_path(), support::to_pretty_json(support::Json(entries)));
}

}  // namespace tessaroune::fakes
