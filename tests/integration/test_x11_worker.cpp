// The thread that serves a display connection, on the Xvfb display of
// with-services: how it ends when several threads ask at once.

#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/wait.h"
#include "platform/linux/x11/worker.h"

namespace {

using tessaroune::fakes::wait_until;
using tessaroune::platform::linux_detail::XWorker;

// A worker whose tear_down() holds the thread's end until `release` is set.
class HeldWorker : public XWorker {
 public:
  HeldWorker() : XWorker(std::nullopt, "test") {}
  std::promise<void> release;
  std::atomic<bool> tearing_down = false;
  std::atomic<bool> torn_down = false;

 protected:
  void handle(XEvent&) override {}
  void tear_down() override {
    tearing_down = true;
    release.get_future().wait();
    torn_down = true;
  }
};

// Whether thread `tid` of this process sleeps (in a wait of any kind).
bool sleeping(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S';
}

// One thread calling stop(): what it saw when stop() returned. Shared with
// the thread, which is let go: a stop() that never returns must fail the
// test, not hang it.
struct Caller {
  std::atomic<pid_t> tid = 0;
  std::atomic<bool> returned = false;
  bool torn_down_at_return = false;
  std::string failure;
};

// Each of several threads that stop the worker at once returns only once the
// thread has ended, and none of them fails.
TEST(X11Worker, StopFromSeveralThreadsAtOnceWaitsInEachForTheEnd) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-services";
  auto worker = std::make_shared<HeldWorker>();
  ASSERT_TRUE(worker->start().ok());
  std::vector<std::shared_ptr<Caller>> callers;
  for (int i = 0; i < 3; ++i) {
    auto caller = std::make_shared<Caller>();
    std::thread([worker, caller] {
      caller->tid = gettid();
      try {
        worker->stop();
      } catch (const std::exception& e) {
        caller->failure = e.what();
      }
      caller->torn_down_at_return = worker->torn_down;
      caller->returned = true;
    }).detach();
    callers.push_back(std::move(caller));
  }
  // Every caller is inside stop(), waiting (or done, having failed), while
  // the thread's end is held.
  const bool all_in = wait_until([&] {
    if (!worker->tearing_down) return false;
    for (const auto& c : callers)
      if (!c->returned && (c->tid == 0 || !sleeping(c->tid))) return false;
    return true;
  });
  worker->release.set_value();
  wait_until([&] {
    for (const auto& c : callers)
      if (!c->returned) return false;
    return true;
  }, std::chrono::seconds(20));
  ASSERT_TRUE(all_in) << "the callers did not all come to wait in stop()";
  for (std::size_t i = 0; i < callers.size(); ++i) {
    SCOPED_TRACE("caller " + std::to_string(i));
    ASSERT_TRUE(callers[i]->returned) << "stop() did not return once the thread had ended";
    EXPECT_EQ(callers[i]->failure, "");
    EXPECT_TRUE(callers[i]->torn_down_at_return) << "stop() returned before the thread had ended";
  }
  // Stopped, it refuses work, and a later stop() returns at once.
  EXPECT_FALSE(worker->run([] {}));
  worker->stop();
}

}  // namespace
