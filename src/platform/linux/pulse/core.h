#pragma once
// The PulseAudio client's main loop and its one connection to the server,
// shared by every call of the audio host (linux/pulse/audio_host.cpp, the
// streams and the host's calls). Only that file includes this one.
//
// One main loop thread for the whole process, started at the first call and
// never stopped. The connection to the server (a pa_context) is made at the
// first call that needs it and made again at the next call after it failed,
// so a server that starts after the app, or restarts, is found. There is one
// connection attempt at a time: calls that come while it is under way wait
// for that same attempt, and each call holds a reference to the connection it
// uses, so one dropped by another call is never freed under it. Every call
// waits for the server with a time limit: a server that is missing gives "no
// devices", one that does not answer an error, never a hang. A server that
// lets one wait run out (stopped, or stuck) is not waited for again: from then
// on every call, and every call still waiting, fails at once with "the sound
// server does not answer", until the server answers a question left with it
// (or its connection ends) in the background.
//
// Every libpulse call is made with the main loop's lock held; the loop thread
// holds that same lock while it runs callbacks.
//
// Standard error gets one line each time the server's state changes (it
// cannot be reached, it stops answering, its connection ends, it answers
// again), never one per call: a watch that asks twice a second says nothing
// new while nothing changes.

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/audio_host.h"

namespace tessaroune::platform::pulse {

using support::Error;
using support::Result;

constexpr pa_usec_t kServerTimeLimitUs = 5 * PA_USEC_PER_SEC;  // connect, or one query
constexpr char kNoAnswer[] = "the sound server does not answer";
constexpr pa_usec_t kFragmentUs = 40 * PA_USEC_PER_MSEC;          // one buffer of a record stream

// One source of the server, as listed.
struct Source {
  std::string name;
  std::optional<std::string> description;
  std::uint32_t index = PA_INVALID_INDEX;
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
};

struct ServerView {
  std::optional<std::string> default_source;
  std::vector<Source> sources;  // no monitors of outputs, in the server's order
};

inline AudioInputDevice as_device(const Source& source) { return AudioInputDevice{source.description, source.name}; }

// A source the app counts as a microphone: a named one that is no output's monitor.
inline bool is_microphone(const pa_source_info* info) {
  return info != nullptr && info->name != nullptr && info->monitor_of_sink == PA_INVALID_INDEX;
}

inline void signal_loop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

// The main loop's time events take wall-clock times.
inline timeval* in_from_now(timeval* when, pa_usec_t usec) {
  pa_gettimeofday(when);
  return pa_timeval_add(when, usec);
}

class PulseStream;

// The process's main loop, its current connection and the open streams.
class PulseCore {
 public:
  PulseCore() {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ != nullptr && pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }

  bool usable() const { return loop_ != nullptr; }
  pa_threaded_mainloop* loop() const { return loop_; }
  pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }

  // The main loop's lock, for the scope of one host call.
  class Lock {
   public:
    explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // Waits (lock held) until `done` holds or the time limit has passed.
  template <class Done>
  bool wait_until(Done done, pa_usec_t limit = kServerTimeLimitUs) {
    if (done()) return true;
    struct Timer {
      pa_threaded_mainloop* loop;
      bool expired = false;
    } timer{loop_};
    timeval when{};
    pa_time_event* event = api()->time_new(
        api(), in_from_now(&when, limit),
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
          auto* t = static_cast<Timer*>(userdata);
          t->expired = true;
          signal_loop(t->loop);
        },
        &timer);
    // Another call that found the server silent ends this wait too.
    const bool was_stalled = stalled_;
    while (!done() && !timer.expired && stalled_ == was_stalled) pa_threaded_mainloop_wait(loop_);
    api()->time_free(event);
    if (done()) return true;
    if (timer.expired) mark_stalled();
    return false;
  }

  // Whether the server answers now (lock held), connecting when needed.
  ServerState server_state() {
    if (stalled_) return ServerState::Silent;
    if (this->context()) return ServerState::Answers;
    return stalled_ ? ServerState::Silent : ServerState::Missing;
  }

