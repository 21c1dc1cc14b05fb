// The task runtime under load: its thread ceiling, blocking work asked for by
// its own tasks, a thread that cannot be made, and the serial queue.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "support/runtime.h"

using namespace tessaroune::support;

namespace {

// Holds every task that enters it until opened.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait_for_waiting(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return waiting_ >= count; });
  }
  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

}  // namespace

// A burst far larger than the ceiling: the pool stops growing at the ceiling,
// the rest waits, and every task runs once the first ones let go.
TEST(RuntimeCeiling, BurstStaysUnderTheCeilingAndEveryTaskRuns) {
  constexpr std::size_t kCeiling = 8;
  Runtime rt(system_clock(), kCeiling);
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 10000; ++i) {
    rt.spawn([&] {
      gate.wait();
      done++;
    });
  }
  ASSERT_TRUE(gate.wait_for_waiting(static_cast<int>(kCeiling)));
  EXPECT_EQ(rt.thread_count(), kCeiling);
  gate.open();
  rt.wait_idle();
  EXPECT_EQ(done.load(), 10000);
  EXPECT_EQ(rt.peak_threads(), kCeiling);
  EXPECT_EQ(kDefaultMaxThreads, Runtime().max_threads());
}

// A pool full of tasks that each wait for blocking work of their own cannot
// deadlock: the work runs on the waiting task's thread.
TEST(RuntimeCeiling, BlockingWorkOfAPoolTaskRunsOnItsThread) {
  constexpr std::size_t kCeiling = 2;
  Runtime rt(system_clock(), kCeiling);
  Gate all_in;
  std::atomic<int> done{0};
  std::atomic<int> same_thread{0};
  for (int i = 0; i < 6; ++i) {
    rt.spawn([&] {
      all_in.wait();  // every thread of the pool is taken before any asks for work
      const auto caller = std::this_thread::get_id();
      int value = rt.spawn_blocking([&] {
                      if (std::this_thread::get_id() == caller) same_thread++;
                      return 7;
                    }).get();
      if (value == 7) done++;
    });
  }
  ASSERT_TRUE(all_in.wait_for_waiting(static_cast<int>(kCeiling)));
  all_in.open();
  rt.wait_idle();
  EXPECT_EQ(done.load(), 6);
  EXPECT_EQ(same_thread.load(), 6);
  // From outside the pool the work still goes to a pool thread.
  EXPECT_NE(rt.spawn_blocking([] { return std::this_thread::get_id(); }).get(), std::this_thread::get_id());
}

// A thread that cannot be made fails that spawn only: the task is not kept,
// nothing waits for it, and the runtime works on once threads can be made.
TEST(RuntimeCeiling, ThreadThatCannotBeMadeFailsThatSpawnOnly) {
  Runtime rt;
  std::atomic<bool> refuse{true};
  rt.set_thread_starter([&](std::function<void()> body) {
    if (refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(body)).detach();
  });
  std::atomic<int> ran{0};
  EXPECT_THROW(rt.spawn([&] { ran++; }), std::system_error);
  SerialQueue queue(std::shared_ptr<Runtime>(&rt, [](Runtime*) {}));
  EXPECT_THROW(queue.post([&] { ran++; }), std::system_error);
  rt.wait_idle();  // returns: nothing was left queued
  EXPECT_EQ(rt.thread_count(), 0u);

  refuse = false;
  rt.spawn([&] { ran++; });
  queue.post([&] { ran++; });
  rt.wait_idle();
  EXPECT_EQ(ran.load(), 2);
}

// Tasks posted to a serial queue from many threads run one at a time, and
// those posted by one thread run in the order it posted them.
TEST(SerialQueueOrder, OneAtATimeInPostingOrder) {
  auto rt = std::make_shared<Runtime>(system_clock(), 4);
  SerialQueue queue(rt);
  std::mutex mutex;
  std::vector<std::vector<int>> seen(4);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> posters;
  for (int p = 0; p < 4; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < 500; ++i) {
        queue.post([&, p, i] {
          if (inside.fetch_add(1) != 0) overlapped = true;
          {
            std::lock_guard lock(mutex);
            seen[static_cast<std::size_t>(p)].push_back(i);
          }
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& t : posters) t.join();
  rt->wait_idle();
  EXPECT_FALSE(overlapped.load());
  for (const auto& from_one : seen) {
    ASSERT_EQ(from_one.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(from_one[static_cast<std::size_t>(i)], i);
  }
}
