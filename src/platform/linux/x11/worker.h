#pragma once
// A display connection served by a thread of its own, and the wait for one X
// event that every X conversation here needs.
//
// The thread reads the connection's events and runs the tasks other threads
// hand to it, woken by an eventfd when a task comes. Every X call of a worker's
// connection is made on its thread: Xlib connections are not shared between
// threads here. A task handed over by the thread itself (an event handler that
// registers something) runs at once, in place.
//
// A worker lives in a shared_ptr, and its thread holds a reference while it
// runs: the last owner may let go of it from inside a handler, on the thread
// itself. stop() therefore joins the thread when called from another one and
// detaches it when called on the thread. Any number of threads may call it,
// the worker's own among them: each one but the worker's returns once the
// thread's loop has ended.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux/x11/display.h"
#include "support/error.h"

namespace tessaroune::platform::linux_detail {

// Whether the connection of `display` (an XDisplay's) is lost: no request on it
// is answered and no event comes any more.
bool connection_lost(Display* display);

// Reads the events of `display` until `match` accepts one (true, the event in
// `out`) or `deadline` passes (false). Events `match` turns down go to `other`,
// or are dropped when it is empty. false at once when the connection is lost.
bool wait_for_event(Display* display, std::chrono::steady_clock::time_point deadline,
                    const std::function<bool(const XEvent&)>& match, XEvent& out,
                    const std::function<void(XEvent&)>& other = {});

class XWorker : public std::enable_shared_from_this<XWorker> {
 public:
  // `role` names the worker in messages ("shortcut", "selection").
  XWorker(std::optional<std::string> display_name, std::string role);
  virtual ~XWorker();
  XWorker(const XWorker&) = delete;
  XWorker& operator=(const XWorker&) = delete;

  // Opens the display, lets set_up() prepare it, and starts the thread, unless
  // that was done already.
  support::Status start();
  bool started() const;
  // Asks the thread to end (tear_down() runs on it) and waits for it, unless
  // called on it.
  void stop();
  // Runs `work` on the thread and waits for it; at once when called on the
  // thread. false when the thread has ended (or never started).
  bool run(std::function<void()> work);

 protected:
  // On the thread only, once started (set_up() runs before the thread exists).
  Display* display() const { return display_->get(); }
  XDisplay& connection() const { return *display_; }

  // Prepares the new connection; a failure ends start() with it.
  virtual support::Status set_up() { return {}; }
  virtual void handle(XEvent& event) = 0;
  // Runs after each round of events and tasks, however busy the connection is.
  virtual void after_round() {}
  // How long the thread may sleep with nothing to do; nullopt: until woken.
  virtual std::optional<std::chrono::milliseconds> idle_limit() const { return std::nullopt; }
  // Before the connection closes at the end of the thread.
  virtual void tear_down() {}

 private:
  struct Task {
    std::function<void()> work;
    std::promise<bool> done;
  };

  void wake();
  bool run_queue();
  void loop();

  const std::optional<std::string> display_name_;
  const std::string role_;

  mutable std::mutex start_mutex_;
  bool started_ = false;
  std::thread thread_;
  std::thread::id thread_id_;
  int wake_fd_ = -1;

  std::mutex queue_mutex_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  // The loop has ended: tear_down() has run and the connection is closed.
  bool ended_ = false;
  std::condition_variable ended_changed_;

  std::unique_ptr<XDisplay> display_;
};

}  // namespace tessaroune::platform::linux_detail
