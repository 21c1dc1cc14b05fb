#include "services/speech_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/process.h"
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

// Links followed on one walk before it counts as a loop, as the kernel counts.
constexpr int kMostLinks = 40;

bool trusted_owner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// One name still to walk through. `strict`: no folder writable by others
// here, not even a sticky one (`base` and what is below it).
struct Step {
  std::string name;
  bool strict;
};

// Where a walk ended: the last entry, open without following it, or why the
// place may not be trusted.
struct Walk {
  std::optional<std::string> why;
  UniqueFd file;
};

Walk refused(std::string why) { return Walk{std::move(why), UniqueFd()}; }

std::string cannot_look(const fs::path& at, int err) {
  return fmt::format("{} cannot be looked at: {}", display_path(at), support::os_error_text(err));
}

// Why the entry `at` may not be trusted. A root-owned sticky folder that
// others may write passes where `strict` is false: nobody may remove or
// rename there what is this user's or root's, which the next entry must be.
std::optional<std::string> entry_why(const fs::path& at, const struct stat& st, bool strict) {
  if (!trusted_owner(st.st_uid)) return fmt::format("{} belongs to another user", display_path(at));
  // A link's own mode means nothing.
  if (S_ISLNK(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return std::nullopt;
  if (!strict && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0) return std::nullopt;
  return fmt::format("{} may be changed by others", display_path(at));
}

// The target of the link open as `link`.
std::optional<std::string> read_link(const UniqueFd& link) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t got = ::readlinkat(link.get(), "", target.data(), target.size());
    if (got < 0) return std::nullopt;
    if (static_cast<std::size_t>(got) < target.size()) {
      target.resize(static_cast<std::size_t>(got));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// Walks from the root to base / relative one name at a time, never letting
// the system follow a link: each link is judged and read, and the walk goes
// on through what it names, so every folder that leads to the last entry is
// judged, whichever way it is reached.
Walk walk_judged(const fs::path& base, const fs::path& relative) {
  if (!base.is_absolute()) return refused(fmt::format("{} is not an absolute path", display_path(base)));
  std::deque<Step> steps;
  for (const auto& part : base.relative_path()) steps.push_back({part.native(), false});
  // The base itself, and everything below it, is the application's own place.
  if (!steps.empty()) steps.back().strict = true;
  for (const auto& part : relative) steps.push_back({part.native(), true});

  fs::path at;
  UniqueFd folder;
  // Goes back to the root, and judges it; it is the last entry when no step is left.
  auto from_root = [&]() -> std::optional<std::string> {
    at = "/";
    folder.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!folder.valid() || ::fstat(folder.get(), &st) != 0) return cannot_look(at, errno);
    return entry_why(at, st, steps.empty());
  };
  if (auto why = from_root()) return refused(*why);
  if (steps.empty()) return Walk{std::nullopt, std::move(folder)};

  int links = 0;
  while (!steps.empty()) {
    const Step step = std::move(steps.front());
    steps.pop_front();
    const bool here = step.name.empty() || step.name == ".";
    if (here && !steps.empty()) continue;
    const fs::path next_at = here ? at : step.name == ".." ? at.parent_path() : at / step.name;
    UniqueFd next(::openat(folder.get(), here ? "." : step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return refused(cannot_look(next_at, errno));
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return refused(cannot_look(next_at, errno));

    if (S_ISLNK(st.st_mode)) {
      if (auto why = entry_why(next_at, st, step.strict)) return refused(*why);
      if (++links > kMostLinks) return refused(cannot_look(next_at, ELOOP));
      std::optional<std::string> target = read_link(next);
      if (!target) return refused(cannot_look(next_at, errno));
      const fs::path target_path(*target);
      std::vector<Step> more;
      for (const auto& part : target_path.relative_path()) more.push_back({part.native(), false});
      // What the link stands for is judged as the link's own place would be.
      if (!more.empty()) more.back().strict = step.strict;
      steps.insert(steps.begin(), more.begin(), more.end());
      if (target_path.is_absolute()) {
        if (auto why = from_root()) return refused(*why);
        if (steps.empty()) return Walk{std::nullopt, std::move(folder)};
      }
      continue;
    }

    if (steps.empty()) {
      if (auto why = entry_why(next_at, st, true)) return refused(*why);
      return Walk{std::nullopt, std::move(next)};
    }
    if (!S_ISDIR(st.st_mode)) return refused(fmt::format("{} is not a folder", display_path(next_at)));
    if (auto why = entry_why(next_at, st, step.strict)) return refused(*why);
    folder = std::move(next);
    at = next_at;
  }
  return refused(cannot_look(at, ENOENT));
}

// Whether this process may execute the file open as `fd`.
bool executable_by_me(int fd) {
  if (::faccessat(fd, "", X_OK, AT_EACCESS | AT_EMPTY_PATH) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  return ::faccessat(AT_FDCWD, proc.c_str(), X_OK, AT_EACCESS) == 0;
}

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

// Why the program open as `fd`, found at `program`, cannot be started. The
// interpreter of a script that can be started goes to `interpreter_found`
// when that is given, to be judged as well.
std::optional<Error> unusable(int fd, const fs::path& program, fs::path* interpreter_found) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return support::os_error(errno).context("it cannot be found");
  if (S_ISDIR(st.st_mode)) return Error("it is a folder");
  if (!S_ISREG(st.st_mode)) return Error("it is not a regular file");
  if (!executable_by_me(fd)) return support::os_error(errno).context("it may not be executed");

  // What starting it would say: the system runs ELF files and scripts whose interpreter it can execute.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  UniqueFd file(::open(proc.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;  // a program that may be run but not read: starting it will tell
  char buf[256];
  ssize_t got = ::read(file.get(), buf, sizeof buf);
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
  if (interpreter_found) *interpreter_found = interpreter_path;
  return std::nullopt;
}

}  // namespace

Result<OpenProgram> open_program(const ProgramPlace& place) {
  const std::string where =
      place.user_choice()
          ? fmt::format("{} names {}, which cannot be run", kWhisperCliVariable, display_path(place.path))
          : fmt::format("whisper-cli at {} cannot be run", display_path(place.path));
  UniqueFd file;
  if (place.user_choice()) {
    file.reset(::open(place.path.c_str(), O_PATH | O_CLOEXEC));
    if (!file.valid()) return support::os_error(errno).context("it cannot be found").context(where);
  } else {
    Walk walk = walk_judged(place.base, place.relative);
    if (walk.why) return Error(*walk.why).context(where);
    file = std::move(walk.file);
  }
  fs::path interpreter;
  if (std::optional<Error> why = unusable(file.get(), place.path, place.user_choice() ? nullptr : &interpreter))
    return std::move(*why).context(where);
  if (!interpreter.empty()) {
    const fs::path absolute = interpreter.lexically_normal();
    if (std::optional<std::string> why = untrusted_place(absolute.parent_path(), absolute.filename()))
      return Error(*why)
          .context(fmt::format("its interpreter {} may not be trusted", display_path(interpreter)))
          .context(where);
  }
  return OpenProgram{place.path, std::make_shared<const UniqueFd>(std::move(file))};
}

std::optional<std::string> untrusted_place(const fs::path& base, const fs::path& relative) {
  return walk_judged(base, relative).why;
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
  if (cached && path_exists(cached->path)) return transcription::open_program(*cached);

  const TranscriptionPlatform& p = *platform_;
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

    if (p.run_which) {
      Result<platform::ProcessResult> which = p.run_which();
      if (which.ok() && which->exit_code == 0) {
        std::string text(support::trim_white_space(support::utf8_lossy(which->stdout_text)));
        // Debian's which prints a relative path for a relative PATH entry.
        if (!text.empty()) {
          const fs::path program = absolute_from(cwd, fs::path(text));
          return ProgramPlace{program, program.parent_path(), program.filename()};
        }
      }
    }
    return std::nullopt;
  };

  // The first program found is the one: one that may not be trusted, or
  // cannot be run, ends the search with why (none elsewhere is taken instead).
  std::optional<ProgramPlace> found = search();
  if (!found) return not_found_error();
  Result<transcription::OpenProgram> program = transcription::open_program(*found);
  if (!program.ok()) return program;
  std::lock_guard lock(cached_->mutex);
  cached_->place = std::move(found);
  return program;
}

}  // namespace tessaroune::services
