#pragma once
// Where services send their named events ("dictation://level", ...).
// emit never blocks for long and never fails the emitter.

#include <string>
#include <string_view>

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

}  // namespace tessaroune::support
