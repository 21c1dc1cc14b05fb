#include "services/speech_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/process.h"
#include "platform/program_places.h"
#include "services/env_command.h"
#include "services/script_line.h"
#include "services/transcription.h"
#include "support/files.h"
#include "support/utf8.h"

namespace fs = std::filesystem;

namespace tessaroune::services {

using support::Error;
using support::Result;
using support::UniqueFd;

namespace transcription {

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string display_path(const fs::path& path) { return support::utf8_lossy(path.native()); }

Error not_found_error() {
  return Error(fmt::format("whisper runtime not found. Run `{}` or set {}", kFetchSpeechRuntimeCommand,
                           kWhisperCliVariable));
}

fs::path absolute_from(const std::optional<fs::path>& current_dir, const fs::path& path) {
  if (path.is_absolute() || !current_dir) return path;
  return *current_dir / path;
}

bool is_runtime_not_found(const Error& lookup_error) { return lookup_error == not_found_error(); }

namespace {

// Whether this process may execute the file open as `fd`.
bool executable_by_me(int fd) {
  if (::faccessat(fd, "", X_OK, AT_EACCESS | AT_EMPTY_PATH) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  return ::faccessat(AT_FDCWD, proc.c_str(), X_OK, AT_EACCESS) == 0;
}

bool executable_by_me(const fs::path& path) { return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0; }

// The interpreters that are scripts themselves which one start follows, as
// the kernel does (a deeper chain fails with ELOOP).
constexpr int kMostScriptInterpreters = 4;
// The largest env compared byte for byte with a program of another name.
constexpr std::uintmax_t kMostEnvBytes = 4 * 1024 * 1024;
// Programs that start one another through env before the judging gives up.
constexpr int kMostStarts = 8;
// A failure, and whether it already says all about the chain (a loop, a chain
// too deep): the levels above do not add their interpreter to it then.
struct Failure {
  Error error;
  bool whole = false;
};

// What starting a program would run: the program, each interpreter in turn as
// the kernel follows the "#!" lines, and what env would start. With `trust`
// every file that would run must be in a place that may be trusted
// (untrusted_place), and every folder env would look in before it.
class ChainJudge {
 public:
  ChainJudge(bool trust, std::vector<std::string> environment) : trust_(trust), environment_(std::move(environment)) {}

  // The program open as `fd`, found at `program`, started in `working_dir`.
  std::optional<Error> program(int fd, const fs::path& program, const fs::path& working_dir) {
    std::optional<Failure> failure = start(fd, program, {environment_, working_dir}, {kRunArguments}, false);
    if (!failure) return std::nullopt;
    return std::move(failure->error);
  }

 private:
  // What a start happens in.
  struct Setting {
    std::vector<std::string> environment;
    fs::path working_dir;
  };

  // One start of the file open as `fd`: the first of its chain, with the
  // arguments that follow its path. `by_env`: started by env, whose library
  // has a file the system cannot start run by /bin/sh.
  std::optional<Failure> start(int fd, const fs::path& path, const Setting& setting, std::vector<std::string> args,
                               bool by_env) {
    if (++starts_ > kMostStarts)
      return Failure{support::os_error(ELOOP).context(
                         fmt::format("its programs start one another more than {} times", kMostStarts)),
                     true};
    const std::size_t chain_begin = scripts_.size();
    return file(fd, path, setting, std::move(args), by_env, chain_begin);
  }

  // The file open as `fd` at `path`, one link of a chain.
  std::optional<Failure> file(int fd, const fs::path& path, const Setting& setting, std::vector<std::string> args,
                              bool by_env, std::size_t chain_begin) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Failure{support::os_error(errno).context("it cannot be found")};
    if (S_ISDIR(st.st_mode)) return Failure{Error("it is a folder")};
    if (!S_ISREG(st.st_mode)) return Failure{Error("it is not a regular file")};
    if (!executable_by_me(fd)) return Failure{support::os_error(errno).context("it may not be executed")};

    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    UniqueFd readable(::open(proc.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!readable.valid()) return std::nullopt;  // a program that may be run but not read: starting it will tell
    char buf[kScriptHead];
    ssize_t got = ::read(readable.get(), buf, sizeof buf);
    if (got < 0) return std::nullopt;
    const std::string_view head(buf, static_cast<std::size_t>(got));
    if (head.substr(0, 4) == "\x7f" "ELF") {
      if (is_env(path)) return env(setting, std::move(args));
      return std::nullopt;
    }
    std::optional<ScriptLine> line = script_line(head);
    if (!line) {
      // What env's library (execvp) does with a file the system cannot start.
      if (!by_env) return Failure{support::os_error(ENOEXEC).context("the system cannot start it")};
      line = ScriptLine{"/bin/sh", std::nullopt};
    }
    if (line->return_in_name || line->return_in_argument)
      return Failure{Error(fmt::format(
          "its first line has a carriage return in it (a file saved with Windows line ends), which the system "
          "would take as part of {}",
          line->return_in_name ? "the interpreter's name" : "the interpreter's argument"))};

    // This file is a script: one more of the chain, which may not come back to itself.
    for (std::size_t i = 0; i < scripts_.size(); ++i) {
      if (scripts_[i].device != st.st_dev || scripts_[i].inode != st.st_ino) continue;
      std::string trail;
      for (std::size_t j = i; j < scripts_.size(); ++j) trail += display_path(scripts_[j].path) + " → ";
      return Failure{support::os_error(ELOOP).context(
                         fmt::format("its interpreters run in a loop: {}{}", trail, display_path(path))),
                     true};
    }
    scripts_.push_back({st.st_dev, st.st_ino, path});
    const std::size_t scripts_here = scripts_.size() - chain_begin;
    if (scripts_here > kMostScriptInterpreters + 1) {
      std::string trail;
      for (std::size_t j = chain_begin + 1; j < scripts_.size(); ++j)
        trail += (j > chain_begin + 1 ? ", " : "") + display_path(scripts_[j].path);
      return Failure{support::os_error(ELOOP).context(fmt::format(
                         "the system follows at most {} interpreters that are scripts themselves, and {} are: {}",
                         kMostScriptInterpreters, scripts_here - 1, trail)),
                     true};
    }

    // A relative interpreter is looked for from the working folder.
    const fs::path interpreter = absolute_from(setting.working_dir, fs::path(line->interpreter));
    const std::string named = fmt::format("its interpreter {}", display_path(line->interpreter));
    std::vector<std::string> next_args;
    if (line->argument) next_args.push_back(*line->argument);
    next_args.push_back(path.native());
    next_args.insert(next_args.end(), args.begin(), args.end());

    UniqueFd next;
    if (std::optional<PlaceFailure> why = place(interpreter, next))
      return Failure{std::move(why->error).context(named + (why->untrusted ? " may not be trusted" : " cannot be run"))};
    std::optional<Failure> inner = file(next.get(), interpreter, setting, std::move(next_args), false, chain_begin);
    if (inner && !inner->whole) inner->error.context(named + " cannot be run");
    return inner;
  }

  struct PlaceFailure {
    Error error;
    bool untrusted = false;
  };

  // Opens what a start would run at `path` (a link followed) and judges it: a
  // regular file this process may execute, in a place that may be trusted.
  std::optional<PlaceFailure> place(const fs::path& path, UniqueFd& opened) const {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return PlaceFailure{support::os_error(errno)};
    if (!S_ISREG(st.st_mode)) return PlaceFailure{support::os_error(EACCES)};
    if (!executable_by_me(path)) return PlaceFailure{support::os_error(errno)};
    if (trust_) {
      const fs::path absolute = path.lexically_normal();
      platform::JudgedPlace walk = platform::judge_place(absolute.parent_path(), absolute.filename());
      if (walk.why) return PlaceFailure{Error(*walk.why), true};
      opened = std::move(walk.file);
    } else {
      opened.reset(::open(path.c_str(), O_PATH | O_CLOEXEC));
      if (!opened.valid()) return PlaceFailure{support::os_error(errno)};
    }
    return std::nullopt;
  }

  // env by its name, or a copy of the system's env under another name (the
  // same file, or the same bytes), whose options are read as env's.
  static bool is_env(const fs::path& path) {
    if (path.filename() == "env") return true;
    std::error_code ec;
    if (fs::canonical(path, ec).filename() == "env") return true;
    for (const char* system_env : {"/usr/bin/env", "/bin/env"}) {
      if (fs::equivalent(path, system_env, ec)) return true;
      const std::uintmax_t size = fs::file_size(system_env, ec);
      if (ec || size != fs::file_size(path, ec) || ec || size > kMostEnvBytes) continue;
      Result<std::string> theirs = support::read_file(system_env);
      Result<std::string> ours = support::read_file(path);
      if (theirs.ok() && ours.ok() && *theirs == *ours) return true;
    }
    return false;
  }

  // What env, started with `args`, would start, read as GNU env reads its
  // arguments: options (-S splitting its string into more), NAME=value
  // assignments, then the program, looked for on the PATH it would have then.
  std::optional<Failure> env(const Setting& setting, std::vector<std::string> args) {
    Result<EnvCommand> read = read_env_command(args, setting.environment);
    if (!read.ok()) return Failure{std::move(read).error()};
    const std::string command = std::move(read->command);
    Setting next{std::move(read->environment),
                 read->chdir ? absolute_from(setting.working_dir, fs::path(*read->chdir)) : setting.working_dir};
    std::vector<std::string> next_args = std::move(read->args);
    if (command.empty()) return Failure{support::os_error(ENOENT).context("it would start a program with no name")};
    if (command.find('/') != std::string::npos)
      return started(absolute_from(next.working_dir, fs::path(command)), next, std::move(next_args));

    // The folders of PATH in turn, as execvp looks: a file there that is not a
    // regular file this process may execute is passed over.
    const std::string folders = platform::environment_get(next.environment, "PATH").value_or("/bin:/usr/bin");
    std::string_view left = folders;
    for (;;) {
      const std::size_t colon = left.find(':');
      const std::string entry(left.substr(0, colon));
      const fs::path folder = entry.empty() ? next.working_dir : absolute_from(next.working_dir, fs::path(entry));
      const fs::path candidate = folder / command;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode) && executable_by_me(candidate)) return started(candidate, next, std::move(next_args));
      } else if (errno != ENOENT && errno != ENOTDIR && errno != EACCES && errno != ESTALE && errno != ENODEV &&
                 errno != ETIMEDOUT) {
        return Failure{support::os_error(errno).context(fmt::format("it would fail to start {}", display_path(candidate)))};
      }
      // Someone who may put a program here before the next start would have it run.
      if (trust_)
        if (std::optional<std::string> why = platform::folder_open_to_others(folder))
          return Failure{Error(*why).context(fmt::format("it would look for {} in {} first, which may not be trusted",
                                                         display_path(command), display_path(folder)))};
      if (colon == std::string_view::npos) break;
      left.remove_prefix(colon + 1);
    }
    return Failure{Error(fmt::format("it would find no {} on its PATH {}", display_path(command), display_path(folders)))};
  }

