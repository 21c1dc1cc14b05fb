#include "services/history.h"

#include <algorithm>

#include "services/paths.h"
#include "support/files.h"
#include "support/json_io.h"
#include "support/utf8.h"
#include "types/json.h"

namespace tessaroune::services {

using support::Error;
using support::Result;
using support::Status;
using types::TranscriptRetention;

std::optional<std::int64_t> retention_window_seconds(TranscriptRetention retention) {
  switch (retention) {
    case TranscriptRetention::Indefinite: return std::nullopt;
    case TranscriptRetention::NinetyDays: return 7'776'000;
    case TranscriptRetention::ThirtyDays: return 2'592'000;
    case TranscriptRetention::FourteenDays: return 1'209'600;
    case TranscriptRetention::SevenDays: return 604'800;
  }
  return std::nullopt;
}

namespace {

bool blank(std::string_view text) { return support::trim_white_space(text).empty(); }

// What load accepts as a history: valid UTF-8 that is blank or an array of entries.
bool readable_history(std::string_view bytes) {
  if (!support::is_valid_utf8(bytes)) return false;
  return blank(bytes) || types::transcript_entries_from_json_text(bytes).ok();
}

}  // namespace

HistoryStore::HistoryStore(std::filesystem::path path, std::size_t max_entries, Now now)
    : path_(std::move(path)), max_entries_(max_entries), now_(std::move(now)), lock_(file_lock_for(path_)) {
  if (!now_) now_ = [] { return support::unix_time_from(std::chrono::system_clock::now()); };
}

Status HistoryStore::save_locked(const Entries& entries) const {
  std::string text;
  try {
    text = support::to_pretty_json(types::to_json(entries));
  } catch (const std::exception& ex) {
    return Error(ex.what()).context("failed to serialize history");
  }
  if (Status kept = keep_copy_if_unreadable(path_, kMaxHistoryFileBytes, readable_history); !kept)
    return std::move(kept).error().context("failed to write history");
  if (Status s = support::write_file_replacing(path_, text); !s)
    return std::move(s).error().context("failed to write history");
  return {};
}

Result<HistoryStore::Entries> HistoryStore::load_locked() const {
  if (!support::file_exists(path_)) {
    if (Status s = save_locked({}); !s) return std::move(s).error();
    return Entries{};
  }
  auto read = support::read_file_limited(path_, kMaxHistoryFileBytes);
  if (!read) return std::move(read).error().context("failed to read history");
  // Too large to be a history of at most max_entries: unreadable content,
  // which the next write moves aside.
  if (read->too_large) return Entries{};
  const std::string& bytes = read->bytes;
  if (!support::is_valid_utf8(bytes))
    return Error("stream did not contain valid UTF-8").context("failed to read history");
  if (blank(bytes)) return Entries{};

  auto entries = types::transcript_entries_from_json_text(bytes);
  // Unreadable content shows as an empty history; the next write keeps a copy of it.
  if (!entries) return Entries{};
  std::stable_sort(entries->begin(), entries->end(),
                   [](const types::TranscriptEntry& a, const types::TranscriptEntry& b) {
                     return a.created_at > b.created_at;
                   });
  return std::move(*entries);
}

Result<HistoryStore::Entries> HistoryStore::prune_locked(Entries entries, TranscriptRetention retention) const {
  const std::size_t before = entries.size();
  if (auto window = retention_window_seconds(retention)) {
    support::UnixTime now = now_();
    support::UnixTime cutoff{now.seconds - *window, now.nanos};
    std::erase_if(entries, [&](const types::TranscriptEntry& e) {
      auto created = support::parse_rfc3339(e.created_at);
      return created && *created < cutoff;
    });
  }
  if (entries.size() > max_entries_) entries.resize(max_entries_);
  if (entries.size() != before || !support::file_exists(path_)) {
    if (Status s = save_locked(entries); !s) return std::move(s).error();
  }
  return entries;
}

Result<HistoryStore::Entries> HistoryStore::load() const {
  std::lock_guard guard(*lock_);
  return load_locked();
}

Result<HistoryStore::Entries> HistoryStore::load_pruned(TranscriptRetention retention) const {
  std::lock_guard guard(*lock_);
  auto entries = load_locked();
  if (!entries) return entries;
  return prune_locked(std::move(*entries), retention);
}

Status HistoryStore::save(const Entries& entries) const {
  std::lock_guard guard(*lock_);
  return save_locked(entries);
}

Status HistoryStore::create_if_missing() const {
  std::lock_guard guard(*lock_);
  if (support::file_exists(path_)) return {};
  return save_locked({});
}

Status HistoryStore::clear() const { return save({}); }

Result<HistoryStore::Entries> HistoryStore::append(types::TranscriptEntry entry,
                                                   TranscriptRetention retention) const {
  std::lock_guard guard(*lock_);
  auto entries = load_locked();
  if (!entries) return entries;
  entries->insert(entries->begin(), std::move(entry));
  auto pruned = prune_locked(std::move(*entries), retention);
  if (!pruned) return pruned;
  if (Status s = save_locked(*pruned); !s) return std::move(s).error();
  return pruned;
}

Result<HistoryStore::Entries> HistoryStore::delete_entry(std::string_view id) const {
  std::lock_guard guard(*lock_);
  auto entries = load_locked();
  if (!entries) return entries;
  std::erase_if(*entries, [&](const types::TranscriptEntry& e) { return e.id == id; });
  if (Status s = save_locked(*entries); !s) return std::move(s).error();
  return entries;
}

Result<HistoryStore::Entries> HistoryStore::prune_entries(Entries entries, TranscriptRetention retention) const {
  std::lock_guard guard(*lock_);
  return prune_locked(std::move(entries), retention);
}

}  // namespace tessaroune::services
