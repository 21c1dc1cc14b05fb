// Permissions on X11: no prompts exist. Posting keystrokes needs a display with
// XTEST (and the paste and the second typing tier xclip and xdotool, which are
// reported missing beside it); the microphone needs a default input device seen
// by the audio host.

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/linux/x11/display.h"
#include "platform/permissions.h"
#include "platform/program_places.h"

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
      if (std::optional<std::string> why = program_unusable(program, find_on_path(program)))
        answer.missing.push_back(std::move(*why));
    answer_ = std::move(answer);
    answered_at_ = std::chrono::steady_clock::now();
    return *answer_;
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
