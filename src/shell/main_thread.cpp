#include "shell/main_thread.h"

#include <glib.h>

#include <atomic>
#include <memory>
#include <thread>

namespace tessaroune::shell {
namespace {

std::atomic<std::thread::id> main_thread_id{};

gboolean run_call(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_call(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void mark_main_thread() { main_thread_id = std::this_thread::get_id(); }

bool on_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

void post_to_main(std::function<void()> call) {
  // Idle sources of one priority run in the order they were added, which keeps
  // calls from one thread in order.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_call, new std::function<void()>(std::move(call)), delete_call);
}

void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> call) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_call,
                     new std::function<void()>(std::move(call)), delete_call);
}

void run_on_main(std::function<void()> call) {
  if (on_main_thread()) {
    call();
    return;
  }
  post_to_main(std::move(call));
}

}  // namespace tessaroune::shell