  // What env starts at `target`, judged as a start of its own.
  std::optional<Failure> started(const fs::path& target, const Setting& setting, std::vector<std::string> args) {
    const std::string named = fmt::format("it would start {}", display_path(target));
    UniqueFd opened;
    if (std::optional<PlaceFailure> why = place(target, opened))
      return Failure{std::move(why->error).context(named + (why->untrusted ? ", which may not be trusted" : ", which cannot be run"))};
    std::optional<Failure> inner = start(opened.get(), target, setting, std::move(args), true);
    if (inner && !inner->whole) inner->error.context(named + ", which cannot be run");
    return inner;
  }

  struct Script {
    dev_t device;
    ino_t inode;
    fs::path path;
  };

  const bool trust_;
  const std::vector<std::string> environment_;
  std::vector<Script> scripts_;  // every script of the judging so far, in order
  int starts_ = 0;
};

}  // namespace

Result<OpenProgram> open_program(const ProgramPlace& place) {
  return open_program(place, platform::current_environment());
}

Result<OpenProgram> open_program(const ProgramPlace& place, const std::vector<std::string>& environment) {
  const std::string where =
      place.user_choice()
          ? fmt::format("{} names {}, which cannot be run", kWhisperCliVariable, display_path(place.path))
          : fmt::format("whisper-cli at {} cannot be run", display_path(place.path));
  UniqueFd file;
  if (place.user_choice()) {
    file.reset(::open(place.path.c_str(), O_PATH | O_CLOEXEC));
    if (!file.valid()) return support::os_error(errno).context("it cannot be found").context(where);
  } else {
    platform::JudgedPlace walk = platform::judge_place(place.base, place.relative);
    if (walk.why) return Error(*walk.why).context(where);
    file = std::move(walk.file);
  }
  // The program the user named is taken as it is, and so is what it runs;
  // it must still be something the system can start.
  ChainJudge judge(!place.user_choice(), environment);
  if (std::optional<Error> why = judge.program(file.get(), place.path, place.path.parent_path()))
    return std::move(*why).context(where);
  return OpenProgram{place.path, std::make_shared<const UniqueFd>(std::move(file))};
}

}  // namespace transcription

