#pragma once
// Whole-file reading and crash-safe whole-file writing.

#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.h"

namespace tessaroune::support {

// The text of errno value `err` («No such file or directory (os error 2)»).
std::string os_error_text(int err);
// An Error whose message is os_error_text(err).
Error os_error(int err);

Result<std::string> read_file(const std::filesystem::path& path);

// Whether anything is at `path` (a file, a folder, or what a link leads to).
// A place that cannot be looked at counts as missing.
bool file_exists(const std::filesystem::path& path);

// Writes `bytes` to a temporary file in the same folder, flushes it to disk and
// renames it over `path`, so a reader sees either the old or the new content,
// never a mix or a truncated file. The temporary file is removed on failure.
// Fails where a plain write would (a missing folder, a folder in place of the
// file, a read-only target). A new file gets mode 0666 minus the umask; an
// existing file keeps its mode. A symbolic link is followed: the file it
// leads to is replaced and the link stays.
Status write_file_replacing(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tessaroune::support
