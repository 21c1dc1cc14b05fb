#include "fakes/fake_model_settings.h"

namespace tessaroune::fakes {

class FakeModelSettings::Lock final : public WriteLock {
 public:
  explicit Lock(FakeModelSettings& owner) : owner_(owner), lock_(owner.mutex_) { owner_.locked_.store(true); }
  ~Lock() override { owner_.locked_.store(false); }

  types::Settings settings() const override { return owner_.live_; }

  support::Status save_and_replace(const types::Settings& next) override {
    owner_.saves_.fetch_add(1);
    if (owner_.fail_saves_.load()) return support::Error("Read-only file system (os error 30)").context("failed to write settings");
    auto saved = owner_.store_.save(next);
    if (!saved) return saved;
    owner_.live_ = next;
    return {};
  }

 private:
  FakeModelSettings& owner_;
  std::unique_lock<std::shared_mutex> lock_;
};

FakeModelSettings::FakeModelSettings(std::filesystem::path settings_path, types::Settings live)
    : store_(std::move(settings_path)), live_(std::move(live)) {}

std::unique_ptr<FakeModelSettings::WriteLock> FakeModelSettings::lock_for_write() {
  return std::make_unique<Lock>(*this);
}

types::Settings FakeModelSettings::live() const {
  std::shared_lock lock(mutex_);
  return live_;
}

}  // namespace tessaroune::fakes