using transcription::absolute_from;
using transcription::display_path;
using transcription::not_found_error;
using transcription::path_exists;
using transcription::ProgramPlace;

Result<fs::path> TranscriptionService::ensure_runtime_available() const {
  Result<transcription::OpenProgram> program = open_runtime();
  if (!program.ok()) return std::move(program).error();
  return program->path;
}

Result<transcription::OpenProgram> TranscriptionService::open_runtime() const {
  // The remembered place saves the search only: the program there is judged
  // again, as it is now, for every run.
  std::optional<ProgramPlace> cached;
  {
    std::lock_guard lock(cached_->mutex);
    cached = cached_->place;
  }
  const TranscriptionPlatform& p = *platform_;
  // What the program will start with, which decides what env would run: the
  // environment with the PATH every program this process starts gets.
  const std::vector<std::string> environment =
      platform::with_judged_path(p.environment ? p.environment() : platform::current_environment());
  if (cached && path_exists(cached->path)) return transcription::open_program(*cached, environment);

  const std::optional<fs::path> cwd = p.current_dir ? p.current_dir() : std::nullopt;

  // The first place that holds something, in the order of the search.
  auto search = [&]() -> std::optional<ProgramPlace> {
    if (p.get_env) {
      std::optional<std::string> value = p.get_env(kWhisperCliVariable);
      if (value && !value->empty() && support::is_valid_utf8(*value)) {
        fs::path candidate = absolute_from(cwd, fs::path(*value));
        if (path_exists(candidate)) return ProgramPlace{candidate, {}, {}};
      }
    }

    // Places beside the application: the program's path, and the folder from
    // which down everything is the application's.
    std::vector<ProgramPlace> places;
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
    for (const fs::path& fixed : p.fixed_paths) places.push_back({fixed, fixed.parent_path(), fixed.filename()});
    for (const auto& place : places)
      if (path_exists(place.path)) return place;

    // Last, the folders of PATH, searched here as execvp would (no program is
    // started to look): only those nobody else may change, a program in one
    // of the others being refused with why.
    if (p.get_env)
      if (std::optional<std::string> path = p.get_env("PATH"))
        if (std::optional<platform::ProgramOnPath> on_path = platform::find_on_path("whisper-cli", *path))
          return ProgramPlace{on_path->path, on_path->folder, "whisper-cli"};
    return std::nullopt;
  };

  // The first program found is the one: one that may not be trusted, or
  // cannot be run, ends the search with why (none elsewhere is taken instead).
  std::optional<ProgramPlace> found = search();
  if (!found) return not_found_error();
  Result<transcription::OpenProgram> program = transcription::open_program(*found, environment);
  if (!program.ok()) return program;
  std::lock_guard lock(cached_->mutex);
  cached_->place = std::move(found);
  return program;
}

}  // namespace tessaroune::services
