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
#include "services/run_folders.h"
#include "services/speech_program.h"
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
  // `events` receives the service's debug lines (a program folder left out of
  // the library search); none drops them.
  explicit TranscriptionService(TranscriptionPlatform platform, std::shared_ptr<support::EventSink> events = nullptr);

  // The path of whisper-cli, made absolute, or an error: the cached place
  // while something is there, then TESSAROUNE_WHISPER_CLI, the locations beside
  // the executable (and the source tree of a build folder the executable runs
  // from), the fixed install places, then the folders of PATH that nobody but
  // their owner may change, searched here as execvp would (never a relative or
  // empty entry; platform/program_places.h). Nothing is looked for in the
  // working folder: whoever can write there could plant it. The first program
  // found is judged (transcription::open_program): but for the variable's, it
  // and every folder on the way to it, links included, must be this user's or
  // root's and changeable by nobody else; and it must be something the system
  // can start. Otherwise the error names it and says why (the search does not
  // go on to a program elsewhere). The cached place only saves the search: its
  // program is judged again at every call, as it is then.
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
  // then one run of whisper-cli per candidate on the runtime's blocking pool,
  // each of them a start of the very file the lookup judged.
  support::Result<std::string> transcribe(const std::shared_ptr<support::Runtime>& runtime,
                                          std::vector<float> samples,
                                          const std::filesystem::path& model_path) const;

  // For tests and diagnostics.
  BackendPreference backend_preference() const;
  const TranscriptionPlatform& platform() const { return *platform_; }
  // Where the service's debug lines go; a sink that drops them when none was given.
  support::EventSink& events() const { return *events_; }

 private:
  // The lookup, judged, with the program open.
  support::Result<transcription::OpenProgram> open_runtime() const;

  struct Cell {
    std::mutex mutex;
    std::optional<transcription::ProgramPlace> place;
  };
  struct PreferenceCell {
    std::mutex mutex;
    BackendPreference value;
  };
  std::shared_ptr<Cell> cached_;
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

// CR LF and lone CR become LF; white space is trimmed at both ends.
std::string post_process_transcript(std::string_view text);

// The error of a run whose last attempt heard nothing (an empty transcript):
// silence or noise, not a fault of the program.
bool is_empty_transcript(const support::Error& error);

// The child's library search value: runtime_dir, followed by ":" and this
// process's value when that is valid UTF-8 and not only white space.
std::string library_search_path_value(const std::filesystem::path& runtime_dir,
                                      const std::optional<std::string>& current_value);

// One transcription, synchronously (run on the blocking pool by transcribe):
// every attempt starts `program.file`, and whatever the program leaves running
// ends with it.
support::Result<std::string> whisper_run_task(OpenProgram program, std::vector<float> samples,
                                              std::filesystem::path model_path, TranscriptionService service);

}  // namespace transcription

}  // namespace tessaroune::services
