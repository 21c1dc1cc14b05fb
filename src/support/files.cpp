#include "support/files.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/unique_fd.h"
#include "support/uuid.h"

namespace tessaroune::support {

namespace {

std::atomic<SyncFunction> sync_function{nullptr};

// Numbered names are tried in turn; a folder holding this many copies of one
// file is no place to add another.
constexpr unsigned kMaxNumberedNames = 100000;


std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

int write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// A new temporary file beside `target`, locked for as long as it is open, so
// that remove_stale_temporary_files can tell it from one left by a process
// that died. Gives the open file and its name.
struct Temporary {
  int fd = -1;
  std::filesystem::path path;
};

Result<Temporary> create_temporary(const std::filesystem::path& target, mode_t mode) {
  const std::filesystem::path folder = folder_of(target);
  for (;;) {
    Temporary temp;
    temp.path = folder / fmt::format(".{}.{}.tmp", target.filename().string(), new_uuid_v4());
    temp.fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (temp.fd < 0) return os_error(errno);
    // A file system without locks still takes the write; the clean-up there
    // cannot take a lock either and leaves the file alone.
    if (::flock(temp.fd, LOCK_EX) != 0) return temp;
    // A start-up clean-up of another instance may have taken the file away
    // between the open and the lock: start again with a new one.
    struct stat st {};
    if (::fstat(temp.fd, &st) != 0 || st.st_nlink > 0) return temp;
    ::close(temp.fd);
  }
}

// Writes and flushes `bytes` into a new temporary file beside `target` and
// hands it, still open, to `install`, which puts it in place and gives 0 or
// an errno. The temporary file does not outlive a failure.
template <class Install>
Status write_through_temporary(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                               bool set_mode, Install install) {
  auto temp = create_temporary(target, mode);
  if (!temp) return std::move(temp).error();
  UniqueFd fd(temp->fd);
  auto fail = [&](int err) -> Status {
    ::unlink(temp->path.c_str());
    return os_error(err);
  };
  // open() applied the umask; an existing file's mode is put back exactly.
  if (set_mode && ::fchmod(fd.get(), mode) != 0) return fail(errno);
  if (int err = write_all(fd.get(), bytes)) return fail(err);
  if (int err = sync_to_disk(fd.get())) return fail(err);
  // The file stays open (and locked) until it has its final name.
  if (int err = install(temp->path)) return fail(err);
  if (int err = fd.close()) return os_error(err);
  // Make the rename itself durable.
  sync_folder(folder_of(target));
  return {};
}

}  // namespace

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

Error os_error(int err) { return Error(os_error_text(err)); }

bool file_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_link(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Result<LimitedRead> read_file_limited(const std::filesystem::path& path, std::uint64_t max_bytes) {
  LimitedRead out;
  // Looked at before it is opened: opening a device can do something of its
  // own, and a socket cannot be opened at all.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) {
    out.not_regular = true;
    return out;
  }
  // Without O_NONBLOCK a FIFO put there since the look would wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) {
    out.not_regular = true;
    return out;
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    out.too_large = true;
    return out;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
    if (out.bytes.size() > max_bytes) {
      out.bytes.clear();
      out.bytes.shrink_to_fit();
      out.too_large = true;
      break;
    }
  }
  return out;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  auto read = read_file_limited(path, std::numeric_limits<std::uint64_t>::max());
  if (!read) return std::move(read).error();
  if (read->not_regular) return Error("not a regular file");
  return std::move(read->bytes);
}

std::filesystem::path resolve_link(const std::filesystem::path& given) {
  std::filesystem::path path = given;
  std::error_code ec;
  // As many links in a row as the kernel follows (its ELOOP limit).
  for (int hops = 0; hops < 40; ++hops) {
    if (!std::filesystem::is_symlink(path, ec)) {
      // The end of the chain: an existing file, or a missing one in an
      // existing folder, is where a plain write would go.
      if (file_exists(path) || std::filesystem::is_directory(folder_of(path), ec)) return path;
      return given;
    }
    std::filesystem::path target = std::filesystem::read_symlink(path, ec);
    if (ec) return given;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return given;
}

Status write_file_replacing(const std::filesystem::path& given, std::string_view bytes) {
  // A linked file is replaced where the link leads, as a plain write would
  // change it, so the link stays in place.
  const std::filesystem::path path = resolve_link(given);
  // The target must be writable as a plain write would require: a folder in
  // its place or a read-only file fails here, before anything is replaced.
  mode_t mode = kPrivateFileMode;
  bool existed = false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
    if (!S_ISREG(st.st_mode)) return Error("not a regular file");
    if (::access(path.c_str(), W_OK) != 0) return os_error(errno);
    // A file a link leads to is the user's own elsewhere: its mode stays as
    // the user set it.
    mode = path != given ? (st.st_mode & 07777) : (st.st_mode & kPrivateFileMode);
    existed = true;
  }
  return write_through_temporary(path, bytes, mode, existed, [&](const std::filesystem::path& temp) {
    return ::rename(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
  });
}

std::filesystem::path numbered_name(const std::filesystem::path& base, unsigned n) {
  if (n <= 1) return base;
  std::filesystem::path name = base;
  name += fmt::format(".{}", n);
  return name;
}

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef SYS_renameat2
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1u /* RENAME_NOREPLACE */) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
#endif
  // File systems without that rename: a second name, then the first one goes.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

Result<std::filesystem::path> write_file_numbered(const std::filesystem::path& base, std::string_view bytes) {
  std::filesystem::path chosen;
  Status written = write_through_temporary(base, bytes, kPrivateFileMode, false, [&](const std::filesystem::path& temp) {
    for (unsigned n = 1; n <= kMaxNumberedNames; ++n) {
      std::filesystem::path name = numbered_name(base, n);
      int err = rename_no_replace(temp, name);
      if (err == 0) {
        chosen = std::move(name);
        return 0;
      }
      if (err != EEXIST) return err;
    }
    return EEXIST;
  });
  if (!written) return std::move(written).error();
  return chosen;
}

Result<std::filesystem::path> rename_numbered(const std::filesystem::path& from, const std::filesystem::path& base) {
  for (unsigned n = 1; n <= kMaxNumberedNames; ++n) {
    std::filesystem::path name = numbered_name(base, n);
    int err = rename_no_replace(from, name);
    if (err == 0) {
      sync_folder(folder_of(base));
      return name;
    }
    if (err != EEXIST) return os_error(err);
  }
  return os_error(EEXIST);
}

std::size_t remove_stale_temporary_files(const std::filesystem::path& path) {
  const std::string prefix = "." + path.filename().string() + ".";
  const std::string suffix = ".tmp";
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder_of(path), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
      continue;
    UniqueFd fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A writer that is still running holds the lock until the file is renamed.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

int sync_to_disk(int fd) {
  SyncFunction fn = sync_function.load();
  int rc = fn ? fn(fd) : ::fsync(fd);
  if (rc == 0) return 0;
  int err = errno;
  if (err == EINVAL || err == ENOTSUP) return 0;
  return err;
}

void sync_folder(const std::filesystem::path& folder) {
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)sync_to_disk(dir);
    ::close(dir);
  }
}

void set_sync_function_for_testing(SyncFunction fn) { sync_function.store(fn); }

}  // namespace tessaroune::support
