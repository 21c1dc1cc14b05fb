#pragma once
// The transcription platform of rigs that run the test stand-in of
// whisper-cli: the program is found through the variable only, and no place of
// this system (its own folder, the working folder, PATH, the source tree or
// the fixed install places) is searched.

#include <filesystem>
#include <string>

#include "services/transcription.h"

namespace tessaroune::fakes {

// `program` is what the variable names; `folder` holds the made-up
// executable place ("no-app/tessaroune") and the temporary folder ("tmp",
// created here).
services::TranscriptionPlatform stand_in_transcription_platform(const std::filesystem::path& program,
                                                                const std::filesystem::path& folder);

// The stand-in whisper-cli of the tests (tests/tools/flow_whisper_cli), which
// answers by the plan file beside it.
std::filesystem::path flow_whisper_cli();
// Makes `folder`/whisper and, when `installed`, a private copy of the stand-in
// in it as "whisper-cli", so that its plan and call files are the rig's own.
// Gives the whisper folder.
std::filesystem::path install_flow_whisper_cli(const std::filesystem::path& folder, bool installed = true);
// A placeholder "ggml-<id>.bin" in `models_dir` (made here), enough for the
// model to count as installed.
void install_placeholder_model(const std::filesystem::path& models_dir, const std::string& id = "base.en");

}  // namespace tessaroune::fakes
