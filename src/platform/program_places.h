#pragma once
// Whether a place may be trusted to hold a program this process starts, and
// finding programs on PATH by that rule: the folders of PATH that nobody but
// their owner (this user or root) may change are the only ones searched, by
// this process and by every program it starts (they get a PATH of those
// folders only), so a program another user planted is never found.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/unique_fd.h"

namespace tessaroune::platform {

// Where a judged walk to a place ended: the last entry, open (O_PATH) without
// following it, or why the place may not be trusted.
struct JudgedPlace {
  std::optional<std::string> why;
  support::UniqueFd file;
  // The walk stopped at a name that is not there: whether another user could
  // put it there (the folder that lacks it is theirs, or open to them).
  bool missing = false;
  std::optional<std::string> others_may_create;
  // The walk stopped at a folder this user may not look into (EACCES), itself
  // in good order: nobody else can put anything there that this user could run.
  bool closed = false;
};

// Walks to base / relative and judges it (see untrusted_place).
JudgedPlace judge_place(const std::filesystem::path& base, const std::filesystem::path& relative);

// Why `base` / `relative` may not be trusted as a place of a program: nullopt
// when every folder from the file system's root to the last entry, and the
// last entry itself, belong to this user or to root and only their owner may
// write them. A symbolic link on the way is judged as well (its owner, and
// every folder on the way to what it leads to, from its own folder). One
// exception: a root-owned sticky folder (/tmp) may be writable by all where it
// stands above `base`, or on the way to what a link leads to, since nobody may
// remove or rename there what is this user's or root's; never as `base`, below
// it, or as the last entry. (The last entry may be a file of any kind; the
// folders must be folders.) With an empty `relative` the last entry is `base`
// itself. `base` is absolute.
std::optional<std::string> untrusted_place(const std::filesystem::path& base, const std::filesystem::path& relative);

// Why another user could put a program in `folder` before a search finds one
// of ours after it: the folder is theirs or open to them, or it is missing
// where they could make it. nullopt when nobody but its owner can; a folder
// this user may not look into is judged by its owner and mode as any other
// (nothing in it can be started by this user). A relative folder is refused.
std::optional<std::string> folder_open_to_others(const std::filesystem::path& folder);

// A PATH value judged folder by folder.
struct JudgedPath {
  std::vector<std::filesystem::path> kept;  // in order, each once
  struct Dropped {
    std::string entry;  // as PATH has it ("" for an empty entry)
    std::string why;
  };
  std::vector<Dropped> dropped;
};
// Relative and empty entries ("." included) are dropped, and so is every
// folder folder_open_to_others refuses.
JudgedPath judge_path(std::string_view path_value);

// `environment` with its PATH made of the judged folders of its PATH only
// (unchanged without a PATH). Each folder dropped is said on stderr, once in
// the life of this process.
std::vector<std::string> with_judged_path(std::vector<std::string> environment);

// What a search of PATH for a program found.
struct ProgramOnPath {
  std::filesystem::path folder;  // absolute
  std::filesystem::path path;    // folder / name
  // Why it may not be started: its folder was dropped from PATH (no program
  // was found in a kept one), or the file, or a link on the way, may not be
  // trusted. nullopt: it may.
  std::optional<std::string> untrusted;
};
// The first regular file this process may execute named `name` in the kept
// folders of `path_value`, as execvp would look through them. Without one,
// the first such file in a dropped absolute folder, with the folder's reason
// (so that a program that is there is said to be refused, not missing).
// nullopt: none anywhere. `name` must be a plain file name.
std::optional<ProgramOnPath> find_on_path(std::string_view name, std::string_view path_value);
// The same on this process's PATH (/bin:/usr/bin without one).
std::optional<ProgramOnPath> find_on_path(std::string_view name);

// What error texts say of a program found on PATH: «xclip is not installed»,
// «xclip at /opt/x/xclip may not be used: /opt/x may be changed by others»;
// nullopt when it may be used.
std::optional<std::string> program_unusable(std::string_view name, const std::optional<ProgramOnPath>& found);

}  // namespace tessaroune::platform
