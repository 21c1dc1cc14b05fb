// What the data files rely on in support/files beyond the basics: private
// file modes, links, numbered copies, size limits, the flush, the clean-up of
// temporary files and whole content under concurrent writers.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fakes/special_files.h"
#include "fakes/temp_folder.h"
#include "support/files.h"

namespace tessaroune::support {
namespace {

using testing::TempFolder;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(WriteFileReplacingModes, DataFilesArePrivateToTheirOwner) {
  TempFolder dir;
  mode_t old = ::umask(022);
  ASSERT_TRUE(write_file_replacing(dir / "new.json", "{}").ok());
  ::umask(old);
  EXPECT_EQ(mode_of(dir / "new.json"), 0600u);

  // An existing file loses what group and others could do; a mode the user
  // made stricter stays.
  const std::vector<std::pair<mode_t, mode_t>> cases{
      {0644, 0600}, {0666, 0600}, {0640, 0600}, {0600, 0600}, {0200, 0200}, {04755, 0600},
  };
  for (const auto& [before, after] : cases) {
    testing::write_bytes(dir / "private.json", "old");
    ASSERT_EQ(::chmod((dir / "private.json").c_str(), before), 0);
    old = ::umask(022);
    ASSERT_TRUE(write_file_replacing(dir / "private.json", "new").ok()) << std::oct << before;
    ::umask(old);
    EXPECT_EQ(mode_of(dir / "private.json"), after) << std::oct << before;
    EXPECT_EQ(testing::read_bytes(dir / "private.json"), "new");
  }
}

TEST(WriteFileReplacingLinks, ALinkedFileIsWrittenThroughTheLink) {
  // A settings file kept elsewhere (a dotfiles folder) and linked in place;
  // a link whose file is missing creates it there. The file there keeps the
  // mode its owner gave it.
  for (std::optional<mode_t> target_mode : {std::optional<mode_t>(0644), std::optional<mode_t>(0640),
                                            std::optional<mode_t>(0600), std::optional<mode_t>()}) {
    TempFolder dir;
    std::filesystem::create_directory(dir / "dotfiles");
    if (target_mode) {
      testing::write_bytes(dir / "dotfiles" / "settings.json", "old");
      ASSERT_EQ(::chmod((dir / "dotfiles" / "settings.json").c_str(), *target_mode), 0);
    }
    std::filesystem::create_symlink(std::filesystem::path("dotfiles") / "settings.json", dir / "settings.json");
    ASSERT_TRUE(write_file_replacing(dir / "settings.json", "new").ok());
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "settings.json"));
    EXPECT_EQ(testing::read_bytes(dir / "dotfiles" / "settings.json"), "new");
    EXPECT_EQ(mode_of(dir / "dotfiles" / "settings.json"), target_mode.value_or(0600u));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "dotfiles"), std::filesystem::directory_iterator()), 1);
  }
}

TEST(WriteFileReplacingSpecialFiles, OnlyARegularFileIsReplaced) {
  // A FIFO, socket or folder in the file's place, or where a link leads, stays.
  for (auto kind : testing::all_special_files()) {
    for (bool linked : {false, true}) {
      TempFolder dir;
      const auto real = dir / (linked ? "elsewhere" : "settings.json");
      testing::make_special_file(kind, real);
      if (linked) std::filesystem::create_symlink("elsewhere", dir / "settings.json");
      Status written = write_file_replacing(dir / "settings.json", "new");
      ASSERT_FALSE(written.ok()) << testing::name_of(kind) << linked;
      EXPECT_EQ(written.error().display(),
                kind == testing::SpecialFile::Folder ? "Is a directory (os error 21)" : "not a regular file");
      EXPECT_EQ(testing::type_of(real), testing::type_of(kind));
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()),
                linked ? 2 : 1)
          << "no temporary file left";
    }
  }
}

TEST(WriteFileReplacingConcurrency, ReadersSeeOneWholeVersion) {
  TempFolder dir;
  const auto target = dir / "history.json";
  const std::string a(200000, 'a'), b(100000, 'b');
  ASSERT_TRUE(write_file_replacing(target, a).ok());
  std::atomic<bool> done{false}, torn{false};
  std::thread reader([&] {
    while (!done) {
      auto bytes = read_file(target);
      if (bytes.ok() && *bytes != a && *bytes != b) torn = true;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) EXPECT_TRUE(write_file_replacing(target, (t + i) % 2 ? a : b).ok());
    });
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_FALSE(torn);
  // no temporary file is left behind
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(NumberedFiles, NoNameOfTheSeriesIsEverReplaced) {
  TempFolder dir;
  const auto base = dir / "settings.json.unreadable";
  for (const auto& [content, name] : std::vector<std::pair<std::string, std::string>>{
           {"first", "settings.json.unreadable"}, {"second", "settings.json.unreadable.2"}}) {
    auto written = write_file_numbered(base, content);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written, dir / name);
    EXPECT_EQ(testing::read_bytes(*written), content);
    EXPECT_EQ(mode_of(*written), 0600u);
  }
  // Whatever takes a name (a folder here) is passed over.
  std::filesystem::create_directory(dir / "settings.json.unreadable.3");
  testing::write_bytes(dir / "big", "moved");
  auto moved = rename_numbered(dir / "big", base);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(*moved, dir / "settings.json.unreadable.4");
  EXPECT_EQ(testing::read_bytes(*moved), "moved");
  EXPECT_EQ(testing::read_bytes(base), "first");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"settings.json.unreadable", "settings.json.unreadable.2",
                                                            "settings.json.unreadable.3", "settings.json.unreadable.4"}));
}

