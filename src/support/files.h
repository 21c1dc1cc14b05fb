#pragma once
// Whole-file reading and crash-safe whole-file writing of the user's private
// data files.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.h"

namespace tessaroune::support {

// The text of errno value `err` («No such file or directory (os error 2)»).
std::string os_error_text(int err);
// An Error whose message is os_error_text(err).
Error os_error(int err);

// The whole content of a regular file (a link is followed); anything else
// there (a FIFO, socket, device or folder) fails with "not a regular file".
Result<std::string> read_file(const std::filesystem::path& path);

// A read that stops at a size: `too_large` is set (and `bytes` left empty)
// when the file holds more than `max_bytes`. The size is looked at before
// anything is read, so a huge (or sparse) file costs nothing; a file that
// grows while it is read is cut off one byte past the limit. Only a regular
// file is read (a link is followed): for anything else `not_regular` is set
// and nothing is read. The file is opened without blocking and looked at
// again once open, so a FIFO or device swapped in meanwhile never stalls the
// read.
struct LimitedRead {
  std::string bytes;
  bool too_large = false;
  bool not_regular = false;
};
Result<LimitedRead> read_file_limited(const std::filesystem::path& path, std::uint64_t max_bytes);

// Whether anything is at `path` (a file, a folder, or what a link leads to).
// A place that cannot be looked at counts as missing.
bool file_exists(const std::filesystem::path& path);
// Whether `path` itself is a symbolic link (whatever it leads to).
bool is_link(const std::filesystem::path& path);

// The mode of every data file: readable and writable by its owner only.
inline constexpr mode_t kPrivateFileMode = 0600;

// Where a plain write to `path` would go: a symbolic link is followed to its
// end, also when the file there is missing but its folder exists. `path`
// itself when it is no link, or when the link leads nowhere writable.
std::filesystem::path resolve_link(const std::filesystem::path& path);

// Writes `bytes` to a temporary file ".<name>.<id>.tmp" in the same folder,
// flushes it to disk and renames it over `path`, so a reader sees either the
// old or the new content, never a mix or a truncated file. The temporary file
// is removed on failure, and is locked while it is written (see
// remove_stale_temporary_files). Fails where a plain write would (a missing
// folder, a folder in place of the file, a read-only target), and where
// something other than a regular file stands in the way ("not a regular
// file"): a FIFO, socket or device is never replaced. A new file gets mode
// 0600; an existing file keeps its mode without the bits for group and
// others, so a mode the user made stricter stays. A symbolic link is followed:
// the file it leads to is replaced, keeping its mode exactly (it is the
// user's own file elsewhere, a dotfiles folder), and the link stays.
Status write_file_replacing(const std::filesystem::path& path, std::string_view bytes);

// A numbered series of names: `base` itself for n = 1, "<base>.<n>" after.
std::filesystem::path numbered_name(const std::filesystem::path& base, unsigned n);
// Writes `bytes` as the first free name of the series of `base` (safely, as
// write_file_replacing does) and gives that name. An existing file is never
// replaced.
Result<std::filesystem::path> write_file_numbered(const std::filesystem::path& base, std::string_view bytes);
// Renames `from` to the first free name of the series of `base` and gives it.
Result<std::filesystem::path> rename_numbered(const std::filesystem::path& from, const std::filesystem::path& base);

// Renames `from` to `to` unless something is already at `to` (EEXIST then).
// Returns 0 or the errno.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the temporary files that write_file_replacing left beside `path`
// when the process writing them ended mid-way (".<name>.*.tmp", plain files
// only). A temporary file that another running process is still writing is
// left alone. Gives how many were removed.
std::size_t remove_stale_temporary_files(const std::filesystem::path& path);

// fsync that counts "not supported on this file system" (EINVAL, ENOTSUP) as
// done: the bytes are written, there is just no flush to wait for. Returns 0
// or the errno of any other failure.
int sync_to_disk(int fd);
// Flushes a folder's entries (a rename or a new name in it) to disk; a folder
// that cannot be opened or flushed is left as it is.
void sync_folder(const std::filesystem::path& folder);
// Tests put a refusing flush in place of fsync; nullptr puts fsync back.
using SyncFunction = int (*)(int fd);
void set_sync_function_for_testing(SyncFunction fn);

}  // namespace tessaroune::support
