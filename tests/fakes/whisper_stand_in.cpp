#include "fakes/whisper_stand_in.h"

#include <fstream>
#include <optional>
#include <string>

#include "platform/process.h"

namespace tessaroune::fakes {

namespace fs = std::filesystem;

services::TranscriptionPlatform stand_in_transcription_platform(const fs::path& program, const fs::path& folder) {
  services::TranscriptionPlatform tp = services::TranscriptionPlatform::system();
  tp.get_env = [program](const std::string& name) -> std::optional<std::string> {
    if (name == services::kWhisperCliVariable) return program.string();
    return std::nullopt;
  };
  const fs::path nowhere = folder / "no-app" / "tessaroune";
  tp.executable_path = [nowhere] { return std::optional<fs::path>(nowhere); };
  tp.current_dir = [nowhere] { return std::optional<fs::path>(nowhere.parent_path()); };
  tp.fixed_paths.clear();
  const fs::path tmp = folder / "tmp";
  fs::create_directories(tmp);
  tp.temp_dir = [tmp] { return tmp; };
  return tp;
}

fs::path flow_whisper_cli() { return fs::path(TESSAROUNE_TEST_TOOLS_DIR) / "flow_whisper_cli"; }

fs::path install_flow_whisper_cli(const fs::path& folder, bool installed) {
  const fs::path whisper_dir = folder / "whisper";
  fs::create_directories(whisper_dir);
  if (installed) fs::copy_file(flow_whisper_cli(), whisper_dir / "whisper-cli");
  return whisper_dir;
}

void install_placeholder_model(const fs::path& models_dir, const std::string& id) {
  fs::create_directories(models_dir);
  std::ofstream(models_dir / ("ggml-" + id + ".bin")) << "not a real model";
}

}  // namespace tessaroune::fakes
