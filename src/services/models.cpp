#include "services/models.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "services/blocking.h"
#include "services/paths.h"
#include "support/files.h"
#include "support/json_io.h"
#include "support/utf8.h"

namespace tessaroune::services::models {

namespace fs = std::filesystem;
using support::Error;
using support::Json;
using support::Result;
using support::Status;

namespace {

struct CatalogueEntry {
  const char* id;
  const char* display_name;
  const char* file_name;
  std::uint64_t size_mb;
  const char* speed_note;
  const char* quality_note;
  bool from_publisher;  // hosted under the publisher account's whisper.cpp repository
};

constexpr CatalogueEntry kCatalogue[] = {
    {"tiny.en", "Tiny (English)", "ggml-tiny.en.bin", 75, "Fastest", "Good for quick notes", true},
    {"base.en", "Base (English)", "ggml-base.en.bin", 142, "Balanced", "Best default for MVP", true},
    {"small.en", "Small (English)", "ggml-small.en.bin", 466, "Slower", "Higher quality", true},
    {"distil-large-v3", "Distil Large v3", "ggml-distil-large-v3.bin", 1450, "Faster than Large v3",
     "High quality distilled model", false},
};

}  // namespace

std::vector<types::RecommendedModel> recommended_models() {
  return recommended_models(kModelHostBaseUrl, kModelPublisher);
}

std::vector<types::RecommendedModel> recommended_models(std::string_view base_url, std::string_view publisher) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::vector<types::RecommendedModel> out;
  out.reserve(std::size(kCatalogue));
  for (const auto& e : kCatalogue) {
    std::string url = e.from_publisher
                          ? fmt::format("{}/{}/whisper.cpp/resolve/main/{}", base_url, publisher, e.file_name)
                          : fmt::format("{}/distil-whisper/distil-large-v3-ggml/resolve/main/{}", base_url,
                                        e.file_name);
    out.push_back(types::RecommendedModel{e.id, e.display_name, e.file_name, e.size_mb, e.speed_note,
                                          e.quality_note, std::move(url), std::nullopt});
  }
  return out;
}

std::string write_models_state(const ModelsStateFile& state) {
  Json object = Json::object();
  object["activeModelId"] = state.active_model_id ? Json(*state.active_model_id) : Json(nullptr);
  return support::to_pretty_json(object);
}

Result<ModelsStateFile> read_models_state(std::string_view text) {
  auto parsed = support::parse_json_strict(text);
  if (!parsed) return std::move(parsed).error();
  const Json& value = *parsed;
  auto id_from = [](const Json& v) -> Result<ModelsStateFile> {
    if (v.is_null()) return ModelsStateFile{};
    if (v.is_string()) return ModelsStateFile{v.get<std::string>()};
    return Error(fmt::format("invalid type: {}, expected a string or null", support::json_type_description(v)));
  };
  if (value.is_object()) {
    auto it = value.find("activeModelId");
    if (it == value.end()) return ModelsStateFile{};
    return id_from(*it);
  }
  if (value.is_array()) {
    if (value.size() != 1)
      return Error(fmt::format("invalid length {}, expected an array of one element", value.size()));
    return id_from(value.front());
  }
  return Error(fmt::format("invalid type: {}, expected a models state", support::json_type_description(value)));
}

ModelManager::ModelManager(fs::path models_dir, fs::path models_state_path, ModelManagerOptions options)
    : models_dir_(std::move(models_dir)),
      models_state_path_(std::move(models_state_path)),
      state_(std::make_shared<SharedState>()),
      downloads_(std::make_shared<Downloads>()),
      https_(std::move(options.https)),
      runtime_(std::move(options.runtime)),
      host_base_url_(std::move(options.host_base_url)),
      publisher_(std::move(options.publisher)) {
  // A FIFO, socket, device or folder in the file's place is no models state:
  // it goes aside (a failure to move it only means it stays unread).
  (void)set_aside_if_not_a_file(models_state_path_);
  if (support::file_exists(models_state_path_)) {
    fs::path path = models_state_path_;
    auto text = run_blocking<std::string>(runtime_, [path]() -> Result<std::string> {
      // A file past the limit reads as nothing, like any other damage.
      auto read = support::read_file_limited(path, kMaxModelsStateFileBytes);
      if (!read) return std::move(read).error();
      if (read->too_large || read->not_regular) return std::string();
      return std::move(read->bytes);
    });
    // A damaged or unreadable file is never reported: it means no active model.
    if (auto state = read_models_state(text ? *text : std::string())) state_->state = std::move(*state);
  }
  // An id the catalogue does not know (a hand edit, a newer version's model)
  // is no active model: nothing could be run with it.
  if (state_->state.active_model_id && !find(*state_->state.active_model_id)) {
    unknown_active_model_id_ = std::move(state_->state.active_model_id);
    state_->state.active_model_id.reset();
  }
}

