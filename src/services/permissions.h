#pragma once
// The microphone and accessibility permissions: queries, requests and the
// settings page of each.

#include <memory>

#include "platform/permissions.h"
#include "platform/settings_opener.h"
#include "support/error.h"
#include "types/records.h"

namespace tessaroune::services {

namespace permissions {

bool check_microphone_permission(platform::Permissions& platform);
// Asks for microphone access; the answer shows only in a later check.
void request_microphone_permission(platform::Permissions& platform);
// The accessibility query, without any prompt: whether keystrokes may be posted
// and nothing text insertion needs is missing (accessibility_missing() empty).
bool is_accessibility_trusted(platform::Permissions& platform);

}  // namespace permissions

// A copyable value; copies share the platform handles.
class PermissionsService {
 public:
  PermissionsService(std::shared_ptr<platform::Permissions> platform,
                     std::shared_ptr<platform::SettingsOpener> opener);

  // Asks for the permission, then reads it at once. Never fails.
  types::PermissionRequestResult request(types::PermissionKind kind) const;
  // Opens the settings page of `kind` without waiting for it;
  // "failed to open system settings" when no settings program can be started.
  support::Status open_settings(types::PermissionKind kind) const;

  bool check_microphone_permission() const { return permissions::check_microphone_permission(*platform_); }
  bool is_accessibility_trusted() const { return permissions::is_accessibility_trusted(*platform_); }
  // Both queries, for the permissions status of the interface.
  types::PermissionsStatus status() const;

  const std::shared_ptr<platform::Permissions>& platform() const { return platform_; }

 private:
  std::shared_ptr<platform::Permissions> platform_;
  std::shared_ptr<platform::SettingsOpener> opener_;
};

}  // namespace tessaroune::services
