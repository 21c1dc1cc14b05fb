#include "services/transcription.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "platform/program_places.h"
#include "platform/system_info.h"
#include "services/audio_conversion.h"
#include "services/debug_log.h"
#include "services/run_folders.h"
#include "services/speech_program.h"
#include "support/files.h"
#include "support/outside_text.h"
#include "support/utf8.h"

namespace fs = std::filesystem;

namespace tessaroune::services {
namespace {

using support::Error;
using support::Result;
using transcription::path_exists;

std::string display(const fs::path& path) { return transcription::display_path(path); }

std::string trimmed_lossy(std::string_view bytes) {
  return std::string(support::trim_white_space(support::utf8_lossy(bytes)));
}

std::optional<fs::path> real_current_dir() {
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (ec || dir.empty()) return std::nullopt;
  return dir;
}

fs::path real_temp_dir() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : dir;
}

}  // namespace

TranscriptionPlatform TranscriptionPlatform::system() {
  TranscriptionPlatform p;
  p.get_env = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  p.environment = [] { return platform::current_environment(); };
  p.executable_path = [] { return platform::executable_path(); };
  p.current_dir = [] { return real_current_dir(); };
  p.temp_dir = [] { return real_temp_dir(); };
  p.available_processors = [] { return platform::available_processor_count(); };
  p.run_process = [](const platform::ProcessSpec& spec) { return platform::run_process(spec); };
  p.run_time_limit = [](std::chrono::milliseconds audio) { return transcription::whisper_time_limit(audio); };
  // Installed by hand or by a package: the local prefix first, as PATH has it.
  p.fixed_paths = {"/usr/local/bin/whisper-cli", "/usr/bin/whisper-cli", "/usr/local/bin/main", "/usr/bin/main"};
  return p;
}

TranscriptionService::TranscriptionService() : TranscriptionService(TranscriptionPlatform::system()) {}

TranscriptionService::TranscriptionService(TranscriptionPlatform platform, std::shared_ptr<support::EventSink> events)
    : cached_(std::make_shared<Cell>()),
      preference_(std::make_shared<PreferenceCell>()),
      platform_(std::make_shared<const TranscriptionPlatform>(std::move(platform))),
      events_(events ? std::move(events) : std::make_shared<support::NullEventSink>()) {}

BackendPreference TranscriptionService::backend_preference() const {
  std::lock_guard lock(preference_->mutex);
  return preference_->value;
}

std::vector<BackendCandidate> TranscriptionService::resolve_backend_candidates(const fs::path& runtime_dir) const {
  BackendPreference preference = backend_preference();
  if (preference.known) {
    if (!preference.backend) return {std::nullopt};
    if (path_exists(*preference.backend)) return {preference.backend};
    std::lock_guard lock(preference_->mutex);
    preference_->value = BackendPreference{};
  }
  std::vector<BackendCandidate> candidates;
  // A library the program loads is as trusted as the program: it must be
  // this user's or root's, in a folder only its owner may change.
  const bool folder_trusted = !platform::untrusted_place(runtime_dir, {});
  for (const char* name : kBackendLibraryNames) {
    fs::path library = runtime_dir / name;
    if (folder_trusted && path_exists(library) && !platform::untrusted_place(runtime_dir, name))
      candidates.emplace_back(std::move(library));
  }
  candidates.emplace_back(std::nullopt);
  return candidates;
}

std::size_t TranscriptionService::remove_stale_run_folders() const {
  return platform_->temp_dir ? transcription::remove_stale_run_folders(platform_->temp_dir()) : 0;
}

void TranscriptionService::remember_backend(const BackendCandidate& candidate) const {
  std::lock_guard lock(preference_->mutex);
  preference_->value = BackendPreference{candidate, true};
}

Result<std::string> TranscriptionService::transcribe(const std::shared_ptr<support::Runtime>& runtime,
                                                     std::vector<float> samples,
                                                     const fs::path& model_path) const {
  Result<transcription::OpenProgram> program = open_runtime();
  if (!program.ok()) return std::move(program).error();
  if (!runtime) return Error("no task runtime").context("transcription task join failed");
  try {
    // A pool that cannot start a thread for it fails this transcription only.
    auto job = runtime->spawn_blocking(
        [program = std::move(program).value(), samples = std::move(samples), model_path, service = *this]() mutable {
          return transcription::whisper_run_task(std::move(program), std::move(samples), std::move(model_path),
                                                 std::move(service));
        });
    return job.get();
  } catch (const std::exception& e) {
    return Error(e.what()).context("transcription task join failed");
  } catch (...) {
    return Error("the task failed").context("transcription task join failed");
  }
}

