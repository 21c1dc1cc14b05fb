// The catalogue, models_state.json and the ModelManager operations besides downloads.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include "fakes/refused_sync.h"
#include "services/models.h"
#include "support/files.h"
#include "support/json_io.h"
#include "support/runtime.h"
#include "support/uuid.h"
#include "types/json.h"

using namespace tessaroune;
using services::models::ActiveModel;
using services::models::ModelManager;
using services::models::ModelManagerOptions;
using services::models::ModelsStateFile;
namespace fs = std::filesystem;

namespace {

class ModelsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tessaroune-models-" + support::new_uuid_v4());
    fs::create_directories(root_ / "models");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path models_dir() const { return root_ / "models"; }
  fs::path state_path() const { return root_ / "models_state.json"; }

  void put_model(const std::string& file_name, const std::string& bytes = "GGML") const {
    std::ofstream(models_dir() / file_name, std::ios::binary) << bytes;
  }
  void put_state(const std::string& text) const { std::ofstream(state_path(), std::ios::binary) << text; }
  std::optional<std::string> state_text() const {
    if (!fs::exists(state_path())) return std::nullopt;
    return *support::read_file(state_path());
  }

  ModelManager manager() const {
    ModelManagerOptions options;
    options.runtime = runtime_;
    return ModelManager(models_dir(), state_path(), options);
  }

  std::shared_ptr<support::Runtime> runtime_ = std::make_shared<support::Runtime>();
  fs::path root_;
};

std::string error_of(const support::Status& status) { return status ? std::string() : status.error().display(); }

}  // namespace

TEST(ModelCatalogue, FourModelsInOrderWithTheirAddresses) {
  auto models = services::models::recommended_models("https://models.test/", "someone");
  ASSERT_EQ(models.size(), 4u);
  const types::RecommendedModel expected[] = {
      {"tiny.en", "Tiny (English)", "ggml-tiny.en.bin", 75, "Fastest", "Good for quick notes",
       "https://models.test/someone/whisper.cpp/resolve/main/ggml-tiny.en.bin", std::nullopt},
      {"base.en", "Base (English)", "ggml-base.en.bin", 142, "Balanced", "Best default for MVP",
       "https://models.test/someone/whisper.cpp/resolve/main/ggml-base.en.bin", std::nullopt},
      {"small.en", "Small (English)", "ggml-small.en.bin", 466, "Slower", "Higher quality",
       "https://models.test/someone/whisper.cpp/resolve/main/ggml-small.en.bin", std::nullopt},
      {"distil-large-v3", "Distil Large v3", "ggml-distil-large-v3.bin", 1450, "Faster than Large v3",
       "High quality distilled model",
       "https://models.test/distil-whisper/distil-large-v3-ggml/resolve/main/ggml-distil-large-v3.bin", std::nullopt},
  };
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(models[i], expected[i]) << i;
  const std::string json =
      R"j({"id":"base.en","displayName":"Base (English)","fileName":"ggml-base.en.bin","sizeMb":142,)j"
      R"j("speedNote":"Balanced","qualityNote":"Best default for MVP",)j"
      R"j("url":"https://models.test/someone/whisper.cpp/resolve/main/ggml-base.en.bin","sha256":null})j";
  EXPECT_EQ(support::to_compact_json(types::to_json(models[1])), json);
}

TEST(ModelCatalogue, DefaultsToTheBuildsHostingService) {
  auto models = services::models::recommended_models();
  std::string base(services::models::kModelHostBaseUrl);
  std::string publisher(services::models::kModelPublisher);
  ASSERT_EQ(models.size(), 4u);
  EXPECT_EQ(models[0].url, base + "/" + publisher + "/whisper.cpp/resolve/main/ggml-tiny.en.bin");
  EXPECT_EQ(models[3].url, base + "/distil-whisper/distil-large-v3-ggml/resolve/main/ggml-distil-large-v3.bin");
  EXPECT_EQ(models[0].url.rfind("https://", 0), 0u);
}

