#pragma once
// The transcription platform of rigs that run the test stand-in of
// whisper-cli: the program is found through the variable only, and no place of
// this system (its own folder, the working folder, PATH, the source tree or
// the fixed install places) is searched.

#include <filesystem>

#include "services/transcription.h"

namespace tessaroune::fakes {

// `program` is what the variable names; `folder` holds the made-up
// executable place ("no-app/tessaroune") and the temporary folder ("tmp",
// created here).
services::TranscriptionPlatform stand_in_transcription_platform(const std::filesystem::path& program,
                                                                const std::filesystem::path& folder);

}  // namespace tessaroune::fakes
