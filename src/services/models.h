#pragma once
// The model catalogue, the models state (models_state.json) and ModelManager:
// which catalogue models are installed in the models folder, which one is
// active, deleting models, and downloads (their bodies are in model_downloads.cpp).

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/https.h"
#include "support/error.h"
#include "support/events.h"
#include "support/runtime.h"
#include "types/records.h"

// Build settings: the model-hosting service and the publisher account of the
// whisper.cpp models, kept here and nowhere else. A build may override them
// (-DTESSAROUNE_MODEL_HOST_BASE_URL=..., -DTESSAROUNE_MODEL_PUBLISHER=...).
#ifndef TESSAROUNE_MODEL_HOST_BASE_URL
#define TESSAROUNE_MODEL_HOST_BASE_URL "https://huggingface.co"
#endif
#ifndef TESSAROUNE_MODEL_PUBLISHER
#define TESSAROUNE_MODEL_PUBLISHER "ggerganov"
#endif

namespace tessaroune::services::models {

inline constexpr std::string_view kModelHostBaseUrl = TESSAROUNE_MODEL_HOST_BASE_URL;
inline constexpr std::string_view kModelPublisher = TESSAROUNE_MODEL_PUBLISHER;
inline constexpr std::string_view kDefaultModelId = "base.en";
// Appended to a model's file name while it downloads.
inline constexpr std::string_view kDownloadSuffix = ".tmp";

// The four catalogue models, always in the same order, with their addresses on
// the build's hosting service. Built afresh on every call.
std::vector<types::RecommendedModel> recommended_models();
// The same catalogue on another hosting address (tests point it at a local
// server). A trailing "/" of `base_url` is ignored.
std::vector<types::RecommendedModel> recommended_models(std::string_view base_url, std::string_view publisher);

// The content of models_state.json.
struct ModelsStateFile {
  std::optional<std::string> active_model_id;
  bool operator==(const ModelsStateFile&) const = default;
};

// Pretty JSON: {"activeModelId": "<id>" or null}, two-space indent, no final newline.
std::string write_models_state(const ModelsStateFile& state);
// Accepts {"activeModelId": string|null} (missing key: none; other keys
// ignored; a repeated key is an error) or the one-element array [id|null].
support::Result<ModelsStateFile> read_models_state(std::string_view text);

struct ActiveModel {
  std::string id;
  std::filesystem::path path;
  bool operator==(const ActiveModel&) const = default;
};

// How a download that did not fail ended.
enum class DownloadOutcome {
  AlreadyInstalled,  // the final file was there: one event, no request
  Installed,         // downloaded and moved into place
  Cancelled,         // stopped by cancel_download; temporary file removed
  AlreadyRunning,    // refused: a download of this model is running; no event
};

struct ModelManagerOptions {
  // Blocking file work (reading and writing models_state.json, file sizes,
  // deleting and renaming model files) runs on its pool; inline when null.
  std::shared_ptr<support::Runtime> runtime;
  // The shared HTTPS client of every download (platform::make_https_client()).
  std::shared_ptr<platform::HttpsClient> https;
  // The hosting address of the catalogue; the build settings unless a test
  // points them elsewhere.
  std::string host_base_url = std::string(kModelHostBaseUrl);
  std::string publisher = std::string(kModelPublisher);
};

// The catalogue models, the active model and the downloads. A copy keeps its
// own paths and shares the models state, the downloads map and the client.
// All operations block the calling task; none is meant for the main thread.
class ModelManager {
 public:
  // Reads models_state.json once; a missing, unreadable or unparsable file
  // gives no active model, and so does an id the catalogue does not know
  // (unknown_active_model_id gives it, for the caller's debug line). Writes
  // nothing and reports nothing; a FIFO, socket, device or folder in the
  // file's place is set aside unread.
  ModelManager(std::filesystem::path models_dir, std::filesystem::path models_state_path,
               ModelManagerOptions options);

  ModelManager clone() const { return *this; }

  // The id models_state.json named that the catalogue does not know, which
  // was dropped when the file was read.
  const std::optional<std::string>& unknown_active_model_id() const { return unknown_active_model_id_; }

  const std::filesystem::path& models_dir() const { return models_dir_; }
  const std::filesystem::path& models_state_path() const { return models_state_path_; }
  // The catalogue with this manager's hosting address.
  std::vector<types::RecommendedModel> catalogue() const;

  // At start-up: with no active model and "ggml-base.en.bin" present, makes
  // "base.en" active.
  support::Status ensure_active_model_default() const;
  // The catalogue models whose file is present, in catalogue order.
  std::vector<types::InstalledModel> list_installed() const;
  // "unknown model id", "model is not downloaded", "failed to write models state".
  support::Status set_active_model(const std::string& model_id) const;
  std::optional<std::string> get_active_model_id() const;
  // The model a dictation uses: the preferred id (the settings' activeModelId)
  // while it names an installed catalogue model, otherwise the stored active
  // id, the preferred id, or "base.en", in that order of precedence.
  // "unknown active model", "active model is not downloaded. Open Models and download one first".
  support::Result<ActiveModel> active_model_path(const std::optional<std::string>& preferred_id) const;
  // Writes models_state.json whole, on the calling thread (the caller holds
  // the state lock; no pool task is waited for under it).
  // "failed to write models state" over the cause.
  support::Status save_state(const ModelsStateFile& state) const;
  // Removes the model's file (a missing one is fine) and clears the active
  // model when it was this one. "unknown model", "failed to remove model file".
  support::Status delete_model(const std::string& model_id) const;
  // Asks a running download of the model to stop; nothing when none runs.
  void cancel_download(const std::string& model_id) const;
  // Whether a download of the model is running.
  bool is_downloading(const std::string& model_id) const;

  // Downloads the model into the models folder, reporting every step as
  // "models://download-progress" events; makes it active when no model is.
  // A second download of a model that is still downloading is refused
  // (AlreadyRunning) without an event: the running one reports.
  support::Result<DownloadOutcome> download_model(support::EventSink& sink, const std::string& model_id) const;

 private:
  struct SharedState {
    std::mutex mutex;
    ModelsStateFile state;
  };
  struct Downloads {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> cancel_flags;
  };

  std::optional<types::RecommendedModel> find(std::string_view model_id) const;
  std::filesystem::path model_path(const types::RecommendedModel& model) const;
  // Removes the downloads-map entry of `model_id` when it is still `flag`.
  void release_download(const std::string& model_id, const std::shared_ptr<std::atomic<bool>>& flag) const;

  std::filesystem::path models_dir_;
  std::filesystem::path models_state_path_;
  std::shared_ptr<SharedState> state_;
  std::shared_ptr<Downloads> downloads_;
  std::shared_ptr<platform::HttpsClient> https_;
  std::shared_ptr<support::Runtime> runtime_;
  std::string host_base_url_;
  std::string publisher_;
  std::optional<std::string> unknown_active_model_id_;
};

}  // namespace tessaroune::services::models

namespace tessaroune::services {
using models::ModelManager;
using models::ModelsStateFile;
}  // namespace tessaroune::services