TEST(ModelsStateFileText, ReaderTable) {
  struct Case {
    const char* text;
    bool ok;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {R"({"activeModelId":"small.en"})", true, "small.en"},
      {R"({"activeModelId":null})", true, std::nullopt},
      {"{}", true, std::nullopt},
      {R"({"activeModelId":"tiny.en","extra":[1,2]})", true, "tiny.en"},
      {R"(["base.en"])", true, "base.en"},
      {"[null]", true, std::nullopt},
      {"", false, std::nullopt},
      {"   ", false, std::nullopt},
      {R"({"activeModelId":"a","activeModelId":"b"})", false, std::nullopt},
      {"[]", false, std::nullopt},
      {R"(["a","b"])", false, std::nullopt},
      {"42", false, std::nullopt},
      {R"("base.en")", false, std::nullopt},
      {R"({"activeModelId":7})", false, std::nullopt},
      {R"({"activeModelId":"base.en")", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto state = services::models::read_models_state(c.text);
    EXPECT_EQ(state.ok(), c.ok) << c.text;
    if (state.ok()) {
      EXPECT_EQ(state->active_model_id, c.id) << c.text;
    }
  }
}

TEST(ModelsStateFileText, WriterIsPrettyWithoutFinalNewline) {
  EXPECT_EQ(services::models::write_models_state({"base.en"}), "{\n  \"activeModelId\": \"base.en\"\n}");
  EXPECT_EQ(services::models::write_models_state({}), "{\n  \"activeModelId\": null\n}");
}

// Whatever the file holds, creating the manager reports nothing and writes nothing.
TEST_F(ModelsFolder, StartsFromTheStateFile) {
  struct Case {
    std::optional<std::string> file;  // none: no file
    std::optional<std::string> active;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {R"({"activeModelId":"small.en"})", "small.en"},
      {R"({"activeModelId":"small.en","activeModelId":"base.en"})", std::nullopt},
      {R"({"activeModelId":"tiny.en","theme":"dark"})", "tiny.en"},
      {R"(["base.en"])", "base.en"},
      {"[]", std::nullopt},
      {"3", std::nullopt},
      {R"({"activeModelId":"not-in-catalogue"})", std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove(state_path());
    if (c.file) put_state(*c.file);
    auto m = manager();
    EXPECT_EQ(m.get_active_model_id(), c.active) << c.file.value_or("(missing)");
    EXPECT_EQ(state_text(), c.file) << c.file.value_or("(missing)");
  }
}

TEST_F(ModelsFolder, UnreadableStateFileMeansNoActiveModel) {
  // A folder where the file should be holds no state: it goes aside, unread.
  fs::create_directories(state_path() / "inside");
  EXPECT_EQ(manager().get_active_model_id(), std::nullopt);
  EXPECT_FALSE(fs::exists(state_path()));
  EXPECT_TRUE(fs::is_directory(root_ / "models_state.json.unreadable" / "inside"));
}

TEST_F(ModelsFolder, DefaultModelBecomesActiveOnlyWhenPresent) {
  {
    auto m = manager();
    ASSERT_TRUE(m.ensure_active_model_default().ok());
    EXPECT_EQ(m.get_active_model_id(), std::nullopt);
    EXPECT_EQ(state_text(), std::nullopt);
  }
  put_model("ggml-base.en.bin");
  {
    auto m = manager();
    ASSERT_TRUE(m.ensure_active_model_default().ok());
    EXPECT_EQ(m.get_active_model_id(), "base.en");
    EXPECT_EQ(state_text(), "{\n  \"activeModelId\": \"base.en\"\n}");
  }
  // An active model, even one whose file is gone, is left alone.
  put_state(R"({"activeModelId":"small.en"})");
  auto m = manager();
  ASSERT_TRUE(m.ensure_active_model_default().ok());
  EXPECT_EQ(m.get_active_model_id(), "small.en");
  EXPECT_EQ(state_text(), R"({"activeModelId":"small.en"})");
}

TEST_F(ModelsFolder, DefaultModelThatCannotBeSavedFailsStartUp) {
  put_model("ggml-base.en.bin");
  ModelManager m(models_dir(), root_ / "no-such-folder" / "models_state.json", {runtime_, nullptr});
  auto status = m.ensure_active_model_default();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().display(), "failed to write models state");
}

TEST_F(ModelsFolder, SetActiveModel) {
  put_model("ggml-tiny.en.bin");
  auto m = manager();
  EXPECT_EQ(error_of(m.set_active_model("huge.en")), "unknown model id");
  EXPECT_EQ(error_of(m.set_active_model("small.en")), "model is not downloaded");
  EXPECT_EQ(m.get_active_model_id(), std::nullopt);
  EXPECT_EQ(state_text(), std::nullopt);

  ASSERT_TRUE(m.set_active_model("tiny.en").ok());
  EXPECT_EQ(m.get_active_model_id(), "tiny.en");
  EXPECT_EQ(state_text(), "{\n  \"activeModelId\": \"tiny.en\"\n}");
  // A copy shares the state; a new manager reads it back from the file.
  EXPECT_EQ(m.clone().get_active_model_id(), "tiny.en");
  EXPECT_EQ(manager().get_active_model_id(), "tiny.en");
}

TEST_F(ModelsFolder, SetActiveModelKeepsTheNewIdWhenTheFileCannotBeWritten) {
  put_model("ggml-small.en.bin");
  auto m = manager();
  tessaroune::fakes::RefusedSync refused("models_state.json");
  auto status = m.set_active_model("small.en");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().display(), "failed to write models state");
  EXPECT_GE(status.error().chain().size(), 2u);
  EXPECT_EQ(m.get_active_model_id(), "small.en");
}