std::vector<types::RecommendedModel> ModelManager::catalogue() const {
  return recommended_models(host_base_url_, publisher_);
}

std::optional<types::RecommendedModel> ModelManager::find(std::string_view model_id) const {
  for (auto& model : catalogue())
    if (model.id == model_id) return std::move(model);
  return std::nullopt;
}

fs::path ModelManager::model_path(const types::RecommendedModel& model) const { return models_dir_ / model.file_name; }

Status ModelManager::ensure_active_model_default() const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->state.active_model_id) return {};
  }
  auto model = find(kDefaultModelId);
  if (!model) return Error("missing base.en model definition");
  if (support::file_exists(model_path(*model))) return set_active_model(model->id);
  return {};
}

std::vector<types::InstalledModel> ModelManager::list_installed() const {
  std::optional<std::string> active = get_active_model_id();
  std::vector<types::InstalledModel> out;
  for (const auto& model : catalogue()) {
    fs::path path = model_path(model);
    auto size = run_blocking<std::uint64_t>(runtime_, [path]() -> Result<std::uint64_t> {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) return support::os_error(errno);
      return static_cast<std::uint64_t>(st.st_size);
    });
    if (!size) continue;
    out.push_back(types::InstalledModel{model.id, model.display_name, model.file_name,
                                        support::utf8_lossy(path.native()), *size, active == model.id});
  }
  return out;
}

Status ModelManager::set_active_model(const std::string& model_id) const {
  auto model = find(model_id);
  if (!model) return Error("unknown model id");
  if (!support::file_exists(model_path(*model))) return Error("model is not downloaded");
  std::lock_guard lock(state_->mutex);
  // The new id stays in memory even when the file cannot be written: the
  // running system follows the user's choice.
  state_->state.active_model_id = model_id;
  return save_state(state_->state);
}

std::optional<std::string> ModelManager::get_active_model_id() const {
  std::lock_guard lock(state_->mutex);
  return state_->state.active_model_id;
}

Result<ActiveModel> ModelManager::active_model_path(const std::optional<std::string>& preferred_id) const {
  std::optional<std::string> stored = get_active_model_id();
  if (preferred_id) {
    if (auto model = find(*preferred_id)) {
      fs::path path = model_path(*model);
      if (support::file_exists(path)) return ActiveModel{model->id, std::move(path)};
    }
  }
  std::string picked = stored ? *stored : preferred_id ? *preferred_id : std::string(kDefaultModelId);
  auto model = find(picked);
  if (!model) return Error("unknown active model");
  fs::path path = model_path(*model);
  if (!support::file_exists(path)) return Error("active model is not downloaded. Open Models and download one first");
  return ActiveModel{model->id, std::move(path)};
}

Status ModelManager::save_state(const ModelsStateFile& state) const {
  // Written on the calling thread: the caller holds the state lock, so the
  // file gets the states in the order they were made, and a lock held while
  // waiting for another pool task could wait for a task that has no thread.
  // What does not read as a models state (behind a link: someone's file
  // elsewhere) is set aside, never written over.
  Status kept = keep_copy_if_unreadable(models_state_path_, kMaxModelsStateFileBytes,
                                        [](std::string_view bytes) { return read_models_state(bytes).ok(); });
  if (!kept) return std::move(kept).error().context("failed to write models state");
  auto written = support::write_file_replacing(models_state_path_, write_models_state(state));
  if (!written) return std::move(written).error().context("failed to write models state");
  return {};
}

Status ModelManager::delete_model(const std::string& model_id) const {
  auto model = find(model_id);
  if (!model) return Error("unknown model");
  fs::path path = model_path(*model);
  if (support::file_exists(path)) {
    auto removed = run_blocking<bool>(runtime_, [path]() -> Result<bool> {
      // Gone in the meantime is as good as removed.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return support::os_error(errno);
      return true;
    });
    if (!removed) return std::move(removed).error().context("failed to remove model file");
  }
  std::lock_guard lock(state_->mutex);
  if (state_->state.active_model_id == model_id) {
    state_->state.active_model_id.reset();
    return save_state(state_->state);
  }
  return {};
}

void ModelManager::cancel_download(const std::string& model_id) const {
  std::lock_guard lock(downloads_->mutex);
  auto it = downloads_->cancel_flags.find(model_id);
  if (it != downloads_->cancel_flags.end()) it->second->store(true, std::memory_order_relaxed);
}

bool ModelManager::is_downloading(const std::string& model_id) const {
  std::lock_guard lock(downloads_->mutex);
  return downloads_->cancel_flags.count(model_id) != 0;
}

void ModelManager::release_download(const std::string& model_id, const std::shared_ptr<std::atomic<bool>>& flag) const {
  std::lock_guard lock(downloads_->mutex);
  auto it = downloads_->cancel_flags.find(model_id);
  if (it != downloads_->cancel_flags.end() && it->second == flag) downloads_->cancel_flags.erase(it);
}

}  // namespace tessaroune::services::models
