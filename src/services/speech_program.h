#pragma once
// Finding whisper-cli, and telling whether a program found may be trusted and
// can be started.

#include <filesystem>
#include <optional>
#include <string>

#include "support/error.h"

namespace tessaroune::services {

// The command line a user types to build and install the program.
inline constexpr const char* kFetchSpeechRuntimeCommand = "scripts/fetch-speech-runtime";
inline constexpr const char* kWhisperCliVariable = "TESSAROUNE_WHISPER_CLI";

namespace transcription {

// Exists as the file system reports metadata, following symbolic links; a
// folder counts too (starting it is what fails then).
bool path_exists(const std::filesystem::path& path);

// A path as the user reads it in a message (bytes that are no UTF-8 replaced).
std::string display_path(const std::filesystem::path& path);

// A relative path is taken relative to the working folder of this process, so
// that it still names the same file once the child runs in another folder.
std::filesystem::path absolute_from(const std::optional<std::filesystem::path>& current_dir,
                                    const std::filesystem::path& path);

// The error of a lookup that found no program anywhere.
support::Error not_found_error();

// Whether a lookup error is the not-found error (and not a program that was
// found but cannot be run).
bool is_runtime_not_found(const support::Error& lookup_error);

// Why `base` / `relative` may not be trusted as a place of a program: nullopt
// when `base`, each folder below it on the way and the last entry itself
// belong to this user or to root and only their owner may write them. (The
// last entry may be a file of any kind; the folders must be folders.) With an
// empty `relative` only `base` is looked at.
std::optional<std::string> untrusted_place(const std::filesystem::path& base, const std::filesystem::path& relative);

// The source tree's resources/whisper/whisper-cli of an executable that runs
// from the tree's build folder (<tree>/build/src/tessaroune, as scripts/run
// starts it), when the tree is the user's own (untrusted_place from the tree).
// A build folder under a shared place (/tmp/build/src) finds nothing.
std::optional<std::filesystem::path> source_tree_program(const std::filesystem::path& executable_dir);

// nullopt when `program` is a regular file this process may execute that the
// system can start (an ELF file, or a script whose interpreter can be
// executed); otherwise why not, in the words the system would use
// («it is a folder», «its interpreter /x cannot be run: No such file or
// directory (os error 2)»).
std::optional<support::Error> program_unusable(const std::filesystem::path& program);

}  // namespace transcription
}  // namespace tessaroune::services