TEST_F(ModelsFolder, ListInstalled) {
  auto m = manager();
  EXPECT_TRUE(m.list_installed().empty());

  put_model("ggml-small.en.bin", std::string(1234, 'x'));
  ASSERT_TRUE(m.set_active_model("small.en").ok());
  auto installed = m.list_installed();
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0], (types::InstalledModel{"small.en", "Small (English)", "ggml-small.en.bin",
                                                 (models_dir() / "ggml-small.en.bin").string(), 1234, true}));

  // Catalogue order, whatever order the files came in; a stray file is not a model.
  put_model("ggml-distil-large-v3.bin");
  put_model("ggml-tiny.en.bin");
  put_model("ggml-large.bin");
  installed = m.list_installed();
  ASSERT_EQ(installed.size(), 3u);
  EXPECT_EQ(installed[0].id, "tiny.en");
  EXPECT_EQ(installed[1].id, "small.en");
  EXPECT_EQ(installed[2].id, "distil-large-v3");
  EXPECT_FALSE(installed[0].is_active);
  EXPECT_TRUE(installed[1].is_active);
}

TEST_F(ModelsFolder, StateNamingAModelOutsideTheCatalogue) {
  // Edited by hand, or a path: no active model, and the default can take over.
  for (const char* id : {"edited.by.hand", "../models/ggml-base.en.bin"}) {
    fs::remove(models_dir() / "ggml-base.en.bin");
    put_state(std::string(R"({"activeModelId":")") + id + "\"}");
    put_model("ggml-tiny.en.bin");
    auto m = manager();
    EXPECT_EQ(m.get_active_model_id(), std::nullopt) << id;
    EXPECT_EQ(m.unknown_active_model_id(), std::optional<std::string>(id));
    auto installed = m.list_installed();
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_FALSE(installed[0].is_active);
    EXPECT_EQ(m.active_model_path("tiny.en").value(), (ActiveModel{"tiny.en", models_dir() / "ggml-tiny.en.bin"}));
    auto none = m.active_model_path(std::nullopt);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().display(), "active model is not downloaded. Open Models and download one first");

    put_model("ggml-base.en.bin");
    auto fresh = manager();
    ASSERT_TRUE(fresh.ensure_active_model_default().ok());
    EXPECT_EQ(fresh.get_active_model_id(), std::optional<std::string>("base.en")) << id;
    EXPECT_EQ(fresh.active_model_path(std::nullopt)->id, "base.en") << id;
  }
}

TEST_F(ModelsFolder, ActiveModelPathChoices) {
  const std::string missing = "active model is not downloaded. Open Models and download one first";
  struct Case {
    const char* name;
    std::optional<std::string> preferred;
    std::optional<std::string> stored;
    std::vector<std::string> files;
    std::string expected;  // a model id, or the error text
  };
  const Case cases[] = {
      {"installed preferred wins over stored", "small.en", "base.en", {"ggml-small.en.bin", "ggml-base.en.bin"}, "small.en"},
      {"missing preferred falls back to stored", "small.en", "base.en", {"ggml-base.en.bin"}, "base.en"},
      {"stored decides even when its file is gone", "small.en", "base.en", {}, missing},
      {"unknown preferred falls back to stored", "huge", "tiny.en", {"ggml-tiny.en.bin"}, "tiny.en"},
      {"preferred without stored, not installed", "small.en", std::nullopt, {"ggml-base.en.bin"}, missing},
      {"unknown preferred without stored", "huge", std::nullopt, {"ggml-base.en.bin"}, "unknown active model"},
      {"neither: base.en when installed", std::nullopt, std::nullopt, {"ggml-base.en.bin"}, "base.en"},
      {"neither: base.en not installed", std::nullopt, std::nullopt, {"ggml-tiny.en.bin"}, missing},
      {"stored only", std::nullopt, "distil-large-v3", {"ggml-distil-large-v3.bin"}, "distil-large-v3"},
  };
  for (const auto& c : cases) {
    fs::remove_all(models_dir());
    fs::create_directories(models_dir());
    for (const auto& f : c.files) put_model(f);
    fs::remove(state_path());
    if (c.stored) put_state(services::models::write_models_state({c.stored}));
    auto result = manager().active_model_path(c.preferred);
    if (result.ok()) {
      EXPECT_EQ(result->id, c.expected) << c.name;
      EXPECT_EQ(result->path.parent_path(), models_dir()) << c.name;
      EXPECT_TRUE(fs::exists(result->path)) << c.name;
    } else {
      EXPECT_EQ(result.error().display(), c.expected) << c.name;
    }
  }
}

