// The history store on temporary folders: loading, ordering, retention, the
// cap, deletes, failures, unreadable copies, and concurrent cycles.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "fakes/refused_sync.h"
#include "fakes/temp_folder.h"
#include "services/history.h"
#include "support/files.h"
#include "support/json_io.h"
#include "support/time.h"
#include "types/json.h"

namespace tessaroune {
namespace {

using services::HistoryStore;
using support::format_error_chain;
using testing::fixture;
using testing::read_bytes;
using testing::TempFolder;
using testing::write_bytes;
using types::TranscriptEntry;
using types::TranscriptRetention;
using Entries = std::vector<TranscriptEntry>;

// 2025-03-10T00:00:00Z
constexpr std::int64_t kNow = 1741564800;
constexpr std::int64_t kDay = 86400;

std::string at(std::int64_t seconds, std::uint32_t nanos = 0) {
  return support::format_rfc3339_utc(support::UnixTime{seconds, nanos});
}

TranscriptEntry entry(std::string id, std::string created_at) {
  return TranscriptEntry{std::move(id), "text", std::move(created_at), "base.en", 1000};
}

std::vector<std::string> ids(const Entries& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

std::string pretty(const Entries& entries) { return support::to_pretty_json(types::to_json(entries)); }

class HistoryStoreTest : public ::testing::Test {
 protected:
  TempFolder dir;
  std::filesystem::path file = dir / "history.json";
  std::filesystem::path kept = dir / "history.json.unreadable";
  HistoryStore store{file, services::kMaxHistoryEntries, [] { return support::UnixTime{kNow, 0}; }};

  template <class R>
  R ok(support::Result<R> result) {
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : format_error_chain(result.error()));
    return result.ok() ? std::move(*result) : R{};
  }
};

TEST_F(HistoryStoreTest, MissingFileIsCreatedEmpty) {
  EXPECT_TRUE(ok(store.load()).empty());
  EXPECT_EQ(read_bytes(file), fixture("history_empty.json"));
}

TEST_F(HistoryStoreTest, HistoryFileRoundTrips) {
  write_bytes(file, fixture("history_two_entries.json"));
  Entries loaded = ok(store.load());
  ASSERT_EQ(loaded.size(), 2u);
  std::filesystem::remove(file);
  ASSERT_TRUE(store.save(loaded).ok());
  EXPECT_EQ(read_bytes(file), fixture("history_two_entries.json"));
}

TEST_F(HistoryStoreTest, BlankOrUnreadableFilesLoadEmptyAndStayUnchanged) {
  const std::vector<std::string> contents{
      "",
      "  \n\n \t\r\n",
      "\xe3\x80\x80\n\xc2\xa0",  // ideographic space, no-break space
      R"([{"id":"a","text":"b","createdAt":"c","modelId":"d","durationMs":1},{"id":"x","text":"y"}])",
      R"([{"id":"a","text":"b","createdAt":"c","modelId":"d","durationMs":null}])",
      R"({"id":"a"})",
      "[",
      "[] []",
  };
  for (const auto& content : contents) {
    write_bytes(file, content);
    EXPECT_TRUE(ok(store.load()).empty()) << content;
    EXPECT_TRUE(ok(store.load_pruned(TranscriptRetention::SevenDays)).empty()) << content;
    EXPECT_EQ(read_bytes(file), content);
  }
}

TEST_F(HistoryStoreTest, AppendAfterAnUnreadableFileKeepsItsBytesBeside) {
  const std::string malformed = R"([{"id":"a","text":"b","createdAt":"c","durationMs":1}])";
  write_bytes(file, malformed);
  TranscriptEntry fresh = entry("new", at(kNow));
  EXPECT_EQ(ids(ok(store.append(fresh, TranscriptRetention::Indefinite))), std::vector<std::string>{"new"});
  EXPECT_EQ(read_bytes(file), pretty({fresh}));
  EXPECT_EQ(read_bytes(kept), malformed);
}

TEST_F(HistoryStoreTest, ClearingABlankFileKeepsNoCopy) {
  write_bytes(file, " \n");
  ASSERT_TRUE(store.clear().ok());
  EXPECT_EQ(read_bytes(file), "[]");
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST_F(HistoryStoreTest, LoadSortsNewestFirstByTheTextOfCreatedAt) {
  struct Case {
    Entries file;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {{entry("jan1", "2025-01-01T00:00:00+00:00"), entry("jan2", "2025-01-02T00:00:00+00:00")}, {"jan2", "jan1"}},
      // equal texts keep their file order
      {{entry("a", "2025-01-01T00:00:00+00:00"), entry("b", "2025-01-01T00:00:00+00:00"),
        entry("c", "2025-01-01T00:00:00+00:00")},
       {"a", "b", "c"}},
      // the longer of two texts where one starts the other comes first; texts, not moments
      {{entry("whole", "2025-01-01T00:00:00"), entry("fraction", "2025-01-01T00:00:00.5+00:00"),
        entry("word", "not a date")},
       {"word", "fraction", "whole"}},
  };
  for (const auto& c : cases) {
    write_bytes(file, pretty(c.file));
    EXPECT_EQ(ids(ok(store.load())), c.expected);
  }
}

TEST_F(HistoryStoreTest, RetentionRemovesOnlyEntriesBeforeTheCutOff) {
  const Entries entries{
      entry("six-days", at(kNow - 6 * kDay)),
      entry("at-cut-off", at(kNow - 7 * kDay)),
      entry("just-before", at(kNow - 7 * kDay - 1, 999'999'999)),
      entry("eight-days", at(kNow - 8 * kDay)),
      entry("offset-form", "2025-03-03T01:00:00+02:00"),  // 2025-03-02T23:00Z: before the cut-off
      entry("not-a-date", "last tuesday"),
  };
  struct Case {
    TranscriptRetention retention;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases{
      {TranscriptRetention::Indefinite, ids(entries)},
      {TranscriptRetention::NinetyDays, ids(entries)},
      {TranscriptRetention::SevenDays, {"six-days", "at-cut-off", "not-a-date"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store.save(entries).ok());
    Entries pruned = ok(store.prune_entries(entries, c.retention));
    EXPECT_EQ(ids(pruned), c.kept);
    EXPECT_EQ(read_bytes(file), pretty(pruned));
  }
  // Windows are plain seconds.
  EXPECT_EQ(services::retention_window_seconds(TranscriptRetention::NinetyDays), 7'776'000);
  EXPECT_EQ(services::retention_window_seconds(TranscriptRetention::ThirtyDays), 2'592'000);
  EXPECT_EQ(services::retention_window_seconds(TranscriptRetention::FourteenDays), 1'209'600);
  EXPECT_EQ(services::retention_window_seconds(TranscriptRetention::SevenDays), 604'800);
  EXPECT_FALSE(services::retention_window_seconds(TranscriptRetention::Indefinite).has_value());
}

TEST_F(HistoryStoreTest, PruneWritesOnlyWhenItChangedTheListOrTheFileIsMissing) {
  // Hand-written layout: a rewrite would show.
  const std::string layout = R"([{"id":"a","text":"t","createdAt":"2025-03-09T00:00:00+00:00","modelId":"m","durationMs":1}])";
  write_bytes(file, layout);
  Entries loaded = ok(store.load());
  EXPECT_EQ(ids(ok(store.prune_entries(loaded, TranscriptRetention::SevenDays))), std::vector<std::string>{"a"});
  EXPECT_EQ(read_bytes(file), layout);

  std::filesystem::remove(file);
  ok(store.prune_entries(loaded, TranscriptRetention::SevenDays));
  EXPECT_EQ(read_bytes(file), pretty(loaded));
}

TEST_F(HistoryStoreTest, AppendCapsAtOneHundredEntries) {
  Entries entries;
  for (int i = 0; i < 100; ++i) entries.push_back(entry("e" + std::to_string(i), at(kNow - 1000 + i)));
  ASSERT_TRUE(store.save(entries).ok());
  Entries after = ok(store.append(entry("newest", at(kNow)), TranscriptRetention::Indefinite));
  ASSERT_EQ(after.size(), 100u);
  EXPECT_EQ(after.front().id, "newest");
  // loaded newest first, so the oldest (e0) is the one dropped
  EXPECT_EQ(after.back().id, "e1");
  EXPECT_EQ(ok(store.load()).size(), 100u);
}

TEST_F(HistoryStoreTest, AppendPutsTheNewEntryFirstWhateverItsDate) {
  ASSERT_TRUE(store.save({entry("recent", at(kNow - 10))}).ok());
  Entries after = ok(store.append(entry("older", at(kNow - 100)), TranscriptRetention::Indefinite));
  EXPECT_EQ(ids(after), (std::vector<std::string>{"older", "recent"}));
  EXPECT_EQ(read_bytes(file), pretty(after));
  EXPECT_EQ(ids(ok(store.load())), (std::vector<std::string>{"recent", "older"}));
}

TEST_F(HistoryStoreTest, AppendAppliesTheRetention) {
  ASSERT_TRUE(store.save({entry("old", at(kNow - 20 * kDay)), entry("mid", at(kNow - 10 * kDay))}).ok());
  Entries after = ok(store.append(entry("new", at(kNow)), TranscriptRetention::FourteenDays));
  EXPECT_EQ(ids(after), (std::vector<std::string>{"new", "mid"}));
  EXPECT_EQ(read_bytes(file), pretty(after));
}

TEST_F(HistoryStoreTest, DeleteEntry) {
  // A rewrite normalises this layout, so a write shows even when nothing changed.
  const std::string layout =
      R"([{"id":"a","text":"t","createdAt":"2025-03-09T00:00:03+00:00","modelId":"m","durationMs":1,"extra":1},)"
      R"({"id":"b","text":"t","createdAt":"2025-03-09T00:00:02+00:00","modelId":"m","durationMs":1},)"
      R"({"id":"a","text":"t","createdAt":"2025-03-09T00:00:01+00:00","modelId":"m","durationMs":1}])";
  write_bytes(file, layout);
  Entries unchanged = ok(store.delete_entry("A"));
  EXPECT_EQ(ids(unchanged), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(read_bytes(file), pretty(unchanged));

  EXPECT_EQ(ids(ok(store.delete_entry("a"))), std::vector<std::string>{"b"});
  EXPECT_EQ(ids(ok(store.load())), std::vector<std::string>{"b"});
}

TEST_F(HistoryStoreTest, AFolderInPlaceOfTheFileGoesAsideAtTheNextWrite) {
  std::filesystem::create_directories(file / "inside");
  auto loaded = store.load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->empty());
  EXPECT_TRUE(std::filesystem::is_directory(file));
  auto appended = store.append(entry("x", at(kNow)), TranscriptRetention::Indefinite);
  ASSERT_TRUE(appended.ok());
  EXPECT_EQ(ids(*appended), std::vector<std::string>{"x"});
  EXPECT_EQ(read_bytes(file), pretty(*appended));
  EXPECT_TRUE(std::filesystem::is_directory(kept / "inside"));
}

TEST_F(HistoryStoreTest, FailuresNameTheStepAndWriteNothing) {
  write_bytes(file, "[]");
  fakes::RefusedSync refused("history.json");
  struct Case {
    std::string name;
    std::function<support::Status()> run;
    std::string error;
  };
  auto status_of = [](auto result) -> support::Status {
    if (result.ok()) return {};
    return std::move(result).error();
  };
  const std::string refused_write = "failed to write history: Input/output error (os error 5)";
  const std::vector<Case> cases{
      {"append", [&] { return status_of(store.append(entry("x", at(kNow)), TranscriptRetention::Indefinite)); },
       refused_write},
      {"delete", [&] { return status_of(store.delete_entry("x")); }, refused_write},
      {"save", [&] { return store.save({entry("x", at(kNow))}); }, refused_write},
      {"clear", [&] { return store.clear(); }, refused_write},
  };
  for (const auto& c : cases) {
    support::Status s = c.run();
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(format_error_chain(s.error()), c.error) << c.name;
    EXPECT_EQ(read_bytes(file), "[]") << c.name;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1)
        << c.name;
  }

  std::filesystem::remove(file);
  const std::string not_utf8 = "[\"\xc3\x28\"]";
  write_bytes(file, not_utf8);
  auto appended = store.append(entry("x", at(kNow)), TranscriptRetention::Indefinite);
  ASSERT_FALSE(appended.ok());
  EXPECT_EQ(format_error_chain(appended.error()), "failed to read history: stream did not contain valid UTF-8");
  EXPECT_EQ(read_bytes(file), not_utf8);
}

TEST_F(HistoryStoreTest, ClearingAnUnreadableFileKeepsItsBytes) {
  const std::string not_utf8 = "[\"\xc3\x28\"]";
  write_bytes(file, not_utf8);
  ASSERT_TRUE(store.clear().ok());
  EXPECT_EQ(read_bytes(file), "[]");
  EXPECT_EQ(read_bytes(kept), not_utf8);
}

TEST_F(HistoryStoreTest, EveryDamageKeepsItsOwnCopy) {
  const std::vector<std::pair<std::string, std::filesystem::path>> damages{
      {R"([{"id":"first damage"}])", kept},
      {R"([{"id":"second damage"}])", dir / "history.json.unreadable.2"},
  };
  for (const auto& [content, copy] : damages) {
    write_bytes(file, content);
    ok(store.append(entry("new", at(kNow)), TranscriptRetention::Indefinite));
  }
  for (const auto& [content, copy] : damages) EXPECT_EQ(read_bytes(copy), content);
}

TEST_F(HistoryStoreTest, AFileTooLargeReadsEmptyAndTheNextWriteMovesItAside) {
  // Far past the limit and mostly a hole: never read, never copied.
  write_bytes(file, "[");
  ASSERT_EQ(::truncate(file.c_str(), off_t{1} << 30), 0);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  EXPECT_TRUE(ok(store.load()).empty());
  EXPECT_TRUE(ok(store.load_pruned(TranscriptRetention::SevenDays)).empty());
  struct stat still {};
  ASSERT_EQ(::stat(file.c_str(), &still), 0);
  EXPECT_EQ(still.st_ino, before.st_ino);

  TranscriptEntry fresh = entry("new", at(kNow));
  EXPECT_EQ(ids(ok(store.append(fresh, TranscriptRetention::Indefinite))), std::vector<std::string>{"new"});
  EXPECT_EQ(read_bytes(file), pretty({fresh}));
  struct stat aside {};
  ASSERT_EQ(::stat(kept.c_str(), &aside), 0);
  EXPECT_EQ(aside.st_ino, before.st_ino) << "renamed, not copied";
  EXPECT_EQ(aside.st_size, off_t{1} << 30);
}

TEST_F(HistoryStoreTest, CreateIfMissingLeavesAnExistingFileAlone) {
  ASSERT_TRUE(store.create_if_missing().ok());
  EXPECT_EQ(read_bytes(file), "[]");
  write_bytes(file, "not json");
  ASSERT_TRUE(store.create_if_missing().ok());
  EXPECT_EQ(read_bytes(file), "not json");
}

// Appends, deletes, clears and prunes from many threads at once, each through
// its own copy of the store. Every cycle is stamped with a global counter at
// its start and end; from those stamps the test knows which changes certainly
// came before which, and checks that none was undone and nothing was lost.
TEST(HistoryFileSize, TheWriterStaysWithinWhatTheReaderReads) {
  // Big transcripts: the oldest entries go, whole, so that the file always
  // reads back; every entry kept is unchanged. A store with a small limit
  // stands for the real one (kMaxHistoryFileBytes).
  constexpr std::uint64_t kLimit = 40000;
  struct Case {
    std::string name;
    std::vector<std::size_t> text_sizes;  // oldest first, each appended in turn
    std::vector<std::string> kept;        // ids, newest first
  };
  const std::vector<Case> cases{
      {"all fit", {1000, 2000, 3000}, {"e2", "e1", "e0"}},
      {"the oldest go", {15000, 15000, 15000, 15000}, {"e3", "e2"}},
      {"one big entry pushes out many small ones", {100, 100, 100, 100, 39700}, {"e4"}},
      {"an entry too large even alone is left out", {100, 200, 60000}, {"e1", "e0"}},
      {"control characters that grow sixfold", {3000, 3000, 3000}, {"e2", "e1"}},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    HistoryStore store(dir / "history.json", services::kMaxHistoryEntries, [] { return support::UnixTime{kNow, 0}; },
                       kLimit);
    std::map<std::string, std::string> texts;
    Entries last;
    for (std::size_t i = 0; i < c.text_sizes.size(); ++i) {
      const std::string id = "e" + std::to_string(i);
      const bool controls = c.name.starts_with("control");
      texts[id] = std::string(c.text_sizes[i], controls ? '\x01' : static_cast<char>('a' + i));
      auto appended = store.append({id, texts[id], at(kNow - 100 + static_cast<std::int64_t>(i)), "base.en", 1000},
                                   TranscriptRetention::Indefinite);
      ASSERT_TRUE(appended.ok()) << c.name;
      last = *appended;
      EXPECT_LE(std::filesystem::file_size(dir / "history.json"), kLimit) << c.name << " after " << id;
    }
    EXPECT_EQ(ids(last), c.kept) << c.name;
    auto loaded = store.load();
    ASSERT_TRUE(loaded.ok()) << c.name;
    EXPECT_EQ(*loaded, last) << c.name << ": what the page was sent is what the file holds";
    for (const auto& e : *loaded) EXPECT_EQ(e.text, texts[e.id]) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "history.json.unreadable")) << c.name;
  }
}

TEST(HistoryConcurrency, CyclesNeverUndoEachOther) {
  TempFolder dir;
  const auto file = dir / "history.json";
  const auto now = [] { return support::unix_time_from(std::chrono::system_clock::now()); };
  HistoryStore shared(file, 100000, now);
  ASSERT_TRUE(shared.create_if_missing().ok());

  std::atomic<std::uint64_t> clock{0};
  struct Span {
    std::uint64_t start, end;
  };
  std::mutex record_mutex;
  std::map<std::string, Span> appended;   // id -> its append cycle
  std::map<std::string, Span> deleted;    // id -> its delete cycle
  std::vector<Span> clears;
  std::atomic<bool> unparsable{false};
  std::atomic<bool> failed{false};

  constexpr int kAppenders = 4, kPerAppender = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kAppenders; ++t) {
    threads.emplace_back([&, t] {
      // copies share the file's lock, and so do separate stores on the same file
      HistoryStore store = t % 2 == 0 ? shared : HistoryStore(file, 100000, now);
      for (int i = 0; i < kPerAppender; ++i) {
        std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        // some entries are old enough for the pruner to remove
        std::string created = i % 10 == 9 ? "2001-01-01T00:00:00+00:00" : support::now_rfc3339_utc();
        std::uint64_t start = clock++;
        auto result = store.append(TranscriptEntry{id, "x", created, "m", 1}, TranscriptRetention::Indefinite);
        std::uint64_t end = clock++;
        if (!result.ok()) failed = true;
        if (created.starts_with("2001")) continue;
        std::lock_guard lock(record_mutex);
        appended[id] = {start, end};
      }
    });
  }
  threads.emplace_back([&] {  // deletes every third entry of appender 0 once it exists
    HistoryStore store(file, 100000, now);
    for (int i = 0; i < kPerAppender; i += 3) {
      std::string id = "t0-" + std::to_string(i);
      for (int tries = 0; tries < 2000; ++tries) {
        {
          std::lock_guard lock(record_mutex);
          if (appended.count(id)) break;
        }
        std::this_thread::yield();
      }
      std::uint64_t start = clock++;
      if (!store.delete_entry(id).ok()) failed = true;
      std::uint64_t end = clock++;
      std::lock_guard lock(record_mutex);
      deleted[id] = {start, end};
    }
  });
  threads.emplace_back([&] {  // clears a few times
    HistoryStore store(file, 100000, now);
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
      std::uint64_t start = clock++;
      if (!store.clear().ok()) failed = true;
      std::uint64_t end = clock++;
      std::lock_guard lock(record_mutex);
      clears.push_back({start, end});
    }
  });
  threads.emplace_back([&] {  // prunes
    HistoryStore store(file, 100000, now);
    for (int i = 0; i < 60; ++i)
      if (!store.load_pruned(TranscriptRetention::NinetyDays).ok()) failed = true;
  });
  std::atomic<bool> done{false};
  std::thread reader([&] {  // the file always holds a whole history
    while (!done) {
      auto bytes = support::read_file(file);
      if (bytes.ok() && !types::transcript_entries_from_json_text(*bytes).ok()) unparsable = true;
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  reader.join();

  ASSERT_FALSE(failed);
  EXPECT_FALSE(unparsable);
  auto final_list = shared.load();
  ASSERT_TRUE(final_list.ok());
  std::set<std::string> present;
  for (const auto& e : *final_list) present.insert(e.id);

  for (const auto& [id, span] : appended) {
    bool cleared_after = false, cleared_surely_after = false;
    for (const auto& c : clears) {
      cleared_after |= c.end > span.start;          // may have come after the append
      cleared_surely_after |= c.start > span.end;   // certainly came after it
    }
    auto del = deleted.find(id);
    bool deleted_after = del != deleted.end() && del->second.end > span.start;
    bool deleted_surely_after = del != deleted.end() && del->second.start > span.end;
    if (!cleared_after && !deleted_after) {
      EXPECT_TRUE(present.count(id)) << "lost append " << id;
    }
    if (cleared_surely_after) {
      EXPECT_FALSE(present.count(id)) << "clear undone for " << id;
    }
    if (deleted_surely_after) {
      EXPECT_FALSE(present.count(id)) << "delete undone for " << id;
    }
  }
}

}  // namespace
}  // namespace tessaroune
