#pragma once
// Where services send their named events ("dictation://level", ...).
// emit never blocks for long and never fails the emitter.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaroune::support {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload` is the event's JSON text (compact).
  virtual void emit(std::string_view name, std::string payload) = 0;
};

// Drops every event.
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

struct RecordedEvent {
  std::string name;
  std::string payload;
  bool operator==(const RecordedEvent&) const = default;
};

// Keeps every event in order; safe to use from several threads. For tests.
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
