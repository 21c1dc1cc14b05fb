#pragma once
// The application's event sink. Core listeners (the shell's own menu and
// overlay listeners) are called on the emitting thread; every event is also
// queued, in emit order, for delivery to the pages on the GTK main thread.
// Emitting never blocks on the main thread and never fails.
//
// The pages get their events in batches: the first event queued schedules a
// drain a short while later (kPageBatchInterval), and every event queued until
// then goes with it. The level and waveform events come for every microphone
// buffer; one main-loop wake-up and one page call per batch instead of per
// event is what keeps a listening app light.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "support/events.h"

namespace tessaroune::shell {

class ShellEventSink final : public support::EventSink, public std::enable_shared_from_this<ShellEventSink> {
 public:
  using Listener = std::function<void(const std::string& payload)>;
  using PageDelivery = std::function<void(const std::string& name, const std::string& payload)>;
  // Hands a drain of the page queue to the main thread; the default posts it to the GTK main loop.
  using Scheduler = std::function<void(std::function<void()>)>;
  using BatchEnd = std::function<void()>;
  static constexpr std::chrono::milliseconds kPageBatchInterval{50};

  explicit ShellEventSink(Scheduler scheduler = {});

  // A core listener of one event name, called on the emitting thread with the payload text.
  std::uint64_t listen(std::string name, Listener listener);
  void unlisten(std::uint64_t id);

  // Where queued events go (called on the main thread, one event at a time, in
  // order); `batch_end` runs after the last event of each drain.
  void set_page_delivery(PageDelivery delivery, BatchEnd batch_end = {});

  void emit(std::string_view name, std::string payload) override;

 private:
  struct Pending {
    std::string name;
    std::string payload;
  };
  void drain();

  Scheduler scheduler_;
  std::mutex listeners_mutex_;
  std::map<std::uint64_t, std::pair<std::string, Listener>> listeners_;
  std::uint64_t next_id_ = 1;

  std::mutex queue_mutex_;
  std::deque<Pending> queue_;
  bool drain_scheduled_ = false;
  PageDelivery delivery_;
  BatchEnd batch_end_;
};

}  // namespace tessaroune::shell
