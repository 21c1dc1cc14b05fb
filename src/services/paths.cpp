#include "services/paths.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <map>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/files.h"
#include "support/utf8.h"

namespace tessaroune::services {

using support::Error;
using support::Result;
using support::Status;

DataDirSources data_dir_sources_from_process() {
  DataDirSources sources;
  if (const char* xdg = std::getenv("XDG_DATA_HOME")) sources.xdg_data_home = xdg;
  if (const char* home = std::getenv("HOME"); home && *home) {
    sources.home = home;
  } else {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
      sources.home = found->pw_dir;
  }
  return sources;
}

Result<std::filesystem::path> resolve_app_data_dir(const DataDirSources& sources) {
  std::filesystem::path base;
  // A relative XDG_DATA_HOME is invalid and ignored, as the XDG base directory rules say.
  if (sources.xdg_data_home && std::filesystem::path(*sources.xdg_data_home).is_absolute()) {
    base = *sources.xdg_data_home;
  } else if (sources.home && !sources.home->empty()) {
    base = std::filesystem::path(*sources.home) / ".local" / "share";
  } else {
    return Error("the home folder is unknown").context("failed to resolve app data directory");
  }
  return (base / std::string(kAppIdentifier)).lexically_normal();
}

namespace {

// The mode of every folder the app makes: the XDG rule for data folders.
constexpr mode_t kPrivateFolderMode = 0700;

// mkdir -p with mode 0700; an existing folder is no error, anything else in
// the way is.
Status create_folders(const std::filesystem::path& dir) {
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    if (part.empty() || current == current.root_path()) continue;
    if (::mkdir(current.c_str(), kPrivateFolderMode) == 0) continue;
    int err = errno;
    if (err == EEXIST) {
      struct stat st {};
      if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    }
    return support::os_error(err);
  }
  return {};
}

// Takes the bits for group and others off a folder of this user's. Someone
// else's folder, or one that cannot be changed, stays as it is: the data is
// then as private as that folder lets it be.
void make_private(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & 077) == 0) return;
  (void)::chmod(dir.c_str(), st.st_mode & 07700);
}

}  // namespace

Result<AppPaths> AppPaths::create_in(const std::filesystem::path& data_dir) {
  AppPaths paths;
  paths.models_dir = data_dir / "models";
  paths.settings_path = data_dir / "settings.json";
  paths.models_state_path = data_dir / "models_state.json";
  paths.history_path = data_dir / "history.json";
  if (Status s = create_folders(paths.models_dir); !s)
    return std::move(s).error().context("failed to create models directory");
  make_private(data_dir);
  make_private(paths.models_dir);
  // No write is running yet in this process; one of another running instance
  // holds its file locked and is left alone.
  for (const auto* file : {&paths.settings_path, &paths.models_state_path, &paths.history_path}) {
    support::remove_stale_temporary_files(*file);
    if (auto target = support::resolve_link(*file); target != *file) support::remove_stale_temporary_files(target);
  }
  return paths;
}

Result<AppPaths> AppPaths::create(const DataDirSources& sources) {
  auto dir = resolve_app_data_dir(sources);
  if (!dir) return std::move(dir).error();
  return create_in(*dir);
}

Result<AppPaths> AppPaths::create() { return create(data_dir_sources_from_process()); }

