// Permissions on X11: no prompts exist. Posting keystrokes needs a display with
// XTEST; the microphone needs a default input device seen by the audio host.

#include <utility>

#include "platform/linux/x_display.h"
#include "platform/permissions.h"

namespace tessaroune::platform {
namespace {

class LinuxPermissions final : public Permissions {
 public:
  explicit LinuxPermissions(LinuxPermissionsOptions options) : options_(std::move(options)) {}

  bool accessibility_trusted() override {
    linux_detail::XDisplay display(options_.display);
    return !display.xtest_unavailable().has_value();
  }
  // Nothing to ask for: the request is the same test, made by the caller afterwards.
  void prompt_accessibility() override {}
  bool microphone_granted() override { return options_.has_default_input && options_.has_default_input(); }
  void request_microphone() override {}

 private:
  LinuxPermissionsOptions options_;
};

}  // namespace

std::shared_ptr<Permissions> make_linux_permissions(LinuxPermissionsOptions options) {
  return std::make_shared<LinuxPermissions>(std::move(options));
}

}  // namespace tessaroune::platform
