// Permissions on X11: no prompts exist. Posting keystrokes needs a display with
// XTEST (and the paste and the second typing tier xclip and xdotool, which are
// reported missing beside it); the microphone needs a default input device seen
// by the audio host.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/linux/x11/display.h"
#include "platform/permissions.h"

namespace tessaroune::platform {
namespace {

// How long one look at the display answers the accessibility query. Many callers at
// once (start-up snapshots, status queries) share one connection's answer instead of
// each opening a connection of its own, which would use up the X server's clients.
constexpr auto kAccessibilityAnswerLife = std::chrono::seconds(1);

class LinuxPermissions final : public Permissions {
 public:
  explicit LinuxPermissions(LinuxPermissionsOptions options) : options_(std::move(options)) {}

  bool accessibility_trusted() override { return look().trusted; }
  std::vector<std::string> accessibility_missing() override { return look().missing; }
  // Nothing to ask for: the request is the same test, made by the caller afterwards.
  void prompt_accessibility() override {}
  bool microphone_granted() override { return options_.has_default_input && options_.has_default_input(); }
  void request_microphone() override {}

 private:
  struct Answer {
    bool trusted = false;
    std::vector<std::string> missing;
  };

  Answer look() {
    // Held while the display is asked: one connection at a time, whoever asks.
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (answer_ && now < answered_at_ + kAccessibilityAnswerLife) return *answer_;
    Answer answer;
    linux_detail::XDisplay display(options_.display);
    const auto why = display.xtest_unavailable();
    answer.trusted = !why.has_value();
    if (why) answer.missing.push_back(why->display());
    for (const auto& program : options_.helper_programs)
      if (!installed(program)) answer.missing.push_back(program + " is not installed");
    answer_ = std::move(answer);
    answered_at_ = std::chrono::steady_clock::now();
    return *answer_;
  }

  // Whether PATH has an executable `program` (absolute entries only, as the runner looks).
  static bool installed(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (true) {
      const auto colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      if (!dir.empty() && dir.front() == '/' && ::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0)
        return true;
      if (colon == std::string_view::npos) return false;
      rest.remove_prefix(colon + 1);
    }
  }

  LinuxPermissionsOptions options_;
  std::mutex mutex_;
  std::optional<Answer> answer_;
  std::chrono::steady_clock::time_point answered_at_{};
};

}  // namespace

std::shared_ptr<Permissions> make_linux_permissions(LinuxPermissionsOptions options) {
  return std::make_shared<LinuxPermissions>(std::move(options));
}

}  // namespace tessaroune::platform
