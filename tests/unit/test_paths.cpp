// Application paths: where the data directory is, what AppPaths creates, and
// the per-file lock shared by every store on the same file.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fakes/temp_folder.h"
#include "services/paths.h"

namespace tessaroune::services {
namespace {

using support::format_error_chain;
using testing::TempFolder;

TEST(AppDataDir, ResolvedFromXdgDataHomeElseHome) {
  struct Case {
    DataDirSources sources;
    std::optional<std::string> expected;  // none: cannot be resolved
  };
  const std::string id(kAppIdentifier);
  const std::vector<Case> cases{
      {{"/xdg/data", "/home/u"}, "/xdg/data/" + id},
      {{"/xdg/data/", "/home/u"}, "/xdg/data/" + id},
      {{std::nullopt, "/home/u"}, "/home/u/.local/share/" + id},
      {{"", "/home/u"}, "/home/u/.local/share/" + id},
      {{"relative/data", "/home/u"}, "/home/u/.local/share/" + id},  // a relative value is ignored
      {{"/xdg", std::nullopt}, "/xdg/" + id},
      {{std::nullopt, std::nullopt}, std::nullopt},
      {{"relative", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto dir = resolve_app_data_dir(c.sources);
    if (c.expected) {
      ASSERT_TRUE(dir.ok());
      EXPECT_EQ(dir->string(), *c.expected);
    } else {
      ASSERT_FALSE(dir.ok());
      EXPECT_EQ(dir.error().display(), "failed to resolve app data directory");
    }
  }
}

TEST(AppPaths, FirstStartCreatesTheFoldersButNoFile) {
  TempFolder tmp;
  auto paths = AppPaths::create(DataDirSources{std::nullopt, tmp.path().string()});
  ASSERT_TRUE(paths.ok()) << format_error_chain(paths.error());
  auto data = tmp / ".local" / "share" / std::string(kAppIdentifier);
  EXPECT_EQ(paths->models_dir, data / "models");
  EXPECT_EQ(paths->settings_path, data / "settings.json");
  EXPECT_EQ(paths->models_state_path, data / "models_state.json");
  EXPECT_EQ(paths->history_path, data / "history.json");
  EXPECT_TRUE(std::filesystem::is_directory(paths->models_dir));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(data)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"models"});

  // A second start changes nothing.
  testing::write_bytes(paths->models_dir / "ggml-tiny.en.bin", "model");
  auto again = AppPaths::create(DataDirSources{std::nullopt, tmp.path().string()});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *paths);
  EXPECT_EQ(testing::read_bytes(paths->models_dir / "ggml-tiny.en.bin"), "model");
}

TEST(AppPaths, FolderCreationHonoursTheUmask) {
  TempFolder tmp;
  mode_t old = ::umask(022);
  auto paths = AppPaths::create_in(tmp / "data");
  ::umask(old);
  ASSERT_TRUE(paths.ok());
  struct stat st {};
  ASSERT_EQ(::stat(paths->models_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(AppPaths, AFileInTheWayFails) {
  struct Case {
    std::string blocker;  // relative to the temporary folder; a plain file
    std::string data_dir;
  };
  const std::vector<Case> cases{
      {"data/models", "data"},  // a file named "models" in the data directory
      {"data", "data"},         // the data directory itself is a file
      {"parent", "parent/data"},
  };
  for (const auto& c : cases) {
    TempFolder tmp;
    std::filesystem::create_directories((tmp / c.blocker).parent_path());
    testing::write_bytes(tmp / c.blocker, "x");
    auto paths = AppPaths::create_in(tmp / c.data_dir);
    ASSERT_FALSE(paths.ok()) << c.blocker;
    EXPECT_EQ(paths.error().display(), "failed to create models directory");
    EXPECT_EQ(paths.error().chain().size(), 2u);
  }
  TempFolder tmp;
  testing::write_bytes(tmp / "models", "x");
  auto paths = AppPaths::create_in(tmp.path());
  ASSERT_FALSE(paths.ok());
  EXPECT_EQ(format_error_chain(paths.error()), "failed to create models directory: File exists (os error 17)");
}

TEST(FileLock, OnePerFileWhateverThePathSpelling) {
  TempFolder tmp;
  auto a = file_lock_for(tmp / "history.json");
  auto b = file_lock_for(tmp / "sub" / ".." / "history.json");
  auto c = file_lock_for(tmp / "settings.json");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

}  // namespace
}  // namespace tessaroune::services
