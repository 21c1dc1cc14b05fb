#include "services/transcription.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "platform/system_info.h"
#include "services/audio_conversion.h"
#include "services/debug_log.h"
#include "support/files.h"
#include "support/outside_text.h"
#include "support/utf8.h"
#include "support/uuid.h"

namespace fs = std::filesystem;

namespace tessaroune::services {
namespace {

using support::Error;
using support::Result;

// Exists as the file system reports metadata, following symbolic links; a
// folder counts too (starting it is what fails then).
bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string display(const fs::path& path) { return support::utf8_lossy(path.native()); }

std::string trimmed_lossy(std::string_view bytes) {
  return std::string(support::trim_white_space(support::utf8_lossy(bytes)));
}

Error not_found_error() {
  return Error(fmt::format("whisper runtime not found. Run `{}` or set {}", kFetchSpeechRuntimeCommand,
                           kWhisperCliVariable));
}

// A relative path is taken relative to the working folder of this process, so
// that it still names the same file once the child runs in another folder.
fs::path absolute_from(const std::optional<fs::path>& current_dir, const fs::path& path) {
  if (path.is_absolute() || !current_dir) return path;
  return *current_dir / path;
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
  p.run_which = [] {
    platform::ProcessSpec spec;
    spec.program = "which";
    spec.args = {"whisper-cli"};
    return platform::run_process(spec);
  };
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
    : cached_path_(std::make_shared<Cell>()),
      preference_(std::make_shared<PreferenceCell>()),
      platform_(std::make_shared<const TranscriptionPlatform>(std::move(platform))),
      events_(events ? std::move(events) : std::make_shared<support::NullEventSink>()) {}

std::optional<fs::path> TranscriptionService::cached_program_path() const {
  std::lock_guard lock(cached_path_->mutex);
  return cached_path_->path;
}

BackendPreference TranscriptionService::backend_preference() const {
  std::lock_guard lock(preference_->mutex);
  return preference_->value;
}

Result<fs::path> TranscriptionService::ensure_runtime_available() const {
  {
    std::lock_guard lock(cached_path_->mutex);
    if (cached_path_->path && path_exists(*cached_path_->path) && !transcription::program_unusable(*cached_path_->path))
      return *cached_path_->path;
  }
  const TranscriptionPlatform& p = *platform_;
  const std::optional<fs::path> cwd = p.current_dir ? p.current_dir() : std::nullopt;

  // What the search ends with: a program, or the error of the first one found
  // that cannot be run.
  using Found = std::optional<Result<fs::path>>;
  auto usable = [](const fs::path& program, std::string context) -> Result<fs::path> {
    if (std::optional<Error> why = transcription::program_unusable(program)) return std::move(*why).context(std::move(context));
    return program;
  };
  auto search = [&]() -> Found {
    if (p.get_env) {
      std::optional<std::string> value = p.get_env(kWhisperCliVariable);
      if (value && !value->empty() && support::is_valid_utf8(*value)) {
        fs::path candidate = absolute_from(cwd, fs::path(*value));
        if (path_exists(candidate))
          return usable(candidate, fmt::format("{} names {}, which cannot be run", kWhisperCliVariable, display(candidate)));
      }
    }

    // A place beside the application: the program's path, and the folder from
    // which down everything must be trusted.
    struct Place {
      fs::path program;
      fs::path base;
      fs::path relative;
    };
    std::vector<Place> places;
    std::optional<fs::path> exe = p.executable_path ? p.executable_path() : std::nullopt;
    if (exe && exe->has_parent_path() && exe->has_relative_path()) {
      const fs::path dir = absolute_from(cwd, exe->parent_path());
      places.push_back({dir / "whisper" / "whisper-cli", dir, fs::path("whisper") / "whisper-cli"});
      // An installed layout: prefix/bin/tessaroune with its data in prefix/share/tessaroune.
      const fs::path share = fs::path("share") / "tessaroune" / "whisper" / "whisper-cli";
      places.push_back({dir / ".." / share, dir.parent_path(), share});
      // A folder of resources shipped beside the executable.
      const fs::path resources = fs::path("resources") / "whisper" / "whisper-cli";
      places.push_back({dir / resources, dir, resources});
      // The source tree of the build folder, where scripts/fetch-speech-runtime installs.
      const fs::path tree = dir.parent_path().parent_path();
      if (!tree.empty() && tree != dir.parent_path()) places.push_back({tree / resources, tree, resources});
    }
    for (const auto& place : places) {
      if (!path_exists(place.program)) continue;
      if (std::optional<std::string> why = transcription::untrusted_place(place.base, place.relative)) {
        emit_debug_log(*events_, debug_lines::whisper_place_skipped(display(place.program), *why));
        continue;
      }
      return usable(place.program, fmt::format("whisper-cli at {} cannot be run", display(place.program)));
    }

    for (const auto& fixed : p.fixed_paths)
      if (path_exists(fixed)) return usable(fixed, fmt::format("whisper-cli at {} cannot be run", display(fixed)));

    if (p.run_which) {
      Result<platform::ProcessResult> which = p.run_which();
      if (which.ok() && which->exit_code == 0) {
        std::string text = trimmed_lossy(which->stdout_text);
        // Debian's which prints a relative path for a relative PATH entry.
        if (!text.empty()) {
          fs::path program = absolute_from(cwd, fs::path(text));
          return usable(program, fmt::format("whisper-cli at {} cannot be run", display(program)));
        }
      }
    }
    return std::nullopt;
  };

  Found found = search();
  if (!found) return not_found_error();
  if (!found->ok()) return std::move(*found).error();
  std::lock_guard lock(cached_path_->mutex);
  cached_path_->path = found->value();
  return found->value();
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
  const bool folder_trusted = !transcription::untrusted_place(runtime_dir, {});
  for (const char* name : kBackendLibraryNames) {
    fs::path library = runtime_dir / name;
    if (folder_trusted && path_exists(library) && !transcription::untrusted_place(runtime_dir, name))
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
  Result<fs::path> program = ensure_runtime_available();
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

std::optional<std::string> untrusted_place(const fs::path& base, const fs::path& relative) {
  const uid_t me = ::geteuid();
  auto why_not = [me](const fs::path& path, bool folder) -> std::optional<std::string> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
      return fmt::format("{} cannot be looked at: {}", display(path), support::os_error_text(errno));
    if (folder && !S_ISDIR(st.st_mode)) return fmt::format("{} is not a folder", display(path));
    if (st.st_uid != me && st.st_uid != 0) return fmt::format("{} belongs to another user", display(path));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fmt::format("{} may be changed by others", display(path));
    return std::nullopt;
  };
  std::vector<fs::path> parts;
  for (const auto& part : relative) parts.push_back(part);
  if (auto why = why_not(base, true)) return why;
  fs::path at = base;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    at /= parts[i];
    if (auto why = why_not(at, i + 1 < parts.size())) return why;
  }
  return std::nullopt;
}

std::optional<fs::path> source_tree_program(const fs::path& executable_dir) {
  // <tree>/build/src: the tree is two folders up.
  const fs::path tree = executable_dir.parent_path().parent_path();
  if (tree.empty() || tree == executable_dir.parent_path()) return std::nullopt;
  const fs::path relative = fs::path("resources") / "whisper" / "whisper-cli";
  if (!path_exists(tree / relative) || untrusted_place(tree, relative)) return std::nullopt;
  return tree / relative;
}

namespace {

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

bool executable_by_me(const fs::path& path) { return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0; }

// The interpreter named on a script's first line ("#!/bin/sh -e" names /bin/sh).
std::string interpreter_of(std::string_view head) {
  head.remove_prefix(2);
  std::size_t line_end = head.find('\n');
  if (line_end != std::string_view::npos) head = head.substr(0, line_end);
  std::size_t start = head.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  head.remove_prefix(start);
  return std::string(head.substr(0, head.find_first_of(" \t\r")));
}

}  // namespace

std::optional<Error> program_unusable(const fs::path& program) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return support::os_error(errno).context("it cannot be found");
  if (S_ISDIR(st.st_mode)) return Error("it is a folder");
  if (!S_ISREG(st.st_mode)) return Error("it is not a regular file");
  if (!executable_by_me(program)) return support::os_error(errno).context("it may not be executed");

  // What starting it would say: the system runs ELF files and scripts whose interpreter it can execute.
  FdCloser file{::open(program.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) return std::nullopt;  // a program that may be run but not read: starting it will tell
  char buf[256];
  ssize_t got = ::read(file.fd, buf, sizeof buf);
  if (got < 0) return std::nullopt;
  const std::string_view head(buf, static_cast<std::size_t>(got));
  if (head.substr(0, 4) == "\x7f" "ELF") return std::nullopt;
  if (head.substr(0, 2) != "#!") return support::os_error(ENOEXEC).context("the system cannot start it");
  const std::string interpreter = interpreter_of(head);
  if (interpreter.empty()) return support::os_error(ENOEXEC).context("the system cannot start it");
  // A relative interpreter is looked for from the working folder, which is the program's own.
  fs::path interpreter_path(interpreter);
  if (interpreter_path.is_relative()) interpreter_path = program.parent_path() / interpreter_path;
  auto bad_interpreter = [&](int err) {
    return support::os_error(err).context(fmt::format("its interpreter {} cannot be run", interpreter));
  };
  struct stat ist {};
  if (::stat(interpreter_path.c_str(), &ist) != 0) return bad_interpreter(errno);
  if (!S_ISREG(ist.st_mode)) return bad_interpreter(EACCES);
  if (!executable_by_me(interpreter_path)) return bad_interpreter(errno);
  return std::nullopt;
}

bool is_runtime_not_found(const Error& lookup_error) { return lookup_error == not_found_error(); }

namespace {

// "tessaroune-" and a UUID in its lower-case text form: the name of a run folder, and nothing else.
bool is_run_folder_name(std::string_view name) {
  const std::string_view prefix = kRunFolderPrefix;
  if (name.size() != prefix.size() + 36 || name.substr(0, prefix.size()) != prefix) return false;
  name.remove_prefix(prefix.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::size_t remove_stale_run_folders(const fs::path& temp_dir) {
  std::error_code ec;
  fs::directory_iterator it(temp_dir, ec);
  if (ec) return 0;
  const uid_t me = ::geteuid();
  std::size_t removed = 0;
  for (const fs::directory_entry& entry : it) {
    const fs::path path = entry.path();
    if (!is_run_folder_name(path.filename().native())) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me) continue;
    FdCloser folder{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (folder.fd < 0) continue;
    // A run of a process still running holds its folder's lock.
    if (::flock(folder.fd, LOCK_EX | LOCK_NB) != 0) continue;
    struct stat held {};
    if (::fstat(folder.fd, &held) != 0 || held.st_dev != st.st_dev || held.st_ino != st.st_ino) continue;
    if (fs::remove_all(path, ec) != static_cast<std::uintmax_t>(-1) && !ec) ++removed;
  }
  return removed;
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

// A new folder for one run's files under the temporary folder. It holds the
// user's speech: only this user may enter it.
// A run's folder, and the lock that tells a start-up clean-up that a running
// process still uses it: an open descriptor of the folder under flock, kept
// until the folder is gone.
struct RunFolder {
  fs::path path;
  int lock_fd = -1;
  RunFolder() = default;
  RunFolder(RunFolder&& other) noexcept : path(std::move(other.path)), lock_fd(std::exchange(other.lock_fd, -1)) {}
  RunFolder& operator=(RunFolder&&) = delete;
  ~RunFolder() {
    if (lock_fd < 0) return;
    std::error_code ec;
    fs::remove_all(path, ec);
    ::close(lock_fd);
  }
};

// A new folder for one run's files under the temporary folder. It holds the
// user's speech: only this user may enter it.
Result<RunFolder> create_run_folder(const TranscriptionPlatform& p) {
  const fs::path parent = p.temp_dir();
  std::error_code ec;
  fs::create_directories(parent, ec);
  // A clean-up of another start may find the folder between its making and
  // its lock, and remove it: then it is made again under a new name.
  int err = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    RunFolder folder;
    folder.path = parent / (std::string(kRunFolderPrefix) + support::new_uuid_v4());
    if (::mkdir(folder.path.c_str(), 0700) != 0) {
      err = errno;
      break;
    }
    folder.lock_fd = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder.lock_fd < 0) {
      err = errno;
      continue;
    }
    while (::flock(folder.lock_fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat held {}, named {};
    if (::fstat(folder.lock_fd, &held) == 0 && ::lstat(folder.path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      return folder;
    err = ENOENT;
  }
  return support::os_error(err).context("failed to create temp transcription dir");
}

// What every attempt of one transcription runs, whichever backend it tries.
struct WhisperRun {
  fs::path program;
  fs::path runtime_dir;  // the program's folder, also its working folder
  std::vector<std::string> args;
  std::vector<std::string> environment;
  std::chrono::milliseconds time_limit{};
  fs::path transcript_path;

  platform::ProcessSpec spec_for(const BackendCandidate& candidate) const {
    platform::ProcessSpec spec;
    spec.program = program;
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
  if (text.empty()) return Attempt{std::nullopt, "no transcript detected"};
  return Attempt{std::move(text), {}};
}

}  // namespace

Result<std::string> whisper_run_task(fs::path program_path, std::vector<float> samples, fs::path model_path,
                                     TranscriptionService service) {
  const TranscriptionPlatform& p = service.platform();
  Result<RunFolder> created = create_run_folder(p);
  if (!created.ok()) return std::move(created).error();
  // Removed with everything in it however the run ends.
  const RunFolder run_folder = std::move(created).value();
  const fs::path* folder = &run_folder.path;

  const fs::path wav_path = *folder / "input.wav";

  // The child runs in its own folder, so a relative program path would name another file there.
  if (program_path.is_relative()) {
    std::optional<fs::path> cwd = p.current_dir ? p.current_dir() : std::nullopt;
    program_path = absolute_from(cwd, program_path);
  }
  if (!program_path.has_relative_path() || !program_path.has_parent_path())
    return Error("invalid whisper-cli path");

  WhisperRun whisper;
  whisper.program = program_path;
  whisper.runtime_dir = program_path.parent_path();
  whisper.transcript_path = *folder / "transcript.txt";
  whisper.environment = p.environment ? p.environment() : platform::current_environment();
  // The program's folder goes first in its library search only where nobody
  // but its owner (this user or root) can put a library there.
  if (std::optional<std::string> why = untrusted_place(whisper.runtime_dir, {})) {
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
  return Error(fmt::format("failed to transcribe audio: {}", last_error));
}

}  // namespace transcription
}  // namespace tessaroune::services
