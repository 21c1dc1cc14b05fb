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

HistoryStore::HistoryStore(std::filesystem::path path, std::size_t max_entries, Now now, std::uint64_t max_file_bytes)
    : path_(std::move(path)),
      max_entries_(max_entries),
      max_file_bytes_(max_file_bytes),
      now_(std::move(now)),
      lock_(file_lock_for(path_)) {
  if (!now_) now_ = [] { return support::unix_time_from(std::chrono::system_clock::now()); };
}

namespace {

Result<std::string> serialize(const HistoryStore::Entries& entries, std::size_t count) {
  try {
    const auto first = entries.begin();
    const HistoryStore::Entries part(first, first + static_cast<std::ptrdiff_t>(count));
    return support::to_pretty_json(types::to_json(part));
  } catch (const std::exception& ex) {
    return Error(ex.what()).context("failed to serialize history");
  }
}

}  // namespace

Result<std::string> history_text_within(HistoryStore::Entries& entries, std::uint64_t max_bytes) {
  auto text = serialize(entries, entries.size());
  if (!text || text->size() <= max_bytes) return text;
  // An entry that could never be kept, even alone, is left out rather than
  // making room for it by dropping the entries after it.
  std::vector<types::TranscriptEntry> one(1);
  for (auto it = entries.begin(); it != entries.end();) {
    one[0] = *it;
    auto alone = serialize(one, 1);
    if (!alone) return alone;
    it = alone->size() > max_bytes ? entries.erase(it) : it + 1;
  }
  text = serialize(entries, entries.size());
  if (!text || text->size() <= max_bytes) return text;
  // The longest run of newest entries that fits: the oldest go first, as
  // retention drops them, and no entry is ever cut.
  std::size_t fits = 0, too_many = entries.size();
  std::string kept = "[]";
  while (too_many - fits > 1) {
    std::size_t mid = fits + (too_many - fits) / 2;
    auto tried = serialize(entries, mid);
    if (!tried) return tried;
    if (tried->size() <= max_bytes) {
      fits = mid;
      kept = std::move(*tried);
    } else {
      too_many = mid;
    }
  }
  entries.resize(fits);
  return kept;
}

Status HistoryStore::save_locked(Entries& entries) const {
  auto serialized = history_text_within(entries, max_file_bytes_);
  if (!serialized) return std::move(serialized).error();
  const std::string& text = *serialized;
  if (Status kept = keep_copy_if_unreadable(path_, kMaxHistoryFileBytes, readable_history); !kept)
    return std::move(kept).error().context("failed to write history");
  if (Status s = support::write_file_replacing(path_, text); !s)
    return std::move(s).error().context("failed to write history");
  return {};
}

Result<HistoryStore::Entries> HistoryStore::load_locked() const {
  if (!support::file_exists(path_)) {
    Entries none;
    if (Status s = save_locked(none); !s) return std::move(s).error();
    return none;
  }
  // What a link leads to that cannot be read as a history is no damage to
  // report: it shows as an empty history and the next write sets the link aside.
  const bool link = support::is_link(path_);
  auto read = support::read_file_limited(path_, kMaxHistoryFileBytes);
  if (!read) {
    if (link) return Entries{};
    return std::move(read).error().context("failed to read history");
  }
  // Too large to be a history of at most max_entries, or no file at all:
  // unreadable content, which the next write moves aside.
  if (read->too_large || read->not_regular) return Entries{};
  const std::string& bytes = read->bytes;
  if (!support::is_valid_utf8(bytes)) {
    if (link) return Entries{};
    return Error("stream did not contain valid UTF-8").context("failed to read history");
  }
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
  Entries copy = entries;
  return save_locked(copy);
}

Status HistoryStore::create_if_missing() const {
  std::lock_guard guard(*lock_);
  // A FIFO, socket, device or folder in the file's place holds no history:
  // it goes aside and an empty history takes its place.
  if (auto aside = set_aside_if_not_a_file(path_); !aside)
    return std::move(aside).error().context("failed to write history");
  if (support::file_exists(path_)) return {};
  Entries none;
  return save_locked(none);
}

void HistoryStore::finish_writes() const { std::lock_guard guard(*lock_); }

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
