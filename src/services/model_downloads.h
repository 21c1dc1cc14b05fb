#pragma once
// The task behind the "download_model" command: the download, its failure
// report, and bringing the settings' activeModelId in step with the models state.

#include <memory>
#include <string>

#include "services/models.h"
#include "support/error.h"
#include "support/events.h"
#include "types/records.h"

namespace tessaroune::services::models {

// The part of the application's live settings a download needs: the settings
// write lock, and saving settings.json while holding it.
class ModelSettingsAccess {
 public:
  // Holds the settings write lock for as long as it lives.
  class WriteLock {
   public:
    virtual ~WriteLock() = default;  // releases the lock
    // A copy of the live settings.
    virtual types::Settings settings() const = 0;
    // Saves `next` to settings.json and, only when that worked, makes it the
    // live settings. On failure the live settings stay as they were.
    virtual support::Status save_and_replace(const types::Settings& next) = 0;
  };

  virtual ~ModelSettingsAccess() = default;
  // Blocks until the write lock is free.
  virtual std::unique_ptr<WriteLock> lock_for_write() = 0;
};

// Runs ModelManager::download_model. A failure is logged ("error", "models")
// and reported as the last progress event. After a download that did not fail
// (an installed, already present or cancelled one) the settings get the
// active model: the settings write lock is held from reading the active id to
// replacing the settings, so no concurrent change is lost. A refused second
// download of a running one does nothing more.
void model_download_task(const std::shared_ptr<support::EventSink>& sink, const ModelManager& manager,
                         const std::shared_ptr<ModelSettingsAccess>& settings, const std::string& model_id);

}  // namespace tessaroune::services::models