TEST_F(ModelsFolder, DeleteModel) {
  put_model("ggml-base.en.bin");
  put_model("ggml-tiny.en.bin");
  auto m = manager();
  ASSERT_TRUE(m.set_active_model("base.en").ok());
  EXPECT_EQ(error_of(m.delete_model("huge.en")), "unknown model");

  // Another model: its file goes, the state stays (and is not rewritten).
  fs::remove(state_path());
  ASSERT_TRUE(m.delete_model("tiny.en").ok());
  EXPECT_FALSE(fs::exists(models_dir() / "ggml-tiny.en.bin"));
  EXPECT_EQ(m.get_active_model_id(), "base.en");
  EXPECT_EQ(state_text(), std::nullopt);

  // The active model: its file goes and the state is cleared and written.
  ASSERT_TRUE(m.delete_model("base.en").ok());
  EXPECT_FALSE(fs::exists(models_dir() / "ggml-base.en.bin"));
  EXPECT_EQ(m.get_active_model_id(), std::nullopt);
  EXPECT_EQ(state_text(), "{\n  \"activeModelId\": null\n}");

  // Already gone: no error.
  EXPECT_TRUE(m.delete_model("base.en").ok());
}

TEST_F(ModelsFolder, DeletingTheActiveModelWhoseFileIsGoneClearsTheState) {
  put_state(R"({"activeModelId":"small.en"})");
  auto m = manager();
  ASSERT_TRUE(m.delete_model("small.en").ok());
  EXPECT_EQ(m.get_active_model_id(), std::nullopt);
  EXPECT_EQ(state_text(), "{\n  \"activeModelId\": null\n}");
}

TEST_F(ModelsFolder, DeleteModelThatCannotBeRemoved) {
  put_state(R"({"activeModelId":"small.en"})");
  fs::create_directories(models_dir() / "ggml-small.en.bin" / "inside");
  auto m = manager();
  auto status = m.delete_model("small.en");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().display(), "failed to remove model file");
  EXPECT_EQ(m.get_active_model_id(), "small.en");
}

TEST_F(ModelsFolder, CancelWithoutDownloadChangesNothing) {
  auto m = manager();
  m.cancel_download("base.en");
  m.cancel_download("not-a-model");
  EXPECT_FALSE(m.is_downloading("base.en"));
  EXPECT_EQ(state_text(), std::nullopt);
}

// Model operations from tasks of a pool that is full: each of them still ends,
// since none waits for another pool task while it holds the state lock.
TEST_F(ModelsFolder, OperationsFromAFullPoolEnd) {
  runtime_ = std::make_shared<support::Runtime>(support::system_clock(), 2);
  put_model("ggml-tiny.en.bin");
  put_model("ggml-base.en.bin");
  auto m = manager();
  std::vector<std::future<bool>> jobs;
  for (int i = 0; i < 8; ++i) {
    jobs.push_back(runtime_->spawn_blocking([m, i] {
      bool ok = m.set_active_model(i % 2 ? "tiny.en" : "base.en").ok();
      ok = ok && !m.list_installed().empty();
      return ok && m.delete_model("small.en").ok();
    }));
  }
  for (auto& job : jobs) {
    ASSERT_EQ(job.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(job.get());
  }
  EXPECT_EQ(state_text(), "{\n  \"activeModelId\": \"" + *m.get_active_model_id() + "\"\n}");
}
