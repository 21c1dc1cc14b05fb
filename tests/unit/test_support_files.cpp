// What the data files rely on in write_file_replacing beyond the basics:
// file modes, and whole content under concurrent writers.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>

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

TEST(WriteFileReplacingModes, NewFilesFollowTheUmaskAndExistingOnesKeepTheirMode) {
  TempFolder dir;
  mode_t old = ::umask(022);
  ASSERT_TRUE(write_file_replacing(dir / "new.json", "{}").ok());
  ::umask(old);
  EXPECT_EQ(mode_of(dir / "new.json"), 0644u);

  testing::write_bytes(dir / "private.json", "old");
  ASSERT_EQ(::chmod((dir / "private.json").c_str(), 0600), 0);
  ASSERT_TRUE(write_file_replacing(dir / "private.json", "new").ok());
  EXPECT_EQ(mode_of(dir / "private.json"), 0600u);
  EXPECT_EQ(testing::read_bytes(dir / "private.json"), "new");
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

}  // namespace
}  // namespace tessaroune::support
