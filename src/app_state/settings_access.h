#pragma once
// A model download's access to the application's live settings: the
// settings-change lock and the settings write lock, held together for as
// long as the download's final synchronisation runs, and settings.json saved
// under them.

#include <memory>

#include "app_state/app_state.h"
#include "services/model_downloads.h"
#include "services/settings.h"

namespace tessaroune::app_state {

class AppSettingsAccess final : public services::models::ModelSettingsAccess {
 public:
  AppSettingsAccess(services::SettingsStore store, std::shared_ptr<LiveSettings> settings);
  std::unique_ptr<WriteLock> lock_for_write() override;

 private:
  services::SettingsStore store_;
  std::shared_ptr<LiveSettings> settings_;
};

}  // namespace tessaroune::app_state
