#include "platform/linux/x11/worker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

namespace tessaroune::platform::linux_detail {

using support::Error;
using Clock = std::chrono::steady_clock;

namespace {

// How long the worker's thread reads events before it looks at its tasks again.
constexpr auto kLongestRound = std::chrono::milliseconds(20);

// The server closed the connection: poll says so at once and for ever after,
// while Xlib reads nothing more from it.
bool hung_up(const pollfd& pfd) { return (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0; }

}  // namespace

bool connection_lost(Display* display) { return XErrorTrap::instance().lost(display); }

bool wait_for_event(Display* d, Clock::time_point deadline, const std::function<bool(const XEvent&)>& match,
                    XEvent& out, const std::function<void(XEvent&)>& other) {
  while (true) {
    while (XPending(d)) {
      XNextEvent(d, &out);
      if (match(out)) return true;
      if (other) other(out);
    }
    // A lost connection gives no event ever again.
    if (connection_lost(d)) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{ConnectionNumber(d), POLLIN, 0};
    // Rounded up: woken a little early, the deadline would be checked again in a loop.
    if (poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000))) < 0 && errno != EINTR)
      return false;
    if (hung_up(pfd) && !XPending(d)) return false;
  }
}

XWorker::XWorker(std::optional<std::string> display_name, std::string role)
    : display_name_(std::move(display_name)), role_(std::move(role)) {}

XWorker::~XWorker() {
  if (thread_.joinable()) {
    if (std::this_thread::get_id() == thread_.get_id())
      thread_.detach();
    else
      thread_.join();
  }
  if (wake_fd_ >= 0) close(wake_fd_);
}

support::Status XWorker::start() {
  std::lock_guard lock(start_mutex_);
  if (started_) return {};
  auto display = std::make_unique<XDisplay>(display_name_);
  if (!display->get()) return Error("cannot open X display " + shown_display_name(display_name_));
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0)
    return Error("cannot create the " + role_ + " thread's wake-up descriptor: " + std::strerror(errno));
  display_ = std::move(display);
  auto prepared = set_up();
  if (auto error = prepared.ok() ? display_->sync() : std::nullopt; !prepared.ok() || error) {
    close(wake);
    display_.reset();
    Error why = prepared.ok() ? Error(error->display()) : std::move(prepared).error();
    return std::move(why).context("cannot set up the X display for the " + role_ + " thread");
  }
  wake_fd_ = wake;
  thread_ = std::thread([self = shared_from_this()] { self->loop(); });
  thread_id_ = thread_.get_id();
  started_ = true;
  return {};
}

bool XWorker::started() const {
  std::lock_guard lock(start_mutex_);
  return started_;
}

void XWorker::stop() {
  // One caller takes the thread to join or detach; the handle is never touched
  // outside the lock, so that callers on several threads, the worker's own
  // among them, do not join and detach it at once.
  std::thread thread;
  bool on_thread = false;
  {
    std::lock_guard lock(start_mutex_);
    if (!started_) return;
    on_thread = std::this_thread::get_id() == thread_id_;
    thread = std::move(thread_);
  }
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  wake();
  if (on_thread) {
    // The thread ends once the handler that asked returns.
    if (thread.joinable()) thread.detach();
    return;
  }
  if (thread.joinable()) {
    thread.join();
    return;
  }
  // Another caller holds the thread (or the worker itself let it go): wait
  // for the end of the loop all the same.
  std::unique_lock lock(queue_mutex_);
  ended_changed_.wait(lock, [&] { return ended_; });
}

bool XWorker::run(std::function<void()> work) {
  if (!started()) return false;
  if (std::this_thread::get_id() == thread_id_) {
    work();
    return true;
  }
  Task task{std::move(work), {}};
  auto finished = task.done.get_future();
  {
    std::lock_guard lock(queue_mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
  }
  wake();
  return finished.get();
}

void XWorker::wake() {
  const std::uint64_t one = 1;
  // A full counter still wakes the thread; nothing to do on failure.
  (void)!write(wake_fd_, &one, sizeof one);
}

// Runs the tasks handed over; false once the thread is to end.
bool XWorker::run_queue() {
  std::uint64_t count = 0;
  (void)!read(wake_fd_, &count, sizeof count);
  while (true) {
    Task task;
    {
      std::lock_guard lock(queue_mutex_);
      if (queue_.empty()) return !stopping_;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task.work();
    task.done.set_value(true);
  }
}

void XWorker::loop() {
  // Starts once start() has recorded this thread's id.
  { std::lock_guard lock(start_mutex_); }
  Display* d = display_->get();
  while (true) {
    // A round takes the events queued when it starts, and for kLongestRound at
    // most: however fast events come, the tasks and after_round() get their turn.
    const auto round_end = Clock::now() + kLongestRound;
    for (int queued = XPending(d); queued > 0 && Clock::now() < round_end; --queued) {
      XEvent event;
      XNextEvent(d, &event);
      handle(event);
    }
    // A connection that is gone ends the thread: every task waiting or to come
    // is refused at once rather than run on a connection that answers nothing.
    if (connection_lost(d)) break;
    if (!run_queue()) break;
    after_round();
    if (XPending(d)) continue;
    if (connection_lost(d)) break;
    const auto limit = idle_limit();
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, limit ? static_cast<int>(limit->count()) : -1) < 0 && errno != EINTR) break;
    if (hung_up(fds[0]) && !XPending(d)) break;
  }
  // Whatever is still handed over (after a failed wait, a lost connection) is
  // answered, not left waiting.
  if (connection_lost(d))
    std::fprintf(stderr, "the X connection of the %s thread is lost; it ends\n", role_.c_str());
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
    for (auto& task : queue_) task.done.set_value(false);
    queue_.clear();
  }
  tear_down();
  display_.reset();
  {
    std::lock_guard lock(queue_mutex_);
    ended_ = true;
  }
  ended_changed_.notify_all();
}

}  // namespace tessaroune::platform::linux_detail
