#pragma once
// A tray host as KDE's or a GNOME extension's: a StatusNotifierWatcher on a
// bus, on a connection and thread of its own, that says a host is registered
// and records the items that register.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gio/gio.h>

namespace tessaroune::fakes {

// Where a registered item lives, as a host reads the registration: a bus
// name alone means the usual path, a path alone means the caller's name.
struct TrayItemAddress {
  std::string name;
  std::string path;
};
TrayItemAddress tray_item_address(const std::string& registered, const std::string& sender);

class FakeTrayWatcher {
 public:
  // Serves on the bus at `address`; waits (up to 20 s) until it owns the watcher's name.
  explicit FakeTrayWatcher(const std::string& address);
  // Leaves the bus: the watcher's name goes with its connection.
  ~FakeTrayWatcher();
  FakeTrayWatcher(const FakeTrayWatcher&) = delete;
  FakeTrayWatcher& operator=(const FakeTrayWatcher&) = delete;

  bool ok() const { return owned_ == 1; }
  // How many times an item registered.
  int items() const { return items_; }
  // The item that registered last.
  std::optional<TrayItemAddress> last_item() const;

 private:
  void serve(std::string address);

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::atomic<int> owned_{0};
  std::atomic<int> items_{0};
  mutable std::mutex mutex_;
  std::optional<TrayItemAddress> last_;
};

}  // namespace tessaroune::fakes