  // The server let a wait run out: no call waits for it until it answers again.
  bool stalled() const { return stalled_; }

  // The text of a failed call with `context` (lock held): the server's silence
  // while it is stalled or when the library has no error to give (never the
  // library's text for "no error"); else the library's error, after `what`
  // when one is given.
  std::string failure(pa_context* context, const char* what = nullptr) const {
    const int code = context != nullptr ? pa_context_errno(context) : PA_OK;
    if (stalled_ || code == PA_OK) return kNoAnswer;
    if (what == nullptr) return pa_strerror(code);
    return fmt::format("{}: {}", what, pa_strerror(code));
  }

  // A reference to a context for as long as a caller uses it (lock held
  // while it is made and let go): a connection dropped meanwhile by another
  // caller stays valid memory, and merely reads as ended.
  class ContextRef {
   public:
    ContextRef() = default;
    explicit ContextRef(pa_context* context) : context_(context != nullptr ? pa_context_ref(context) : nullptr) {}
    ContextRef(ContextRef&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}
    ContextRef& operator=(ContextRef&& other) noexcept {
      std::swap(context_, other.context_);
      return *this;
    }
    ~ContextRef() {
      if (context_ != nullptr) pa_context_unref(context_);
    }
    pa_context* get() const { return context_; }
    explicit operator bool() const { return context_ != nullptr; }

   private:
    pa_context* context_ = nullptr;
  };

  // The ready connection, made now when there is none (lock held); empty when
  // the server cannot be reached or does not answer (see stalled()). There is
  // one connection attempt at a time: a call that finds one under way waits
  // for that same attempt instead of starting its own.
  ContextRef context() {
    if (stalled_) return {};
    if (context_ == nullptr || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
      drop_context();
      if (!start_connecting()) return {};
    }
    ContextRef attempt(context_);
    const auto settled_state = [&] {
      const pa_context_state_t state = pa_context_get_state(attempt.get());
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    };
    // Kept while it connects, also when the wait runs out: its own answer
    // (ready or failed) is the sign that the server is back.
    if (!wait_until(settled_state)) return {};
    if (pa_context_get_state(attempt.get()) != PA_CONTEXT_READY) {
      tell(ServerState::Missing, fmt::format("cannot connect: {}", pa_strerror(pa_context_errno(attempt.get()))));
      if (attempt.get() == context_) drop_context();
      return {};
    }
    tell(ServerState::Answers);
    return attempt;
  }

  // Runs `op` (made with the ready context) to its end (lock held). False on
  // the time limit or a lost connection.
  bool finish(pa_operation* op) {
    if (op == nullptr) return false;
    const bool done = wait_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    const bool completed = done && pa_operation_get_state(op) == PA_OPERATION_DONE;
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return completed;
  }

