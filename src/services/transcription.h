#pragma once
// The bridge to the outside speech-to-text program `whisper-cli` (whisper.cpp).
//
// TranscriptionService finds the program (and remembers where), chooses the
// GGML backend library the program is told to load (and remembers the one
// that worked), and turns 16 kHz mono samples into text by running the
// program once per backend candidate in a private temporary folder.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "support/error.h"
#include "support/events.h"
#include "support/runtime.h"

namespace tessaroune::services {

// A GGML backend library to name in GGML_BACKEND_PATH; nullopt names none.
using BackendCandidate = std::optional<std::filesystem::path>;

struct BackendPreference {
  BackendCandidate backend;  // the library of the last successful transcription
  bool known = false;        // false until a transcription has succeeded
  bool operator==(const BackendPreference&) const = default;
};

// The command line a user types to build and install the program.
inline constexpr const char* kFetchSpeechRuntimeCommand = "scripts/fetch-speech-runtime";
inline constexpr const char* kWhisperCliVariable = "TESSAROUNE_WHISPER_CLI";
inline constexpr const char* kBackendPathVariable = "GGML_BACKEND_PATH";

// Backend libraries looked for beside the program, in order of preference:
// the CPU variants of a whisper.cpp build for x86-64, the newest instruction
// sets first (one the processor lacks fails its attempt and the next is tried),
// then BLAS.
inline constexpr const char* kBackendLibraryNames[] = {
    "libggml-cpu-icelake.so", "libggml-cpu-skylakex.so", "libggml-cpu-haswell.so", "libggml-cpu-sandybridge.so",
    "libggml-cpu-x64.so",     "libggml-blas.so"};

// At most this much of whisper-cli's stdout and of its stderr is kept.
inline constexpr std::size_t kWhisperOutputLimit = 4 * 1024 * 1024;
// The name of each run's folder in the temporary folder: this, then a UUID.
inline constexpr const char* kRunFolderPrefix = "tessaroune-";
// The largest transcript file read: hours of speech are a few hundred KiB.
inline constexpr std::uint64_t kTranscriptLimit = 1024 * 1024;

// What the service asks of the operating system. system() is the real one;
// tests replace single members.
struct TranscriptionPlatform {
  // A variable of this process's environment, as raw bytes; nullopt when unset.
  std::function<std::optional<std::string>(const std::string& name)> get_env;
  // This process's whole environment ("NAME=value"), the base of the child's.
  std::function<std::vector<std::string>()> environment;
  std::function<std::optional<std::filesystem::path>()> executable_path;
  std::function<std::optional<std::filesystem::path>()> current_dir;
  // Runs `which whisper-cli` with this process's environment.
  std::function<support::Result<platform::ProcessResult>()> run_which;
  // The folder that receives the per-transcription folders.
  std::function<std::filesystem::path()> temp_dir;
  std::function<std::optional<unsigned>()> available_processors;
  std::function<support::Result<platform::ProcessResult>(const platform::ProcessSpec&)> run_process;
  // Install places tested after the locations beside the application.
  std::vector<std::filesystem::path> fixed_paths;
  // How long one run of whisper-cli may take for audio of this length; the
  // child is killed after that. transcription::whisper_time_limit by default.
  std::function<std::chrono::milliseconds(std::chrono::milliseconds audio)> run_time_limit;

  static TranscriptionPlatform system();
};

class TranscriptionService {
 public:
  // An empty cache and the preference {none, false}, on the real system.
  TranscriptionService();
  // `events` receives the debug lines of the lookup (places passed over); none
  // drops them.
  explicit TranscriptionService(TranscriptionPlatform platform, std::shared_ptr<support::EventSink> events = nullptr);

  // The path of whisper-cli, made absolute, or an error: the cached path while
  // it is still a program that can be started, then TESSAROUNE_WHISPER_CLI, the
  // locations beside the executable (and the source tree of a build folder the
  // executable runs from), the fixed install places, then `which`. Nothing is
  // looked for in the working folder: whoever can write there could plant it.
  // A location beside the executable counts only while it and its folders are
  // this user's or root's and nobody else may change them (others are passed
  // over with a debug line). The first program found must be a regular file
  // this process may execute, with an interpreter that exists where it is a
  // script; otherwise the error names it and says why (the search does not go
  // on to a program elsewhere).
  support::Result<std::filesystem::path> ensure_runtime_available() const;

  // The backend candidates to try for a program in runtime_dir, in order;
  // never empty, and nullopt (no library) comes last.
  std::vector<BackendCandidate> resolve_backend_candidates(const std::filesystem::path& runtime_dir) const;

  void remember_backend(const BackendCandidate& candidate) const;

  // Removes the run folders that processes of this user which have ended left
  // in the temporary folder (a kill during a transcription); for start-up.
  // Gives how many.
  std::size_t remove_stale_run_folders() const;

  // Transcribes 16 kHz mono samples with the model file: the lookup above,
  // then one run of whisper-cli per candidate on the runtime's blocking pool.
  support::Result<std::string> transcribe(const std::shared_ptr<support::Runtime>& runtime,
                                          std::vector<float> samples,
                                          const std::filesystem::path& model_path) const;

  // For tests and diagnostics.
  std::optional<std::filesystem::path> cached_program_path() const;
  BackendPreference backend_preference() const;
  const TranscriptionPlatform& platform() const { return *platform_; }
  // Where the service's debug lines go; a sink that drops them when none was given.
  support::EventSink& events() const { return *events_; }

 private:
  struct Cell {
    std::mutex mutex;
    std::optional<std::filesystem::path> path;
  };
  struct PreferenceCell {
    std::mutex mutex;
    BackendPreference value;
  };
  std::shared_ptr<Cell> cached_path_;
  std::shared_ptr<PreferenceCell> preference_;
  std::shared_ptr<const TranscriptionPlatform> platform_;
  std::shared_ptr<support::EventSink> events_;
};

namespace transcription {

// whisper-cli's arguments: -m MODEL -f WAV -l en -otxt -of BASE -nt -np -nf,
// then -t N (the processor count clamped to 2..8) when the count is known.
std::vector<std::string> whisper_cli_args(const std::filesystem::path& model_path,
                                          const std::filesystem::path& wav_path,
                                          const std::filesystem::path& output_base,
                                          std::optional<unsigned> available_processors);

// How long one run may take for audio of this length: two minutes to load a
// large model from a slow disk, and then ten times the audio's length, which
// the largest catalogue model on two old cores stays well within.
std::chrono::milliseconds whisper_time_limit(std::chrono::milliseconds audio);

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

// Removes the folders "tessaroune-<uuid>" in `temp_dir` that belong to this
// user and that no running transcription holds (its lock on the folder),
// with everything in them. Other names, and folders of other users, stay.
std::size_t remove_stale_run_folders(const std::filesystem::path& temp_dir);

// Whether a lookup error is the not-found error (and not a program that was
// found but cannot be run).
bool is_runtime_not_found(const support::Error& lookup_error);

// CR LF and lone CR become LF; white space is trimmed at both ends.
std::string post_process_transcript(std::string_view text);

// The child's library search value: runtime_dir, followed by ":" and this
// process's value when that is valid UTF-8 and not only white space.
std::string library_search_path_value(const std::filesystem::path& runtime_dir,
                                      const std::optional<std::string>& current_value);

// One transcription, synchronously (run on the blocking pool by transcribe).
support::Result<std::string> whisper_run_task(std::filesystem::path program_path, std::vector<float> samples,
                                              std::filesystem::path model_path, TranscriptionService service);

}  // namespace transcription

}  // namespace tessaroune::services
