#include "fakes/whisper_stand_in.h"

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
  tp.run_which = [] {
    platform::ProcessResult r;
    r.exit_code = 1;
    return support::Result<platform::ProcessResult>(r);
  };
  tp.fixed_paths.clear();
  const fs::path tmp = folder / "tmp";
  fs::create_directories(tmp);
  tp.temp_dir = [tmp] { return tmp; };
  return tp;
}

}  // namespace tessaroune::fakes
