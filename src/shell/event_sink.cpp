#include "shell/event_sink.h"

#include <algorithm>
#include <vector>

#include "shell/main_thread.h"

namespace tessaroune::shell {

ShellEventSink::ShellEventSink(Scheduler scheduler) : scheduler_(std::move(scheduler)) {
  if (!scheduler_)
    scheduler_ = [](std::chrono::milliseconds delay, std::function<void()> call) {
      post_to_main_after(delay, std::move(call));
    };
}

std::uint64_t ShellEventSink::listen(std::string name, Listener listener) {
  std::lock_guard lock(listeners_mutex_);
  auto id = next_id_++;
  listeners_.emplace(id, std::make_pair(std::move(name), std::move(listener)));
  return id;
}

void ShellEventSink::unlisten(std::uint64_t id) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.erase(id);
}

void ShellEventSink::set_page_delivery(PageDelivery delivery, BatchEnd batch_end) {
  std::lock_guard lock(queue_mutex_);
  delivery_ = std::move(delivery);
  batch_end_ = std::move(batch_end);
}

void ShellEventSink::pace_batches(std::optional<std::chrono::steady_clock::time_point> not_before) {
  std::int64_t ns = 0;
  if (not_before)
    ns = std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::nanoseconds>(not_before->time_since_epoch()).count());
  not_before_ns_.store(ns, std::memory_order_relaxed);
}

void ShellEventSink::emit(std::string_view name, std::string payload) {
  std::vector<Listener> matching;
  {
    std::lock_guard lock(listeners_mutex_);
    for (const auto& [id, entry] : listeners_)
      if (entry.first == name) matching.push_back(entry.second);
  }
  // Listeners run without the lock, so one may emit or subscribe in turn.
  for (const auto& listener : matching) listener(payload);

  bool schedule = false;
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back({std::string(name), std::move(payload)});
    if (!drain_scheduled_) drain_scheduled_ = schedule = true;
  }
  if (schedule) {
    auto delay = kPageBatchInterval;
    if (std::int64_t at = not_before_ns_.load(std::memory_order_relaxed); at != 0) {
      auto wait = std::chrono::nanoseconds(at) - std::chrono::steady_clock::now().time_since_epoch();
      delay = std::max(delay, std::chrono::ceil<std::chrono::milliseconds>(wait));
    }
    std::weak_ptr<ShellEventSink> weak = weak_from_this();
    auto* raw = this;
    if (weak.expired()) {
      // Not owned by a shared_ptr (tests): the sink must outlive the main loop.
      scheduler_(delay, [raw] { raw->drain(); });
    } else {
      scheduler_(delay, [weak] {
        if (auto self = weak.lock()) self->drain();
      });
    }
  }
}

void ShellEventSink::drain() {
  std::deque<Pending> batch;
  PageDelivery delivery;
  BatchEnd batch_end;
  {
    std::lock_guard lock(queue_mutex_);
    batch.swap(queue_);
    drain_scheduled_ = false;
    delivery = delivery_;
    batch_end = batch_end_;
  }
  if (!delivery) return;
  for (const auto& event : batch) delivery(event.name, event.payload);
  if (batch_end) batch_end();
}

}  // namespace tessaroune::shell
