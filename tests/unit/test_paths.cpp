// Application paths: where the data directory is, what AppPaths creates (and
// tidies) at start-up, and the per-file lock shared by every store on the
// same file.

#include <gtest/gtest.h>

#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(AppPaths, FoldersArePrivateToTheUser) {
  // Every folder made on the way (the parents of the data directory too) is
  // 0700 whatever the umask.
  TempFolder tmp;
  mode_t old = ::umask(022);
  auto paths = AppPaths::create(DataDirSources{std::nullopt, tmp.path().string()});
  ::umask(old);
  ASSERT_TRUE(paths.ok());
  for (const auto& dir : {tmp / ".local", tmp / ".local" / "share", paths->models_dir.parent_path(), paths->models_dir})
    EXPECT_EQ(mode_of(dir), 0700u) << dir;

  // Folders an earlier version left open are closed at start-up; a folder
  // that is not the user's own is left as it is.
  TempFolder other;
  struct Case {
    mode_t data_before, models_before;
    std::optional<uid_t> owner;  // of the data directory
    mode_t data_after, models_after;
  };
  const std::vector<Case> cases{
      {0755, 0755, std::nullopt, 0700, 0700},
      {0777, 0700, std::nullopt, 0700, 0700},
      {0700, 0750, std::nullopt, 0700, 0700},
      {0500, 0755, std::nullopt, 0500, 0700},
      {0755, 0755, ::geteuid() + 1, 0755, 0700},
  };
  for (const auto& c : cases) {
    const auto data = other / "data";
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data / "models");
    ASSERT_EQ(::chmod((data / "models").c_str(), c.models_before), 0);
    ASSERT_EQ(::chmod(data.c_str(), c.data_before), 0);
    if (c.owner && ::geteuid() != 0) continue;  // only root can give a folder away
    if (c.owner) {
      ASSERT_EQ(::chown(data.c_str(), *c.owner, static_cast<gid_t>(-1)), 0);
    }
    ASSERT_TRUE(AppPaths::create_in(data).ok());
    EXPECT_EQ(mode_of(data), c.data_after) << std::oct << c.data_before;
    EXPECT_EQ(mode_of(data / "models"), c.models_after) << std::oct << c.models_before;
    ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
  }
}

TEST(AppPaths, StartUpRemovesTemporaryFilesOfAnEarlierRun) {
  // What a run killed in the middle of its writes leaves behind.
  TempFolder tmp;
  const auto data = tmp / "data";
  std::filesystem::create_directories(data / "models");
  std::filesystem::create_directory(tmp / "dotfiles");
  std::filesystem::create_symlink(tmp / "dotfiles" / "history.json", data / "history.json");
  const std::vector<std::filesystem::path> stale{
      data / ".settings.json.6f1d2c3b-1a2b-4c3d-8e9f-0a1b2c3d4e5f.tmp",
      data / ".settings.json.unreadable.77ab.tmp",
      data / ".models_state.json.1.tmp",
      data / ".history.json.2.tmp",
      tmp / "dotfiles" / ".history.json.3.tmp",  // beside the file the link leads to
  };
  for (const auto& p : stale) testing::write_bytes(p, "{\"half");
  testing::write_bytes(data / "settings.json", "{}");
  testing::write_bytes(data / "notes.tmp", "mine");
  testing::write_bytes(data / "models" / ".ggml-base.en.bin.download", "part");

  ASSERT_TRUE(AppPaths::create_in(data).ok());
  for (const auto& p : stale) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  EXPECT_EQ(testing::read_bytes(data / "settings.json"), "{}");
  EXPECT_EQ(testing::read_bytes(data / "notes.tmp"), "mine");
  EXPECT_EQ(testing::read_bytes(data / "models" / ".ggml-base.en.bin.download"), "part");
  EXPECT_TRUE(std::filesystem::is_symlink(data / "history.json"));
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
