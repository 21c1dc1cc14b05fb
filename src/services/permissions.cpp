#include "services/permissions.h"

#include <utility>

namespace tessaroune::services {
namespace permissions {

bool check_microphone_permission(platform::Permissions& platform) { return platform.microphone_granted(); }

void request_microphone_permission(platform::Permissions& platform) { platform.request_microphone(); }

bool is_accessibility_trusted(platform::Permissions& platform) {
  // Keystrokes alone do not insert every text: while the paste's or the second
  // tier's program is missing, the access is not all there, whatever XTEST says.
  return platform.accessibility_trusted() && platform.accessibility_missing().empty();
}

}  // namespace permissions

PermissionsService::PermissionsService(std::shared_ptr<platform::Permissions> platform,
                                       std::shared_ptr<platform::SettingsOpener> opener)
    : platform_(std::move(platform)), opener_(std::move(opener)) {}

types::PermissionRequestResult PermissionsService::request(types::PermissionKind kind) const {
  bool granted = false;
  switch (kind) {
    case types::PermissionKind::Accessibility:
      // The prompt's own answer is not used: the trust is read again afterwards.
      platform_->prompt_accessibility();
      granted = permissions::is_accessibility_trusted(*platform_);
      break;
    case types::PermissionKind::Microphone:
      // The user's answer to a system question shows only in a later check.
      permissions::request_microphone_permission(*platform_);
      granted = permissions::check_microphone_permission(*platform_);
      break;
  }
  return {kind, granted};
}

support::Status PermissionsService::open_settings(types::PermissionKind kind) const {
  return opener_->open(kind).context("failed to open system settings");
}

types::PermissionsStatus PermissionsService::status() const {
  return {permissions::check_microphone_permission(*platform_), permissions::is_accessibility_trusted(*platform_),
          platform_->accessibility_missing()};
}

}  // namespace tessaroune::services
