#include "app_state/settings_access.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tessaroune::app_state {

namespace {

class AppWriteLock final : public services::models::ModelSettingsAccess::WriteLock {
 public:
  AppWriteLock(services::SettingsStore store, std::shared_ptr<LiveSettings> settings)
      : store_(std::move(store)), settings_(std::move(settings)), changes_(settings_->changes), write_(settings_->lock) {}

  types::Settings settings() const override { return settings_->value; }

  support::Status save_and_replace(const types::Settings& next) override {
    if (auto saved = store_.save(next); !saved) return saved;
    settings_->value = next;
    return {};
  }

 private:
  services::SettingsStore store_;
  std::shared_ptr<LiveSettings> settings_;
  // The change lock first, then the write lock: the order every settings change takes.
  std::unique_lock<std::mutex> changes_;
  std::unique_lock<std::shared_mutex> write_;
};

}  // namespace

AppSettingsAccess::AppSettingsAccess(services::SettingsStore store, std::shared_ptr<LiveSettings> settings)
    : store_(std::move(store)), settings_(std::move(settings)) {}

std::unique_ptr<services::models::ModelSettingsAccess::WriteLock> AppSettingsAccess::lock_for_write() {
  return std::make_unique<AppWriteLock>(store_, settings_);
}

}  // namespace tessaroune::app_state
