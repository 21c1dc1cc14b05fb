#pragma once
// The application's event sink. Core listeners (the shell's own menu and
// overlay listeners) are called on the emitting thread; every event is also
// queued, in emit order, for delivery to the pages on the GTK main thread.
// Emitting never blocks on the main thread and never fails.
//
// The pages get their events in batches: the first event queued schedules a
// drain a short while later (kPageBatchInterval, or later still when the shell
// paces the batches because no page that wants them sooner is shown), and
// every event queued until then goes with it. The level and waveform events
// come for every microphone buffer; one main-loop wake-up and one page call per
// batch instead of per event is what keeps a listening app light.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/events.h"

namespace tessaroune::shell {

class ShellEventSink final : public support::EventSink, public std::enable_shared_from_this<ShellEventSink> {
 public:
  using Listener = std::function<void(const std::string& payload)>;
  using PageDelivery = std::function<void(const std::string& name, const std::string& payload)>;
  // Hands a drain of the page queue to the main thread, to run after `delay`;
  // the default posts it to the GTK main loop.
  using Scheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()>)>;
  using BatchEnd = std::function<void()>;
  static constexpr std::chrono::milliseconds kPageBatchInterval{50};

  explicit ShellEventSink(Scheduler scheduler = {});

  // A core listener of one event name, called on the emitting thread with the payload text.
  std::uint64_t listen(std::string name, Listener listener);
  void unlisten(std::uint64_t id);

  // Where queued events go (called on the main thread, one event at a time, in
  // order); `batch_end` runs after the last event of each drain.
  void set_page_delivery(PageDelivery delivery, BatchEnd batch_end = {});

  // From now on the drain of a batch runs no sooner than `not_before` (nor
  // sooner than kPageBatchInterval after the batch's first event); none: at
  // kPageBatchInterval. Called from any thread.
  void pace_batches(std::optional<std::chrono::steady_clock::time_point> not_before);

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
  std::atomic<std::int64_t> not_before_ns_{0};  // steady clock; 0 for none
  PageDelivery delivery_;
  BatchEnd batch_end_;
};

}  // namespace tessaroune::shell