  // The default source and the sources (lock held). Without a server: none.
  Result<std::optional<ServerView>> view() {
    const ContextRef connection = this->context();
    if (!connection) {
      if (stalled_) return Error(kNoAnswer);
      return std::optional<ServerView>();
    }
    pa_context* context = connection.get();
    struct Query {
      PulseCore* core;
      ServerView view;
    } query{this, {}};
    pa_operation* info = pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* i, void* userdata) {
          auto* q = static_cast<Query*>(userdata);
          if (i != nullptr && i->default_source_name != nullptr) q->view.default_source = i->default_source_name;
          signal_loop(q->core->loop_);
        },
        &query);
    if (!finish(info)) return Error(failure(context, "lost the connection to the sound server"));
    pa_operation* list = pa_context_get_source_info_list(
        context,
        [](pa_context*, const pa_source_info* i, int eol, void* userdata) {
          auto* q = static_cast<Query*>(userdata);
          if (eol == 0 && is_microphone(i)) {
            Source s;
            s.name = i->name;
            if (i->description != nullptr && i->description[0] != '\0') s.description = i->description;
            s.index = i->index;
            s.rate = i->sample_spec.rate;
            s.channels = i->sample_spec.channels;
            q->view.sources.push_back(std::move(s));
          }
          signal_loop(q->core->loop_);
        },
        &query);
    if (!finish(list)) return Error(failure(context, "cannot list the sound server's sources"));
    return std::optional<ServerView>(std::move(query.view));
  }

  // Streams report to the core which sources they record (lock held).
  void add_stream(PulseStream* stream) { streams_.insert(stream); }
  void remove_stream(PulseStream* stream) { streams_.erase(stream); }

 private:
  static void on_server_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* userdata);

  // Connection state changes (loop thread, lock held). Ready: the source
  // events are asked for. Ready or ended after a stall: the server is
  // answering again (an ended connection is made anew at the next call).
  static void on_context_state(pa_context* context, void* userdata) {
    auto* core = static_cast<PulseCore*>(userdata);
    const pa_context_state_t state = pa_context_get_state(context);
    if (context == core->context_) {
      if (state == PA_CONTEXT_READY && !core->subscribed_) {
        core->subscribed_ = true;
        pa_context_set_subscribe_callback(context, &PulseCore::on_server_event, core);
        if (pa_operation* op = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr))
          pa_operation_unref(op);
      }
      if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state)) core->stalled_ = false;
      if (state == PA_CONTEXT_READY) core->tell(ServerState::Answers);
      // A connection that was ready and ends: the server stopped or restarted.
      if (state == PA_CONTEXT_FAILED && core->told_ == ServerState::Answers)
        core->tell(ServerState::Missing,
                   fmt::format("the connection ended: {}", pa_strerror(pa_context_errno(context))));
    }
    signal_loop(core->loop_);
  }

  // A wait ran out (lock held). Every waiting call ends; a question left with
  // a ready connection tells when the server answers again.
  void mark_stalled() {
    if (stalled_) return;
    stalled_ = true;
    tell(ServerState::Silent, fmt::format("does not answer (no answer within {} s)", kServerTimeLimitUs / PA_USEC_PER_SEC));
    signal_loop(loop_);
    if (context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY) {
      pa_operation* probe = pa_context_get_server_info(
          context_,
          [](pa_context* context, const pa_server_info*, void* userdata) {
            auto* core = static_cast<PulseCore*>(userdata);
            if (context == core->context_) {
              core->stalled_ = false;
              core->tell(ServerState::Answers);
            }
            signal_loop(core->loop_);
          },
          this);
      if (probe != nullptr) {
        pa_operation_unref(probe);
      } else {
        stalled_ = false;  // the connection is no longer usable: the next call makes a new one
        drop_context();
      }
    }
  }

  // One line on standard error when the server's state differs from the one
  // last told (lock held). That it answers is said only after a failure.
  void tell(ServerState state, const std::string& what = {}) {
    if (told_ == state) return;
    const bool first = !told_.has_value();
    told_ = state;
    if (state == ServerState::Answers) {
      if (!first) std::fprintf(stderr, "sound server: answers again\n");
      return;
    }
    std::fprintf(stderr, "sound server: %s\n", what.c_str());
  }

  // A new connection attempt in context_ (lock held); false when the library
  // cannot even begin one.
  bool start_connecting() {
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tessaroune");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "tessaroune");
    pa_context* context = pa_context_new_with_proplist(api(), "Tessaroune", props);
    pa_proplist_free(props);
    if (context == nullptr) return false;
    pa_context_set_state_callback(context, &PulseCore::on_context_state, this);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      release_context(context);
      return false;
    }
    context_ = context;
    return true;
  }

  void drop_context() {
    subscribed_ = false;
    if (context_ == nullptr) return;
    release_context(context_);
    context_ = nullptr;
    // Its state callback is gone: calls waiting on it look again (it reads as ended now).
    signal_loop(loop_);
  }
  // A failed or abandoned connection. Streams made with it hold their own
  // reference and fail with it.
  static void release_context(pa_context* context) {
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool subscribed_ = false;  // the source events of context_ are asked for
  bool stalled_ = false;
  std::optional<ServerState> told_;  // the state standard error last heard of
  std::set<PulseStream*> streams_;
};

}  // namespace tessaroune::platform::pulse
