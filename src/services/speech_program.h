#pragma once
// Finding whisper-cli, and judging a program found before each start: whether
// it may be trusted and can be started. The program is judged as an open file,
// and that file is what a run starts.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/unique_fd.h"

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

// Where a program was found, which says how it is judged each time it runs.
struct ProgramPlace {
  std::filesystem::path path;  // as found, absolute
  // The folder from which down the place is the application's: `path` is
  // base / relative. Empty for the program the user named in
  // TESSAROUNE_WHISPER_CLI, which is taken as it is (the user's own choice).
  std::filesystem::path base;
  std::filesystem::path relative;
  bool user_choice() const { return base.empty(); }
  bool operator==(const ProgramPlace&) const = default;
};

// A program judged and open. `file` is the very file that was judged (an
// O_PATH descriptor), and the one a run starts: someone who swaps what is at
// `path` afterwards changes nothing.
struct OpenProgram {
  std::filesystem::path path;
  std::shared_ptr<const support::UniqueFd> file;
};

// Opens the program at `place` and judges it, with what a start of it would
// run: the interpreter of a script, that interpreter's own interpreter and so
// on as deep as the kernel follows "#!" lines (four that are scripts
// themselves), and the program env would start, found on the PATH env would
// have (`environment` is what the program starts with, its PATH already made
// of trusted folders, as platform::with_judged_path gives every started
// program; a "#!" line's -i, -u, -S and NAME=value are taken into account).
// A place of the application (not the user's choice) must be trusted:
// platform::untrusted_place from its base, every
// link on the way judged as well; each interpreter from its own folder; the
// program env finds from its PATH folder, and every PATH folder env would
// look in before it must be one nobody else may put a program in. Whatever
// the place, each file must be something the system would start as written:
// a regular file this process may execute, ELF or a script whose first line
// has no carriage return, in no loop of interpreters. The error names the
// program and says why: «whisper-cli at /x/whisper-cli cannot be run: /x may
// be changed by others», «…: its interpreter /usr/bin/env cannot be run: it
// would look for python3 in /opt/shared/bin first, which may not be trusted:
// /opt/shared/bin may be changed by others».
support::Result<OpenProgram> open_program(const ProgramPlace& place, const std::vector<std::string>& environment);
// The same with this process's environment.
support::Result<OpenProgram> open_program(const ProgramPlace& place);

}  // namespace transcription
}  // namespace tessaroune::services