std::shared_ptr<std::mutex> file_lock_for(const std::filesystem::path& path) {
  static std::mutex registry_mutex;
  static std::map<std::filesystem::path, std::shared_ptr<std::mutex>> registry;
  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(path, ec);
  if (ec) key = path;
  key = key.lexically_normal();
  std::lock_guard guard(registry_mutex);
  auto& slot = registry[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::filesystem::path unreadable_copy_path(const std::filesystem::path& path) {
  std::filesystem::path copy = path;
  copy += ".unreadable";
  return copy;
}

Result<std::filesystem::path> keep_unreadable_copy(const std::filesystem::path& path, std::string_view bytes) {
  return support::write_file_numbered(unreadable_copy_path(path), bytes);
}

namespace {

// The reasons given on stderr for what was set aside.
enum class Aside { TooLarge, NotAFile, LinkUnreadable, LinkTooLarge, Link, NotOwn, Copied };

void note_kept_copy(const std::filesystem::path& path, const std::filesystem::path& copy, Aside why) {
  switch (why) {
    case Aside::TooLarge:
      std::fprintf(stderr, "%s is too large to be read; it was moved to %s\n", path.c_str(), copy.c_str());
      break;
    case Aside::NotAFile:
      std::fprintf(stderr, "%s is not a regular file; it was moved to %s\n", path.c_str(), copy.c_str());
      break;
    case Aside::LinkUnreadable:
      std::fprintf(stderr, "%s is a link to what cannot be read as expected; the link was moved to %s\n",
                   path.c_str(), copy.c_str());
      break;
    case Aside::LinkTooLarge:
      std::fprintf(stderr, "%s is a link to a file too large to be read; the link was moved to %s\n", path.c_str(),
                   copy.c_str());
      break;
    case Aside::Link:
      std::fprintf(stderr, "%s is a link, where a file of the application's own belongs; the link was moved to %s\n",
                   path.c_str(), copy.c_str());
      break;
    case Aside::NotOwn:
      std::fprintf(stderr,
                   "%s is a file of another user or has another name, where a file of the application's own belongs; "
                   "it was moved to %s\n",
                   path.c_str(), copy.c_str());
      break;
    case Aside::Copied:
      std::fprintf(stderr, "%s did not read as expected; its content was kept as %s\n", path.c_str(), copy.c_str());
      break;
  }
}

Error kept_copy_failed(const std::filesystem::path& path, Error error) {
  return std::move(error).context("failed to keep a copy of the unreadable file " +
                                  unreadable_copy_path(path).filename().string());
}

// Renames the name `path` itself (a link stays a link, and what it leads to
// stays where it is) to the next unreadable copy's name beside it.
Status move_aside(const std::filesystem::path& path, Aside why) {
  auto moved = support::rename_numbered(path, unreadable_copy_path(path));
  if (!moved) return kept_copy_failed(path, std::move(moved).error());
  note_kept_copy(path, *moved, why);
  return {};
}

}  // namespace

Result<bool> set_aside_if_not_a_file(const std::filesystem::path& path) {
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) return false;
  const bool link = S_ISLNK(own.st_mode);
  struct stat st {};
  std::optional<Aside> why;
  if (::stat(path.c_str(), &st) != 0) {
    // A link to a missing file is where a write creates it; any other failure
    // to follow it (a loop, a folder on the way this user cannot enter) means
    // it leads nowhere usable.
    if (link && errno != ENOENT) why = Aside::LinkUnreadable;
  } else if (!S_ISREG(st.st_mode)) {
    why = Aside::NotAFile;
  } else if (link && ::access(path.c_str(), R_OK) != 0) {
    why = Aside::LinkUnreadable;
  }
  if (!why) return false;
  if (Status moved = move_aside(path, *why); !moved) return std::move(moved).error();
  return true;
}

namespace {

// A regular file that is this user's and has no other name: writing it
// changes nothing elsewhere.
bool own_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1; }

}  // namespace

Result<support::UniqueFd> open_own_file(const std::filesystem::path& path, bool fresh) {
  // Something may be put at the name again between the look and the open:
  // a few rounds, each setting aside what it finds there.
  for (int round = 0; round < 4; ++round) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) {
        if (Status moved = move_aside(path, S_ISLNK(st.st_mode) ? Aside::Link : Aside::NotAFile); !moved)
          return std::move(moved).error();
        continue;
      }
      // A hard link to a file elsewhere, or someone else's file: what the
      // application writes there would change it.
      if (!fresh && !own_file(st)) {
        if (Status moved = move_aside(path, Aside::NotOwn); !moved) return std::move(moved).error();
        continue;
      }
      if (fresh && ::unlink(path.c_str()) != 0 && errno != ENOENT) return support::os_error(errno);
    } else if (errno != ENOENT) {
      return support::os_error(errno);
    }
    const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (fresh ? O_EXCL : 0);
    support::UniqueFd fd(::open(path.c_str(), flags, support::kPrivateFileMode));
    if (!fd.valid()) {
      const int err = errno;
      // A link (ELOOP), a folder, or a name taken since the look: look again.
      if (err == EEXIST || err == ELOOP || err == EISDIR || err == ENXIO || err == EWOULDBLOCK) continue;
      return support::os_error(err);
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return support::os_error(errno);
    // A FIFO swapped in is open without waiting for a writer, and a file
    // linked in is no longer only ours: the next round sets either aside.
    if (own_file(opened)) return fd;
  }
  return Error("something else keeps taking its place");
}

Status keep_copy_if_unreadable(const std::filesystem::path& path, std::uint64_t max_bytes,
                               const std::function<bool(std::string_view)>& readable) {
  auto aside = set_aside_if_not_a_file(path);
  if (!aside) return std::move(aside).error();
  if (*aside) return {};
  const bool link = support::is_link(path);
  auto read = support::read_file_limited(path, max_bytes);
  if (!read) {
    // What a link leads to is no file of ours to wait for: the write that
    // follows puts a file of our own in the link's place.
    if (link && support::file_exists(path)) return move_aside(path, Aside::LinkUnreadable);
    return {};
  }
  // Something else was put there since the look above.
  if (read->not_regular) return move_aside(path, link ? Aside::LinkUnreadable : Aside::NotAFile);
  // Too large to copy: the name goes aside, in the data folder.
  if (read->too_large) return move_aside(path, link ? Aside::LinkTooLarge : Aside::TooLarge);
  if (readable(read->bytes)) return {};
  if (support::is_valid_utf8(read->bytes) && support::trim_white_space(read->bytes).empty()) return {};
  // The file a link leads to is someone's elsewhere: it stays as it is, and the
  // link makes room for a file of our own.
  if (link) return move_aside(path, Aside::LinkUnreadable);
  auto kept = keep_unreadable_copy(path, read->bytes);
  if (!kept) return kept_copy_failed(path, std::move(kept).error());
  note_kept_copy(path, *kept, Aside::Copied);
  return {};
}

}  // namespace tessaroune::services