TEST(ReadFileLimited, StopsAtTheLimitWithoutReadingMore) {
  TempFolder dir;
  struct Case {
    std::string name;
    std::uint64_t size;
    bool too_large;
  };
  for (const auto& c : std::vector<Case>{{"empty", 0, false}, {"at-limit", 1000, false}, {"one-over", 1001, true}}) {
    testing::write_bytes(dir / c.name, std::string(c.size, 'x'));
    auto read = read_file_limited(dir / c.name, 1000);
    ASSERT_TRUE(read.ok()) << c.name;
    EXPECT_EQ(read->too_large, c.too_large) << c.name;
    EXPECT_EQ(read->bytes.size(), c.too_large ? 0 : c.size) << c.name;
  }

  // A huge sparse file is judged by its size, not read.
  const auto sparse = dir / "sparse";
  testing::write_bytes(sparse, "");
  ASSERT_EQ(::truncate(sparse.c_str(), off_t{1} << 30), 0);
  auto read = read_file_limited(sparse, 16 << 20);
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->too_large);

  // Only a regular file is read: a device, a FIFO without a writer, a socket
  // or a folder, directly or behind a link, is answered at once, unread.
  std::filesystem::create_symlink("/dev/zero", dir / "endless");
  read = read_file_limited(dir / "endless", 100000);
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->not_regular);
  EXPECT_FALSE(read->too_large);
  for (auto kind : testing::all_special_files()) {
    const auto place = dir / testing::name_of(kind);
    testing::make_special_file(kind, place);
    std::filesystem::create_symlink(place, dir / (testing::name_of(kind) + "-link"));
    for (const auto& path : {place, dir / (testing::name_of(kind) + "-link")}) {
      read = read_file_limited(path, 1000);
      ASSERT_TRUE(read.ok()) << path;
      EXPECT_TRUE(read->not_regular) << path;
      EXPECT_TRUE(read->bytes.empty()) << path;
      auto whole = read_file(path);
      ASSERT_FALSE(whole.ok()) << path;
      EXPECT_EQ(whole.error().display(), "not a regular file");
    }
  }

  auto missing = read_file_limited(dir / "missing", 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
}

// The flush refuses with the errno the test puts here.
std::atomic<int> refused_with{0};
int refusing_sync(int) {
  errno = refused_with.load();
  return -1;
}

TEST(WriteFileReplacingFlush, OnlyAFlushThatIsNotSupportedIsIgnored) {
  TempFolder dir;
  const auto target = dir / "settings.json";
  struct Case {
    int err;
    std::optional<std::string> error;  // none: the write succeeds
  };
  const std::vector<Case> cases{
      {EINVAL, std::nullopt},
      {ENOTSUP, std::nullopt},
      {EIO, "Input/output error (os error 5)"},
      {ENOSPC, "No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    testing::write_bytes(target, "old");
    refused_with = c.err;
    set_sync_function_for_testing(refusing_sync);
    Status written = write_file_replacing(target, "new");
    set_sync_function_for_testing(nullptr);
    if (c.error) {
      ASSERT_FALSE(written.ok()) << c.err;
      EXPECT_EQ(written.error().display(), *c.error);
      EXPECT_EQ(testing::read_bytes(target), "old");
    } else {
      EXPECT_TRUE(written.ok()) << c.err;
      EXPECT_EQ(testing::read_bytes(target), "new");
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"}) << c.err;
  }
}

TEST(StaleTemporaryFiles, OnlyThoseOfADeadWriterGo) {
  TempFolder dir;
  const auto target = dir / "settings.json";
  testing::write_bytes(target, "{}");
  for (const char* stale : {".settings.json.0b1c.tmp", ".settings.json.unreadable.77ab.tmp"})
    testing::write_bytes(dir / stale, "half");
  // Not temporary files of settings.json, or not plain files.
  for (const char* other : {".history.json.0b1c.tmp", "settings.json.tmp", ".settings.json.tmp", ".settings.json.x.tmp~"})
    testing::write_bytes(dir / other, "keep");
  std::filesystem::create_directory(dir / ".settings.json.dir.tmp");
  std::filesystem::create_symlink("settings.json", dir / ".settings.json.link.tmp");
  // One that a running writer holds.
  testing::write_bytes(dir / ".settings.json.live.tmp", "writing");
  int live = ::open((dir / ".settings.json.live.tmp").c_str(), O_RDONLY);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  EXPECT_EQ(remove_stale_temporary_files(target), 2u);
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{".history.json.0b1c.tmp", ".settings.json.dir.tmp", ".settings.json.link.tmp",
                                      ".settings.json.live.tmp", ".settings.json.tmp", ".settings.json.x.tmp~",
                                      "settings.json", "settings.json.tmp"}));
  ::close(live);
  EXPECT_EQ(remove_stale_temporary_files(target), 1u);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / ".settings.json.link.tmp"));
}

TEST(StaleTemporaryFiles, ACleanUpOfAnotherInstanceNeverBreaksAWrite) {
  // A second instance starting up while this one saves.
  TempFolder dir;
  const auto target = dir / "settings.json";
  std::atomic<bool> done{false};
  std::thread cleaner([&] {
    while (!done) remove_stale_temporary_files(target);
  });
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int t = 0; t < 3; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        if (!write_file_replacing(target, std::to_string(t * 1000 + i)).ok()) ++failed;
    });
  for (auto& w : writers) w.join();
  done = true;
  cleaner.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

}  // namespace
}  // namespace tessaroune::support
