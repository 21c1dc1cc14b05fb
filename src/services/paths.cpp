#include "services/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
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

void note_kept_copy(const std::filesystem::path& path, const std::filesystem::path& copy, bool too_large) {
  if (too_large)
    std::fprintf(stderr, "%s is too large to be read; it was moved to %s\n", path.c_str(), copy.c_str());
  else
    std::fprintf(stderr, "%s did not read as expected; its content was kept as %s\n", path.c_str(), copy.c_str());
}

}  // namespace

Status keep_copy_if_unreadable(const std::filesystem::path& path, std::uint64_t max_bytes,
                               const std::function<bool(std::string_view)>& readable) {
  auto read = support::read_file_limited(path, max_bytes);
  if (!read) return {};
  auto failed = [&](Error error) -> Status {
    return std::move(error).context("failed to keep a copy of the unreadable file " +
                                    unreadable_copy_path(path).filename().string());
  };
  if (read->too_large) {
    // Too large to copy: the file itself goes aside, where it is (a rename
    // cannot leave the file system a link leads to).
    std::filesystem::path target = support::resolve_link(path);
    auto moved = support::rename_numbered(target, unreadable_copy_path(target));
    if (!moved) return failed(std::move(moved).error());
    note_kept_copy(path, *moved, true);
    return {};
  }
  if (readable(read->bytes)) return {};
  if (support::is_valid_utf8(read->bytes) && support::trim_white_space(read->bytes).empty()) return {};
  auto kept = keep_unreadable_copy(path, read->bytes);
  if (!kept) return failed(std::move(kept).error());
  note_kept_copy(path, *kept, false);
  return {};
}

}  // namespace tessaroune::services
