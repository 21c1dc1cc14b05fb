#include "services/speech_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "platform/process.h"
#include "services/debug_log.h"
#include "services/transcription.h"
#include "support/files.h"
#include "support/unique_fd.h"
#include "support/utf8.h"

namespace fs = std::filesystem;

namespace tessaroune::services {

using support::Error;
using support::Result;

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

}  // namespace transcription

using transcription::absolute_from;
using transcription::display_path;
using transcription::not_found_error;
using transcription::path_exists;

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
          return usable(candidate, fmt::format("{} names {}, which cannot be run", kWhisperCliVariable, display_path(candidate)));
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
        emit_debug_log(*events_, debug_lines::whisper_place_skipped(display_path(place.program), *why));
        continue;
      }
      return usable(place.program, fmt::format("whisper-cli at {} cannot be run", display_path(place.program)));
    }

    for (const auto& fixed : p.fixed_paths)
      if (path_exists(fixed)) return usable(fixed, fmt::format("whisper-cli at {} cannot be run", display_path(fixed)));

    if (p.run_which) {
      Result<platform::ProcessResult> which = p.run_which();
      if (which.ok() && which->exit_code == 0) {
        std::string text(support::trim_white_space(support::utf8_lossy(which->stdout_text)));
        // Debian's which prints a relative path for a relative PATH entry.
        if (!text.empty()) {
          fs::path program = absolute_from(cwd, fs::path(text));
          return usable(program, fmt::format("whisper-cli at {} cannot be run", display_path(program)));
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

namespace transcription {

std::optional<std::string> untrusted_place(const fs::path& base, const fs::path& relative) {
  const uid_t me = ::geteuid();
  auto why_not = [me](const fs::path& path, bool folder) -> std::optional<std::string> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
      return fmt::format("{} cannot be looked at: {}", display_path(path), support::os_error_text(errno));
    if (folder && !S_ISDIR(st.st_mode)) return fmt::format("{} is not a folder", display_path(path));
    if (st.st_uid != me && st.st_uid != 0) return fmt::format("{} belongs to another user", display_path(path));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fmt::format("{} may be changed by others", display_path(path));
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
  support::UniqueFd file(::open(program.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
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
  return std::nullopt;
}

bool is_runtime_not_found(const Error& lookup_error) { return lookup_error == not_found_error(); }

}  // namespace transcription
}  // namespace tessaroune::services
