// The data folder as another local user sees it: the modes of its folders and
// files after a first start, after the saves of a running app and after
// unreadable copies; and a models state too large to be one.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "app_state/app_state.h"
#include "fakes/app_rig.h"
#include "services/paths.h"

namespace fs = std::filesystem;
using tessaroune::app_state::AppState;
using tessaroune::fakes::AppRig;

namespace {

struct Row {
  std::string moment;
  std::string path;  // inside the data folder; "." is the folder itself
  mode_t mode;
  bool operator==(const Row&) const = default;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.moment << " " << row.path << " " << std::oct << row.mode; }

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(DataFileModes, PrivateAfterAFirstStartASaveAndAnUnreadableCopy) {
  UmaskGuard umask(022);
  std::vector<Row> seen;
  auto look = [&](const AppRig& rig, const std::string& moment, const std::vector<std::string>& names) {
    for (const auto& name : names) seen.push_back({moment, name, mode_of(rig.data / name)});
  };
  const std::vector<std::string> all{".", "models", "settings.json", "history.json", "models_state.json"};

  {
    AppRig rig;
    rig.install_model("base.en");  // so that the models state is written too
    AppState state = rig.create();
    look(rig, "first start", all);

    // Files that an earlier version left open to everyone are closed by the
    // next write.
    for (const char* name : {"settings.json", "history.json", "models_state.json"})
      ASSERT_EQ(::chmod((rig.data / name).c_str(), 0644), 0);
    tessaroune::types::SettingsPatch patch;
    patch.overlay_enabled = false;
    ASSERT_TRUE(state.update_settings(patch).ok());
    ASSERT_TRUE(state.history_store()
                    .append({"e1", "my bank PIN is 4711", "2026-12-16T12:00:00Z", "base.en", 1000},
                            tessaroune::types::TranscriptRetention::Indefinite)
                    .ok());
    ASSERT_TRUE(state.model_manager().set_active_model("base.en").ok());
    look(rig, "after a save", {"settings.json", "history.json", "models_state.json"});
  }
  {
    // An earlier version's open folders and damaged files.
    AppRig rig;
    rig.write(rig.settings_path(), "{ damaged");
    rig.write(rig.history_path(), "[ damaged");
    ASSERT_EQ(::chmod(rig.data.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((rig.data / "settings.json").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((rig.data / "history.json").c_str(), 0600), 0);
    AppState state = rig.create();
    ASSERT_TRUE(state.history_store().clear().ok());
    look(rig, "unreadable copy", {".", "models", "settings.json", "settings.json.unreadable", "history.json",
                                  "history.json.unreadable"});
  }

  std::vector<Row> expected;
  for (const auto& name : all) expected.push_back({"first start", name, name.ends_with(".json") ? 0600u : 0700u});
  for (const char* name : {"settings.json", "history.json", "models_state.json"})
    expected.push_back({"after a save", name, 0600});
  for (const char* name : {".", "models"}) expected.push_back({"unreadable copy", name, 0700});
  for (const char* name : {"settings.json", "settings.json.unreadable", "history.json", "history.json.unreadable"})
    expected.push_back({"unreadable copy", name, 0600});
  EXPECT_EQ(seen, expected);
}

TEST(ModelsStateLimit, AFileTooLargeMeansNoActiveModel) {
  // Readable content, but past the limit: it counts as damaged.
  for (std::uint64_t size : {tessaroune::services::kMaxModelsStateFileBytes, tessaroune::services::kMaxModelsStateFileBytes + 1}) {
    AppRig rig;
    rig.install_model("tiny.en");
    std::string text = R"({"activeModelId": "tiny.en"})";
    text.resize(size, ' ');
    rig.write(rig.models_state_path(), text);
    AppState state = rig.create();
    const bool within = size <= tessaroune::services::kMaxModelsStateFileBytes;
    EXPECT_EQ(state.model_manager().get_active_model_id(),
              within ? std::optional<std::string>("tiny.en") : std::nullopt)
        << size;
  }
}

}  // namespace
