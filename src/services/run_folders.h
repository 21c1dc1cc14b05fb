#pragma once
// The private folder of one run of whisper-cli (the WAV file and the
// transcript), and the clean-up of the folders that killed runs left.

#include <cstddef>
#include <filesystem>

#include "support/error.h"
#include "support/unique_fd.h"

namespace tessaroune::services::transcription {

// The name of each run's folder in the temporary folder: this, then a UUID.
inline constexpr const char* kRunFolderPrefix = "tessaroune-";

// Removes the folders "tessaroune-<uuid>" in `temp_dir` that belong to this
// user and that no running transcription holds (its lock on the folder),
// with everything in them. Other names, and folders of other users, stay.
std::size_t remove_stale_run_folders(const std::filesystem::path& temp_dir);

// A run's folder, and the lock that tells a start-up clean-up that a running
// process still uses it: an open descriptor of the folder under flock, kept
// until the folder is gone (removed with everything in it then).
struct RunFolder {
  std::filesystem::path path;
  support::UniqueFd lock;
  RunFolder() = default;
  RunFolder(RunFolder&&) noexcept = default;
  RunFolder& operator=(RunFolder&&) = delete;
  ~RunFolder();
};

// A new folder for one run's files in `parent`. It holds the user's speech:
// only this user may enter it.
support::Result<RunFolder> create_run_folder(const std::filesystem::path& parent);

}  // namespace tessaroune::services::transcription
