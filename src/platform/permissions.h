#pragma once
// The two permissions the application needs: accessibility (posting keystrokes
// into other applications) and the microphone.
//
// On X11 there is no permission prompt: accessibility is granted when the X
// display opens and offers the XTEST extension (asking again is the same test;
// the answer of one look at the display serves every caller for a second), and
// the microphone is granted when the audio host sees a default input device.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaroune::platform {

class Permissions {
 public:
  virtual ~Permissions() = default;
  // Whether this process may post keystrokes into other applications, without any prompt.
  virtual bool accessibility_trusted() = 0;
  // Asks the system to let this process post keystrokes (shows the system's prompt where
  // there is one). The answer is read with accessibility_trusted().
  virtual void prompt_accessibility() = 0;
  // What text insertion lacks on this computer, each said plainly («X display ":1" has
  // no XTEST extension», «xdotool is not installed», «xclip at /opt/x/xclip may not be
  // used: /opt/x may be changed by others»); empty when nothing is missing.
  // Without XTEST keystrokes cannot be posted at all; the programs are the paste's and
  // the second typing tier's. Shares the accessibility answer's life.
  virtual std::vector<std::string> accessibility_missing() { return {}; }
  virtual bool microphone_granted() = 0;
  // Asks for microphone access; returns without waiting for the user's answer.
  virtual void request_microphone() = 0;
};

struct LinuxPermissionsOptions {
  std::optional<std::string> display;  // nullopt: the display named by DISPLAY
  // Whether the audio host sees a default input device
  // (platform::AudioHost::has_default_input()); unset counts as not granted.
  std::function<bool()> has_default_input;
  // The programs insertion runs, looked for on PATH as they are when started
  // (platform/program_places.h): one found only where it may not be trusted is missing.
  std::vector<std::string> helper_programs = {"xdotool", "xclip"};
};

std::shared_ptr<Permissions> make_linux_permissions(LinuxPermissionsOptions options);

}  // namespace tessaroune::platform
