#pragma once
// history.json: the transcript history, newest first, at most max_entries
// entries, entries older than the retention window removed. The list lives
// only in the file: every operation reads it, changes it and writes it whole.
//
// Each read-change-write cycle runs under the file's lock (file_lock_for), so
// a clear or delete is never undone by a concurrent append or prune, and no
// append is lost to another one.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "services/paths.h"
#include "support/error.h"
#include "support/time.h"
#include "types/records.h"

namespace tessaroune::services {

inline constexpr std::size_t kMaxHistoryEntries = 100;

// The window of a retention in seconds; none for Indefinite.
std::optional<std::int64_t> retention_window_seconds(types::TranscriptRetention retention);

class HistoryStore {
 public:
  using Entries = std::vector<types::TranscriptEntry>;
  using Now = std::function<support::UnixTime()>;

  // `now` gives the current UTC time for retention (the system clock by
  // default). The file never grows past `max_file_bytes` (the size load reads,
  // kMaxHistoryFileBytes; tests make it small): a write that would drops the
  // oldest entries, whole, until the rest fits.
  explicit HistoryStore(std::filesystem::path path, std::size_t max_entries = kMaxHistoryEntries,
                        Now now = {}, std::uint64_t max_file_bytes = kMaxHistoryFileBytes);

  const std::filesystem::path& path() const { return path_; }
  std::size_t max_entries() const { return max_entries_; }

  // The list, newest first (by the text of createdAt, stable). A missing file
  // is created holding "[]"; a blank, unreadable or too large one gives an
  // empty list and stays as it is. Fails ("failed to read history") when the file cannot be
  // read as UTF-8 text.
  support::Result<Entries> load() const;
  // load and prune_entries as one cycle.
  support::Result<Entries> load_pruned(types::TranscriptRetention retention) const;
  // Writes the list ("failed to write history"), without its oldest entries
  // when the whole would not fit in max_file_bytes. Content of the file that
  // does not read as a history (a file past kMaxHistoryFileBytes included) is
  // first kept as the next history.json.unreadable copy.
  support::Status save(const Entries& entries) const;
  // Writes "[]" when the file is missing; leaves an existing file alone.
  support::Status create_if_missing() const;
  // Returns once a read-change-write cycle under way has ended: for the way out
  // of the app, which must not cut an entry's write short.
  void finish_writes() const;
  // Empties the history (writes "[]").
  support::Status clear() const;
  // Puts the entry first, prunes, saves, gives the list.
  support::Result<Entries> append(types::TranscriptEntry entry, types::TranscriptRetention retention) const;
  // Removes every entry with that id (none is no error), saves, gives the list.
  support::Result<Entries> delete_entry(std::string_view id) const;
  // Removes entries older than the window and keeps the first max_entries;
  // writes the file when that removed something or the file is missing.
  // The list should come from a load in the same cycle: callers that load and
  // prune should use load_pruned, so no change in between is undone.
  support::Result<Entries> prune_entries(Entries entries, types::TranscriptRetention retention) const;

 private:
  support::Result<Entries> load_locked() const;
  // Drops the oldest entries of `entries` that do not fit, then writes the rest.
  support::Status save_locked(Entries& entries) const;
  support::Result<Entries> prune_locked(Entries entries, types::TranscriptRetention retention) const;

  std::filesystem::path path_;
  std::size_t max_entries_;
  std::uint64_t max_file_bytes_;
  Now now_;
  std::shared_ptr<std::mutex> lock_;
};

// The pretty JSON of the longest run of the first (newest) entries that takes
// at most `max_bytes`; `entries` is cut to that run. An entry too large to be
// kept even alone is left out first.
support::Result<std::string> history_text_within(HistoryStore::Entries& entries, std::uint64_t max_bytes);

}  // namespace tessaroune::services