namespace transcription {

std::vector<std::string> whisper_cli_args(const fs::path& model_path, const fs::path& wav_path,
                                          const fs::path& output_base, std::optional<unsigned> available_processors) {
  std::vector<std::string> args = {"-m", display(model_path), "-f", display(wav_path), "-l", "en", "-otxt",
                                   "-of", display(output_base), "-nt", "-np", "-nf"};
  if (available_processors) {
    args.emplace_back("-t");
    args.push_back(std::to_string(std::clamp(*available_processors, 2u, 8u)));
  }
  return args;
}

std::chrono::milliseconds whisper_time_limit(std::chrono::milliseconds audio) {
  if (audio.count() < 0) audio = std::chrono::milliseconds(0);
  constexpr auto kModelLoad = std::chrono::minutes(2);
  constexpr std::int64_t kTimesAudio = 10;
  // Hours of audio stay far below the clock's range; the cap only guards the multiplication.
  constexpr auto kLongest = std::chrono::hours(24 * 365);
  if (audio > kLongest / kTimesAudio) return kLongest;
  return kModelLoad + audio * kTimesAudio;
}

std::string post_process_transcript(std::string_view text) {
  return std::string(support::trim_white_space(support::normalise_line_ends(text)));
}

std::string library_search_path_value(const fs::path& runtime_dir, const std::optional<std::string>& current_value) {
  std::string dir = display(runtime_dir);
  if (!current_value || !support::is_valid_utf8(*current_value) ||
      support::trim_white_space(*current_value).empty())
    return dir;
  return dir + ":" + *current_value;
}

namespace {

constexpr char kTranscribeFailed[] = "failed to transcribe audio: ";
constexpr char kNoTranscript[] = "no transcript detected";

// What every attempt of one transcription runs, whichever backend it tries.
struct WhisperRun {
  fs::path program;
  int program_fd = -1;   // the file that starts
  fs::path runtime_dir;  // the program's folder, also its working folder
  std::vector<std::string> args;
  std::vector<std::string> environment;
  std::chrono::milliseconds time_limit{};
  fs::path transcript_path;

