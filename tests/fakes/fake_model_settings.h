#pragma once
// Live settings behind a write lock, saved through the real SettingsStore,
// with a switch that makes saves fail.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "services/model_downloads.h"
#include "services/settings.h"

namespace tessaroune::fakes {

class FakeModelSettings final : public services::models::ModelSettingsAccess {
 public:
  FakeModelSettings(std::filesystem::path settings_path, types::Settings live);

  std::unique_ptr<WriteLock> lock_for_write() override;

  types::Settings live() const;
  int saves() const { return saves_.load(); }
  void fail_saves(bool fail) { fail_saves_.store(fail); }
  // Whether a write lock is held right now.
  bool locked() const { return locked_.load(); }

 private:
  class Lock;
  services::SettingsStore store_;
  mutable std::shared_mutex mutex_;
  types::Settings live_;
  std::atomic<int> saves_{0};
  std::atomic<bool> fail_saves_{false};
  std::atomic<bool> locked_{false};
};

}  // namespace tessaroune::fakes
