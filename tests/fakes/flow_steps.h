#pragma once
// Steps of the dictation flow tests over a FlowRig that give their verdict
// instead of leaving a wait behind: a stop sleeps on the rig's clock until
// the test moves it, so a test that went on after a failed step would wait
// for that stop for ever. Each step is [[nodiscard]]; wrap it in ASSERT_TRUE,
// and the test ends at once with the step's cause.
//
//   ASSERT_TRUE(flow_steps::start(rig));
//   auto stop = rig.stop_async();
//   ASSERT_TRUE(flow_steps::finish_hold(rig, "Done", 900));
//   ASSERT_TRUE(flow_steps::returned(stop, rig));

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>

#include "fakes/flow_fakes.h"
#include "services/dictation_flow.h"

namespace tessaroune::fakes::flow_steps {

inline std::string shown(FlowRig& rig) {
  const types::DictationStatus status = rig.status();
  return "the status shows \"" + status.message + "\" (phase " + std::to_string(static_cast<int>(status.phase)) +
         "), " + std::to_string(rig.clock->sleepers()) + " threads sleep on the test clock";
}

// Starts a dictation and waits for its monitor (and `sleepers` - 1 other
// threads) to sleep.
[[nodiscard]] inline testing::AssertionResult start(FlowRig& rig, std::size_t sleepers = 1) {
  support::Status started = services::start_dictation(rig.ctx);
  if (!started.ok())
    return testing::AssertionFailure() << "the start failed: " << support::format_error_chain(started.error());
  if (!rig.clock->settle(sleepers))
    return testing::AssertionFailure() << "expected " << sleepers << " sleepers after the start; " << shown(rig);
  return testing::AssertionSuccess();
}

// Waits until the status shows `message`, then lets its hold pass. `during`:
// the threads that sleep meanwhile (the hold and, until its next tick, the
// monitor).
[[nodiscard]] inline testing::AssertionResult finish_hold(FlowRig& rig, const std::string& message,
                                                          std::uint64_t hold_ms, std::size_t during = 2) {
  if (!FlowRig::eventually([&] { return rig.status().message == message; }))
    return testing::AssertionFailure() << "waited for \"" << message << "\"; " << shown(rig);
  if (!rig.clock->settle(during))
    return testing::AssertionFailure() << "expected " << during << " sleepers during \"" << message << "\"; "
                                       << shown(rig);
  rig.clock->advance(std::chrono::milliseconds(hold_ms));
  if (!rig.clock->settle(0))
    return testing::AssertionFailure() << "the hold of \"" << message << "\" did not end; " << shown(rig);
  return testing::AssertionSuccess();
}

// Standard error captured for the object's life: take() gives what was
// written. A test that ends early ends the capture too, so that the next
// test's capture is not refused (which would end the whole program).
class CapturedStderr {
 public:
  CapturedStderr() { testing::internal::CaptureStderr(); }
  ~CapturedStderr() {
    if (!taken_) (void)testing::internal::GetCapturedStderr();
  }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;
  std::string take() {
    taken_ = true;
    return testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

// Whether a stop (or another flow call run aside) has returned, waiting for
// it a bounded (real) time.
template <typename T>
[[nodiscard]] testing::AssertionResult returned(std::future<T>& call, FlowRig& rig,
                                                std::chrono::seconds limit = std::chrono::seconds(20)) {
  if (call.wait_for(limit) != std::future_status::ready)
    return testing::AssertionFailure() << "the call had not returned after " << limit.count() << " s; " << shown(rig);
  call.get();
  return testing::AssertionSuccess();
}

}  // namespace tessaroune::fakes::flow_steps
