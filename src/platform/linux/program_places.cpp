#include "platform/program_places.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/process.h"
#include "support/files.h"
#include "support/utf8.h"

namespace fs = std::filesystem;

namespace tessaroune::platform {
namespace {

using support::UniqueFd;

// Links followed on one walk before it counts as a loop, as the kernel counts.
constexpr int kMostLinks = 40;

std::string display_path(const fs::path& path) { return support::utf8_lossy(path.native()); }

bool trusted_owner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// One name still to walk through. `strict`: no folder writable by others
// here, not even a sticky one (`base` and what is below it).
struct Step {
  std::string name;
  bool strict;
};

JudgedPlace refused(std::string why) {
  JudgedPlace walk;
  walk.why = std::move(why);
  return walk;
}

JudgedPlace reached(UniqueFd file) {
  JudgedPlace walk;
  walk.file = std::move(file);
  return walk;
}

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

bool executable_by_me(const fs::path& path) { return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0; }

// A regular file this process may execute at `path`, as execvp takes one.
bool startable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && executable_by_me(path);
}

}  // namespace

// Walks from the root to base / relative one name at a time, never letting
// the system follow a link: each link is judged and read, and the walk goes
// on through what it names, so every folder that leads to the last entry is
// judged, whichever way it is reached.
JudgedPlace judge_place(const fs::path& base, const fs::path& relative) {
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
  if (steps.empty()) return reached(std::move(folder));

  int links = 0;
  while (!steps.empty()) {
    const Step step = std::move(steps.front());
    steps.pop_front();
    const bool here = step.name.empty() || step.name == ".";
    if (here && !steps.empty()) continue;
    const fs::path next_at = here ? at : step.name == ".." ? at.parent_path() : at / step.name;
    UniqueFd next(::openat(folder.get(), here ? "." : step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      const int err = errno;
      JudgedPlace stopped = refused(cannot_look(next_at, err));
      struct stat in {};
      if (err == ENOENT && ::fstat(folder.get(), &in) == 0) {
        stopped.missing = true;
        // Even a sticky folder lets anyone make a new name in it.
        stopped.others_may_create = entry_why(at, in, /*strict=*/true);
      }
      // The folder this user may not enter was judged on the way here.
      stopped.closed = err == EACCES;
      return stopped;
    }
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
        if (steps.empty()) return reached(std::move(folder));
      }
      continue;
    }

    if (steps.empty()) {
      if (auto why = entry_why(next_at, st, true)) return refused(*why);
      return reached(std::move(next));
    }
    if (!S_ISDIR(st.st_mode)) return refused(fmt::format("{} is not a folder", display_path(next_at)));
    if (auto why = entry_why(next_at, st, step.strict)) return refused(*why);
    folder = std::move(next);
    at = next_at;
  }
  return refused(cannot_look(at, ENOENT));
}

std::optional<std::string> untrusted_place(const fs::path& base, const fs::path& relative) {
  return judge_place(base, relative).why;
}

std::optional<std::string> folder_open_to_others(const fs::path& folder) {
  JudgedPlace walk = judge_place(folder, {});
  if (!walk.why || walk.closed) return std::nullopt;
  if (walk.missing) return walk.others_may_create;
  return walk.why;
}

JudgedPath judge_path(std::string_view path_value) {
  JudgedPath judged;
  std::set<std::string> seen;
  for (;;) {
    const std::size_t colon = path_value.find(':');
    const std::string entry(path_value.substr(0, colon));
    if (entry.empty()) {
      judged.dropped.push_back({entry, "an empty entry stands for the working folder"});
    } else if (entry.front() != '/') {
      judged.dropped.push_back({entry, "it is not an absolute path"});
    } else if (seen.insert(entry).second) {
      if (std::optional<std::string> why = folder_open_to_others(fs::path(entry)))
        judged.dropped.push_back({entry, *why});
      else
        judged.kept.emplace_back(entry);
    }
    if (colon == std::string_view::npos) break;
    path_value.remove_prefix(colon + 1);
  }
  return judged;
}

std::vector<std::string> with_judged_path(std::vector<std::string> environment) {
  const std::optional<std::string> value = environment_get(environment, "PATH");
  if (!value) return environment;
  JudgedPath judged = judge_path(*value);
  // An empty PATH would have the working folder searched: the system's own
  // folders stand in, and nothing at all where even they are not in order.
  if (judged.kept.empty()) judged.kept = judge_path("/usr/bin:/bin").kept;
  std::string joined;
  for (const fs::path& folder : judged.kept) joined += (joined.empty() ? "" : ":") + folder.native();
  if (joined.empty()) joined = "/dev/null";
  environment_set(environment, "PATH", joined);

  static std::mutex mutex;
  static std::set<std::string> said;
  std::lock_guard lock(mutex);
  for (const JudgedPath::Dropped& dropped : judged.dropped) {
    if (!said.insert(dropped.entry).second) continue;
    const std::string entry = dropped.entry.empty() ? std::string("an empty entry") : support::utf8_lossy(dropped.entry);
    std::fprintf(stderr, "PATH: %s is left out of the PATH of the programs Tessaroune starts: %s\n", entry.c_str(),
                 dropped.why.c_str());
  }
  return environment;
}

std::optional<ProgramOnPath> find_on_path(std::string_view name, std::string_view path_value) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return std::nullopt;
  const JudgedPath judged = judge_path(path_value);
  for (const fs::path& folder : judged.kept) {
    const fs::path candidate = folder / name;
    if (startable(candidate)) return ProgramOnPath{folder, candidate, untrusted_place(folder, fs::path(name))};
  }
  for (const JudgedPath::Dropped& dropped : judged.dropped) {
    if (dropped.entry.empty() || dropped.entry.front() != '/') continue;
    const fs::path candidate = fs::path(dropped.entry) / name;
    if (startable(candidate)) return ProgramOnPath{fs::path(dropped.entry), candidate, dropped.why};
  }
  return std::nullopt;
}

std::optional<ProgramOnPath> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  return find_on_path(name, path ? path : "/bin:/usr/bin");
}

std::optional<std::string> program_unusable(std::string_view name, const std::optional<ProgramOnPath>& found) {
  if (!found) return fmt::format("{} is not installed", name);
  if (found->untrusted)
    return fmt::format("{} at {} may not be used: {}", name, display_path(found->path), *found->untrusted);
  return std::nullopt;
}

}  // namespace tessaroune::platform