  platform::ProcessSpec spec_for(const BackendCandidate& candidate) const {
    platform::ProcessSpec spec;
    spec.program = program;
    spec.program_fd = program_fd;
    // A background process it leaves would outlive the run, with the user's speech at hand.
    spec.end_group = true;
    spec.args = args;
    spec.environment = environment;
    if (candidate) {
      platform::environment_set(*spec.environment, kBackendPathVariable, candidate->native());
    } else {
      platform::environment_remove(*spec.environment, kBackendPathVariable);
    }
    spec.working_dir = runtime_dir;
    spec.capture_output = true;
    spec.output_limit = kWhisperOutputLimit;
    spec.time_limit = time_limit;
    return spec;
  }
};

// The transcript file, read only when it is a plain file of at most
// kTranscriptLimit bytes: a program that leaves a huge (or sparse) file costs
// this process nothing, and one that leaves a pipe cannot hold it up.
Result<std::string> read_transcript(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return support::os_error(errno);
  if (!S_ISREG(st.st_mode)) return Error("the transcript is not a regular file");
  Result<support::LimitedRead> read = support::read_file_limited(path, kTranscriptLimit);
  if (!read) return std::move(read).error();
  if (read->too_large) return Error(fmt::format("the transcript is larger than {} MiB", kTranscriptLimit >> 20));
  return std::move(read->bytes);
}

// "whisper-cli was ended by signal 11 (SIGSEGV)"; a number without a name
// when the system has none for it.
std::string whisper_signal_text(int signal) {
  const char* name = ::sigabbrev_np(signal);
  if (name == nullptr) return fmt::format("whisper-cli was ended by signal {}", signal);
  return fmt::format("whisper-cli was ended by signal {} (SIG{})", signal, name);
}

// One attempt's outcome: the transcript, or why the next backend is tried.
struct Attempt {
  std::optional<std::string> text;
  std::string retry_reason;
};

// Runs whisper-cli with one backend. An error ends the whole transcription
// (the program cannot start, hangs, or writes a transcript that cannot be read).
Result<Attempt> attempt_with_backend(const TranscriptionPlatform& p, const WhisperRun& whisper,
                                     const BackendCandidate& candidate) {
  // A transcript left by an attempt that failed must not pass for the output of this one.
  {
    std::error_code ec;
    fs::remove(whisper.transcript_path, ec);
  }
  const platform::ProcessSpec spec = whisper.spec_for(candidate);
  Result<platform::ProcessResult> run = p.run_process ? p.run_process(spec) : platform::run_process(spec);
  if (!run.ok())
    return std::move(run).error().context(fmt::format("failed to start whisper-cli at {}", display(whisper.program)));

  // A run that hangs would hang on every candidate: the transcription ends here.
  if (run->timed_out)
    return Error(fmt::format("failed to transcribe audio: whisper-cli did not finish within {} s and was stopped",
                             std::chrono::ceil<std::chrono::seconds>(whisper.time_limit).count()));
  if (!run->success()) {
    std::string reason = trimmed_lossy(run->stderr_text);
    if (reason.empty()) reason = trimmed_lossy(run->stdout_text);
    // A crash or a kill leaves no words of the program's own, or only
    // progress lines: the signal is what says what happened.
    if (run->signal) {
      std::string ended = whisper_signal_text(*run->signal);
      reason = reason.empty() ? std::move(ended) : ended + ": " + reason;
    }
    if (reason.empty()) reason = "unknown whisper-cli error";
    // Megabytes of progress output would go whole into the error, its debug line and the status.
    return Attempt{std::nullopt, support::cut_outside_text(reason)};
  }
  if (!path_exists(whisper.transcript_path)) return Attempt{std::nullopt, "whisper-cli finished without transcript output"};

  Result<std::string> bytes = read_transcript(whisper.transcript_path);
  if (bytes.ok() && !support::is_valid_utf8(*bytes)) bytes = Error("stream did not contain valid UTF-8");
  if (!bytes.ok())
    return std::move(bytes).error().context(fmt::format("failed to read {}", display(whisper.transcript_path)));

  std::string text = post_process_transcript(support::trim_white_space(*bytes));
  std::error_code ec;
  fs::remove(whisper.transcript_path, ec);
  if (text.empty()) return Attempt{std::nullopt, kNoTranscript};
  return Attempt{std::move(text), {}};
}

}  // namespace

Result<std::string> whisper_run_task(OpenProgram program, std::vector<float> samples, fs::path model_path,
                                     TranscriptionService service) {
  if (!program.file || !program.path.has_relative_path() || !program.path.has_parent_path())
    return Error("invalid whisper-cli path");
  const TranscriptionPlatform& p = service.platform();
  Result<RunFolder> created = create_run_folder(p.temp_dir());
  if (!created.ok()) return std::move(created).error();
  // Removed with everything in it however the run ends.
  const RunFolder run_folder = std::move(created).value();
  const fs::path* folder = &run_folder.path;

  const fs::path wav_path = *folder / "input.wav";

  WhisperRun whisper;
  whisper.program = program.path;
  whisper.program_fd = program.file->get();
  whisper.runtime_dir = program.path.parent_path();
  whisper.transcript_path = *folder / "transcript.txt";
  whisper.environment = p.environment ? p.environment() : platform::current_environment();
  // The program's folder goes first in its library search only where nobody
  // but its owner (this user or root) can put a library there.
  if (std::optional<std::string> why = platform::untrusted_place(whisper.runtime_dir, {})) {
    emit_debug_log(service.events(), debug_lines::library_folder_left_out(display(whisper.runtime_dir), *why));
  } else {
    platform::environment_set(whisper.environment, platform::kLibrarySearchPathVariable,
                              library_search_path_value(whisper.runtime_dir,
                                                        platform::environment_get(
                                                            whisper.environment, platform::kLibrarySearchPathVariable)));
  }

  const std::vector<BackendCandidate> candidates = service.resolve_backend_candidates(whisper.runtime_dir);

  if (support::Status written = write_wav_16k_mono(wav_path, samples); !written.ok()) return written.error();

  const auto audio_length = std::chrono::milliseconds(samples.size() * 1000 / 16000);
  whisper.time_limit = p.run_time_limit ? p.run_time_limit(audio_length) : whisper_time_limit(audio_length);
  whisper.args = whisper_cli_args(model_path, wav_path, *folder / "transcript",
                                  p.available_processors ? p.available_processors() : std::nullopt);

  std::string last_error;
  for (const BackendCandidate& candidate : candidates) {
    Result<Attempt> attempt = attempt_with_backend(p, whisper, candidate);
    if (!attempt.ok()) return std::move(attempt).error();
    if (attempt->text) {
      service.remember_backend(candidate);
      return std::move(*attempt->text);
    }
    last_error = std::move(attempt->retry_reason);
  }
  if (last_error.empty()) return Error("failed to transcribe audio with bundled runtime");
  return Error(fmt::format("{}{}", kTranscribeFailed, last_error));
}

bool is_empty_transcript(const Error& error) {
  return error == Error(fmt::format("{}{}", kTranscribeFailed, kNoTranscript));
}

}  // namespace transcription
}  // namespace tessaroune::services
