#include "services/run_folders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <string>
#include <string_view>

#include "support/files.h"
#include "support/unique_fd.h"
#include "support/uuid.h"

namespace fs = std::filesystem;

namespace tessaroune::services::transcription {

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
    support::UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) continue;
    // A run of a process still running holds its folder's lock.
    if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat held {};
    if (::fstat(folder.get(), &held) != 0 || held.st_dev != st.st_dev || held.st_ino != st.st_ino) continue;
    if (fs::remove_all(path, ec) != static_cast<std::uintmax_t>(-1) && !ec) ++removed;
  }
  return removed;
}

// The lock is let go once the folder is gone.
RunFolder::~RunFolder() {
  if (!lock.valid()) return;
  std::error_code ec;
  fs::remove_all(path, ec);
}

support::Result<RunFolder> create_run_folder(const fs::path& parent) {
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
    folder.lock.reset(::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.lock.valid()) {
      err = errno;
      continue;
    }
    while (::flock(folder.lock.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat held {}, named {};
    if (::fstat(folder.lock.get(), &held) == 0 && ::lstat(folder.path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      return folder;
    err = ENOENT;
  }
  return support::os_error(err).context("failed to create temp transcription dir");
}

}  // namespace tessaroune::services::transcription
