#pragma once
// What start-up needs besides the windows: one running instance per user, a
// lock that keeps two processes off one data folder, the dialog that tells a
// user who started us from a menu why we could not start, and whether a tray
// host can show our icon.

#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "support/error.h"

namespace tessaroune::shell {

enum class InstanceRole { Primary, HandedOver };

// Claims `app_id` on the session bus (GtkApplication's uniqueness). When
// another process holds it, that process is asked to show itself and this one
// is HandedOver. Without a session bus every process is Primary. In the
// primary, `on_activate` runs on the main thread for each later launch.
InstanceRole claim_single_instance(const std::string& app_id, std::function<void()> on_activate);
// Gives the name claimed above back to the bus, so that a launch from now on
// starts on its own instead of handing over to this process (which is about
// to end). Does nothing where no name was claimed.
void release_single_instance();

// An exclusive flock on `<folder>/tessaroune.lock`, held until the process
// ends (the descriptor is not passed to helper programs). Fails when another
// process holds it, or the folder cannot be made. A holder that is ending
// says so in the file (`mark_ending`); then acquire waits for it to end,
// checking every `poll`, rather than refuse.
class DataFolderLock {
 public:
  static support::Result<DataFolderLock> acquire(
      const std::filesystem::path& folder, std::chrono::milliseconds poll = std::chrono::milliseconds(100));
  // Tells later launches that this process is ending and will let go soon.
  void mark_ending();
  DataFolderLock(DataFolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DataFolderLock& operator=(DataFolderLock&&) = delete;
  ~DataFolderLock();

 private:
  explicit DataFolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The dialog of a start-up that failed: "Tessaroune could not start" over
// `message`. Not shown; the caller runs it.
GtkWidget* startup_failure_dialog(const std::string& message);
// Prints `message` on standard error and, where a display is open, shows it in
// that dialog until the user closes it.
void report_startup_failure(const std::string& message);

// Whether a tray can show our icon now: a StatusNotifier host is registered
// on the session bus, or an XEmbed tray owns the screen's tray selection.
bool tray_host_present();

}  // namespace tessaroune::shell
