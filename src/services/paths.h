#pragma once
// Where Tessaroune keeps its data: one folder for model files and three JSON
// files inside the per-user application data directory
// ($XDG_DATA_HOME, else ~/.local/share, joined with kAppIdentifier).

#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/unique_fd.h"

namespace tessaroune::services {

// The application's reverse-DNS identifier; it names the data directory.
inline constexpr std::string_view kAppIdentifier = "com.tessaroune.app";

// What the data directory is resolved from.
struct DataDirSources {
  std::optional<std::string> xdg_data_home;  // $XDG_DATA_HOME
  std::optional<std::string> home;           // $HOME, else the password database
};

// This process's environment (and the password database when HOME is unset).
DataDirSources data_dir_sources_from_process();

// $XDG_DATA_HOME when it is set to an absolute path, else <home>/.local/share,
// joined with kAppIdentifier. Fails when neither gives a folder.
support::Result<std::filesystem::path> resolve_app_data_dir(const DataDirSources& sources);

struct AppPaths {
  std::filesystem::path models_dir;
  std::filesystem::path settings_path;
  std::filesystem::path models_state_path;
  std::filesystem::path history_path;

  // Resolves the data directory of this process and creates its "models"
  // folder (with every missing parent), readable by the user only (0700):
  // the data directory and its "models" folder are made so also when an
  // earlier version left them open to others. Temporary files that an
  // earlier run left mid-write beside the data files are removed; no JSON
  // file is touched.
  static support::Result<AppPaths> create();
  static support::Result<AppPaths> create(const DataDirSources& sources);
  // The same inside a given data directory.
  static support::Result<AppPaths> create_in(const std::filesystem::path& data_dir);

  bool operator==(const AppPaths&) const = default;
};

// The lock that serialises read-modify-write cycles on one data file. Every
// caller that names the same file (after making the path absolute and normal)
// gets the same mutex, so copies of a store, and separate stores on the same
// file, exclude each other.
std::shared_ptr<std::mutex> file_lock_for(const std::filesystem::path& path);

// The largest data files that are read. A larger file is unreadable content:
// it is moved aside (see keep_copy_if_unreadable) and the defaults are used.
inline constexpr std::uint64_t kMaxSettingsFileBytes = 16ull << 20;
inline constexpr std::uint64_t kMaxModelsStateFileBytes = 16ull << 20;
inline constexpr std::uint64_t kMaxHistoryFileBytes = 64ull << 20;

// Before a data file that does not read as its records is replaced, its bytes
// are kept beside it as "<name>.unreadable", or "<name>.unreadable.2", ".3"
// and so on when earlier copies are there: no copy ever replaces another.
// Blank content (only white space) holds nothing worth keeping and is not copied.
std::filesystem::path unreadable_copy_path(const std::filesystem::path& path);
// Keeps `bytes` as the next free unreadable copy of `path` and gives its name.
support::Result<std::filesystem::path> keep_unreadable_copy(const std::filesystem::path& path,
                                                            std::string_view bytes);
// Sets aside what stands at a data file's name when it cannot be a data file:
// a FIFO, socket, device or folder, directly or where a link leads, and a link
// that leads nowhere readable (a loop, a file this user cannot read). The name
// itself is renamed to the next unreadable copy's name, inside the data
// folder: a link is moved, never what it leads to. A missing file, a link to a
// missing file and a regular file are left alone. Gives whether something was
// set aside; nothing is ever opened, so nothing can block.
support::Result<bool> set_aside_if_not_a_file(const std::filesystem::path& path);
// Opens a file the application makes for itself in its data folder (a
// download's temporary file, the data folder's lock) for reading and writing,
// creating it with mode 0600. It is never opened through a symbolic link and
// never waited for: what stands at the name and is not a regular file (a
// link, whatever it leads to; a FIFO, socket, device or folder), and a regular
// file that is another user's or has another name too (a hard link), is first
// set aside as the next unreadable copy, named on stderr, and a file of our
// own takes its place. `fresh`: a regular file there (one an earlier run left) is
// removed first, so that the file opened is new and empty and no other name
// of it is written; otherwise the one there is opened as it is.
support::Result<support::UniqueFd> open_own_file(const std::filesystem::path& path, bool fresh);
// Reads the file at `path` and sets aside what does not read as the records
// (`readable` says), before a write replaces it:
// - what set_aside_if_not_a_file sets aside;
// - a file larger than `max_bytes`: renamed, not read;
// - a link whose file is too large or does not read as the records: the link
//   is renamed and the file it leads to stays as it is;
// - a regular file whose bytes do not read as the records: its bytes are kept
//   as the next unreadable copy.
// A file that is missing or cannot be read is left to the write that follows.
// Each copy is named on stderr.
support::Status keep_copy_if_unreadable(const std::filesystem::path& path, std::uint64_t max_bytes,
                                        const std::function<bool(std::string_view)>& readable);

}  // namespace tessaroune::services
