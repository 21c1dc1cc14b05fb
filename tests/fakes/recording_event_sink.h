#pragma once
// An event sink that keeps every event in order, for tests to read back.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/events.h"

namespace tessaroune::support {

struct RecordedEvent {
  std::string name;
  std::string payload;
  bool operator==(const RecordedEvent&) const = default;
};

// Keeps every event in order; safe to use from several threads.
class RecordingEventSink final : public EventSink {
 public:
  void emit(std::string_view name, std::string payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), std::move(payload)});
  }
  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The events with the given name, in order.
  std::vector<RecordedEvent> named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

}  // namespace tessaroune::support
