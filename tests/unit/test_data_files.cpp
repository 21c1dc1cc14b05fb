// The data folder as another local user sees it: the modes of its folders and
// files after a first start, after the saves of a running app and after
// unreadable copies; a models state too large to be one; what is not a file in
// a data file's place; links that lead out of the data folder; and model ids
// the catalogue does not know.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app_state/app_state.h"
#include "fakes/app_rig.h"
#include "fakes/special_files.h"
#include "services/paths.h"
#include "support/json_io.h"
#include "types/events.h"
#include "types/json.h"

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

// Builds the state on a thread of its own: a start-up that blocks (a FIFO
// opened for reading waits for a writer) ends the test program with a message
// instead of hanging until the test's time-out.
AppState create_within_a_minute(AppRig& rig, const std::string& what) {
  auto started = std::async(std::launch::async, [&rig] { return AppState::create(rig.options()); });
  if (started.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    std::fprintf(stderr, "start-up blocked with %s\n", what.c_str());
    std::_Exit(1);
  }
  auto state = started.get();
  if (!state) {
    ADD_FAILURE() << what << ": " << tessaroune::support::format_error_chain(state.error());
    throw std::runtime_error("AppState::create failed");
  }
  return std::move(state).value();
}

const std::vector<std::string> kDataFiles{"settings.json", "history.json", "models_state.json"};

struct FileFacts {
  mode_t type_and_mode = 0;
  ino_t inode = 0;
  off_t size = 0;
  bool operator==(const FileFacts&) const = default;
};

FileFacts facts_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {st.st_mode, st.st_ino, S_ISREG(st.st_mode) ? st.st_size : 0};
}

// What every data file holds once the state has started (base.en installed,
// so the models state is written too) and the history has been written once.
void expect_fresh_data_files(AppRig& rig, AppState& state, const std::string& what) {
  ASSERT_TRUE(state.history_store().clear().ok()) << what;
  for (const auto& name : kDataFiles)
    EXPECT_EQ(tessaroune::testing::type_of(rig.data / name), S_IFREG) << what << ": " << name;
  EXPECT_EQ(state.current_settings(), tessaroune::types::Settings{}) << what;
  EXPECT_EQ(rig.read(rig.history_path()), "[]") << what;
  EXPECT_EQ(state.model_manager().get_active_model_id(), std::optional<std::string>("base.en")) << what;
  EXPECT_EQ(rig.read_json(rig.models_state_path())["activeModelId"], "base.en") << what;
}

TEST(DataFilesThatAreNoFiles, SetAsideAtStartUpWithoutWaiting) {
  // A FIFO, socket or folder in a data file's place, or where its link leads.
  for (const auto& name : kDataFiles) {
    for (auto kind : tessaroune::testing::all_special_files()) {
      for (bool linked : {false, true}) {
        const std::string what = name + " as " + (linked ? "a link to a " : "a ") + tessaroune::testing::name_of(kind);
        AppRig rig;
        rig.install_model("base.en");
        const fs::path real = linked ? rig.folder / "elsewhere" : rig.data / name;
        fs::create_directories(rig.data);
        tessaroune::testing::make_special_file(kind, real);
        if (linked) fs::create_symlink(real, rig.data / name);
        const FileFacts before = facts_of(real);

        AppState state = create_within_a_minute(rig, what);
        // The name goes aside in the data folder (a link as a link); what a
        // link leads to stays.
        const fs::path aside = tessaroune::services::unreadable_copy_path(rig.data / name);
        EXPECT_EQ(tessaroune::testing::type_of(aside), linked ? S_IFLNK : tessaroune::testing::type_of(kind)) << what;
        if (linked) { EXPECT_EQ(fs::read_symlink(aside), real) << what; }
        EXPECT_EQ(facts_of(linked ? real : aside), before) << what;
        auto history = state.history_store().load();
        ASSERT_TRUE(history.ok()) << what;
        EXPECT_TRUE(history->empty()) << what;
        expect_fresh_data_files(rig, state, what);
      }
    }
    // A device behind a link (as root, a rename would have moved the node).
    const std::string what = name + " as a link to /dev/null";
    AppRig rig;
    rig.install_model("base.en");
    fs::create_directories(rig.data);
    fs::create_symlink("/dev/null", rig.data / name);
    const FileFacts before = facts_of("/dev/null");
    AppState state = create_within_a_minute(rig, what);
    EXPECT_EQ(fs::read_symlink(tessaroune::services::unreadable_copy_path(rig.data / name)), "/dev/null") << what;
    EXPECT_EQ(facts_of("/dev/null"), before) << what;
    expect_fresh_data_files(rig, state, what);
  }
}

TEST(LinkedDataFiles, WhatALinkLeadsOutToIsNeverChanged) {
  // Data files kept elsewhere (a dotfiles folder) and linked into the data
  // folder: valid ones are read and written through the link, keeping their
  // mode; anything else stays as it is and the link goes aside.
  enum class Target { Foreign, Oversized, Valid };
  for (const auto& name : kDataFiles) {
    for (Target target : {Target::Foreign, Target::Oversized, Target::Valid}) {
      const std::string what = name + (target == Target::Foreign     ? " linked to a foreign text file"
                                       : target == Target::Oversized ? " linked to an oversized file"
                                                                     : " linked to a valid file");
      AppRig rig;
      rig.install_model("base.en");
      fs::create_directories(rig.folder / "dotfiles");
      fs::create_directories(rig.data);
      const fs::path real = rig.folder / "dotfiles" / "notes";
      std::string text = "my own notes, not JSON\n";
      if (target == Target::Valid)
        text = name == "settings.json"  ? tessaroune::support::to_pretty_json(tessaroune::types::to_json(tessaroune::types::Settings{}))
               : name == "history.json" ? std::string("[]")
                                        : std::string(R"({"activeModelId": "base.en"})");
      tessaroune::testing::write_bytes(real, text);
      if (target == Target::Oversized) { ASSERT_EQ(::truncate(real.c_str(), off_t{1} << 30), 0); }
      ASSERT_EQ(::chmod(real.c_str(), 0644), 0);
      fs::create_symlink(real, rig.data / name);
      const FileFacts before = facts_of(real);

      AppState state = create_within_a_minute(rig, what);
      ASSERT_TRUE(state.history_store().clear().ok()) << what;
      ASSERT_TRUE(state.model_manager().set_active_model("base.en").ok()) << what;
      const fs::path aside = tessaroune::services::unreadable_copy_path(rig.data / name);
      if (target == Target::Valid) {
        EXPECT_TRUE(fs::is_symlink(rig.data / name)) << what;
        EXPECT_FALSE(fs::exists(fs::symlink_status(aside))) << what;
        EXPECT_EQ(mode_of(real), 0644u) << what;
        EXPECT_EQ(tessaroune::testing::type_of(real), S_IFREG) << what;
      } else {
        EXPECT_EQ(facts_of(real), before) << what;
        EXPECT_EQ(mode_of(real), 0644u) << what;
        if (target == Target::Foreign) { EXPECT_EQ(rig.read(real), text) << what; }
        EXPECT_TRUE(fs::is_symlink(aside)) << what;
        EXPECT_EQ(fs::read_symlink(aside), real) << what;
        EXPECT_EQ(tessaroune::testing::type_of(rig.data / name), S_IFREG) << what;
      }
      // Nothing was added beside the file elsewhere: no copy, no temporary file.
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(rig.folder / "dotfiles")) names.push_back(e.path().filename());
      EXPECT_EQ(names, std::vector<std::string>{"notes"}) << what;
      EXPECT_EQ(state.current_settings(), tessaroune::types::Settings{}) << what;
    }
  }
}

std::vector<std::string> debug_messages(const AppRig& rig) {
  std::vector<std::string> out;
  for (const auto& e : rig.events->named(tessaroune::types::events::kDebugLog))
    out.push_back((*tessaroune::support::parse_json_strict(e.payload))["message"].get<std::string>());
  return out;
}

TEST(UnknownModelIds, CountAsNoActiveModelAndNeverReachTheSettings) {
  struct Case {
    std::string state_id;                         // in models_state.json
    std::optional<std::string> settings_id;       // in settings.json
    bool base_installed;
    std::optional<std::string> active;            // afterwards, in both
  };
  const std::vector<Case> cases{
      {"../models/ggml-base.en.bin", std::nullopt, true, "base.en"},
      {"../models/ggml-base.en.bin", std::nullopt, false, std::nullopt},
      {"edited.by.hand", std::nullopt, true, "base.en"},
      {"BASE.EN", std::nullopt, false, std::nullopt},
      {"", "also.unknown", true, "base.en"},
  };
  for (const auto& c : cases) {
    const std::string what = c.state_id + " / " + c.settings_id.value_or("null");
    AppRig rig;
    if (c.base_installed) rig.install_model("base.en");
    tessaroune::types::Settings settings;
    settings.active_model_id = c.settings_id;
    rig.write(rig.settings_path(), tessaroune::support::to_pretty_json(tessaroune::types::to_json(settings)));
    tessaroune::support::Json state_file = {{"activeModelId", c.state_id}};
    rig.write(rig.models_state_path(), tessaroune::support::to_pretty_json(state_file));

    AppState state = rig.create();
    EXPECT_EQ(state.model_manager().get_active_model_id(), c.active) << what;
    // The settings keep their own choice unless a model became active; an
    // unknown id from the models state is never copied into them.
    const auto expected_settings = c.active ? c.active : c.settings_id;
    EXPECT_EQ(state.current_settings().active_model_id, expected_settings) << what;
    const std::string on_disk = rig.read(rig.settings_path());
    if (!c.state_id.empty()) { EXPECT_EQ(on_disk.find(c.state_id), std::string::npos) << what; }
    EXPECT_EQ(rig.read_json(rig.settings_path())["activeModelId"],
              expected_settings ? tessaroune::support::Json(*expected_settings) : tessaroune::support::Json(nullptr))
        << what;
    for (const auto& list : state.model_manager().list_installed()) EXPECT_EQ(list.is_active, list.id == c.active) << what;

    std::vector<std::string> expected_lines{"models_state.json names the unknown model " + c.state_id +
                                            "; it is not made active"};
    if (c.settings_id)
      expected_lines.push_back("settings.json names the unknown model " + *c.settings_id + "; it is not made active");
    EXPECT_EQ(debug_messages(rig), expected_lines) << what;
  }
}

}  // namespace
