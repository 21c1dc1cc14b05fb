#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "shell/bridge_script.h"
#include "shell/shell.h"

namespace tessaroune::shell {
namespace {
constexpr gint64 kBatchSlackUs = 10'000;

// Events that each say a whole state, not a step: the last one is what holds
// now. A page that loads later than one went out (the overlay's, loading in
// the background at launch while a dictation is started from the tray) was
// not listening then and would show its initial state for as long as the
// state lasts; it is handed the last one when it starts to listen.
constexpr std::array<std::string_view, 1> kLatestValueEvents{"dictation://state-changed"};
}  // namespace

void Shell::deliver_event(const std::string& name, const std::string& payload) {
  if (std::find(kLatestValueEvents.begin(), kLatestValueEvents.end(), name) != kLatestValueEvents.end())
    latest_values_[name] = payload;
  for (auto& window : windows_) {
    bool listening = false;
    for (const auto& [id, event] : window->page_listeners())
      if (event == name) listening = true;
    if (!listening || window->web_view() == nullptr) continue;
    // GVariant strings must be UTF-8; the core writes its payloads as UTF-8 JSON.
    if (!g_utf8_validate(payload.data(), static_cast<gssize>(payload.size()), nullptr)) continue;
    hold_event(*window, name, payload);
  }
}

void Shell::page_listens(ShellWindow& window, const std::string& name) {
  // Only for the first listener: the page hands every event to all of its
  // listeners of that name, and the earlier ones have the state already.
  for (const auto& [id, event] : window.page_listeners())
    if (event == name) return;
  auto latest = latest_values_.find(name);
  if (latest == latest_values_.end() || window.web_view() == nullptr) return;
  if (!g_utf8_validate(latest->second.data(), static_cast<gssize>(latest->second.size()), nullptr)) return;
  // Events of the same name still queued in the sink come after it, in order.
  hold_event(window, name, latest->second);
  if (window.page_shown()) deliver_held_events(window);
}

// The end of a batch of events: each shown window's page gets what was held
// for it in one call. Hidden and iconified windows keep theirs until they are
// shown again (or their timer hands them over). A shown window that never
// takes the focus (the overlay) is only glanced at: its page gets its events
// at most every kGlancedWindowInterval, so that its live wave is drawn at a
// steady pace (under seven frames a second) instead of once per batch. Each
// of its frames costs both processes a full repaint round trip and keeps the
// engine's display timer ticking, and its events would each cost a call of
// their own; both are what the overlay costs while listening.
//
// While a page that takes the focus is shown, batches end every
// kPageBatchInterval. Otherwise no page wants its events that often: the next
// batch ends when a glanced page is due again (or one interval on, when none
// is shown), so the main loop wakes once per glanced delivery, not between.
void Shell::deliver_batches() {
  const gint64 interval = kGlancedWindowInterval.count() * 1000;
  bool focusable_shown = false;
  gint64 next_due = g_get_monotonic_time() + interval;
  for (auto& window : windows_) {
    if (!window->page_shown()) continue;
    if (window->spec().focusable) {
      focusable_shown = true;
      deliver_held_events(*window);
      continue;
    }
    gint64 due = window->last_delivery_us_ + interval;
    gint64 now = g_get_monotonic_time();
    // Batches end every 50 ms or a little later: one ending just short of the
    // interval counts as due, or every other delivery would slip a batch.
    if (now >= due - kBatchSlackUs) {
      deliver_held_events(*window);
    } else if (window->held_timer_ == 0 && window->held_count_ > 0) {
      // The events may stop coming (the last state change of a dictation):
      // whatever is held goes over when the interval is up all the same.
      auto wait_ms = static_cast<guint>((due - now + 999) / 1000);
      window->held_timer_ = g_timeout_add(wait_ms, +[](gpointer data) -> gboolean {
        auto* self = static_cast<ShellWindow*>(data);
        self->held_timer_ = 0;
        self->shell_.deliver_held_events(*self);
        return G_SOURCE_REMOVE;
      }, window.get());
    }
    next_due = std::min(next_due, window->last_delivery_us_ + interval);
  }
  if (focusable_shown) {
    options_.events->pace_batches(std::nullopt);
  } else {
    const gint64 wait = std::max<gint64>(0, next_due - g_get_monotonic_time());
    options_.events->pace_batches(std::chrono::steady_clock::now() + std::chrono::microseconds(wait));
  }
}

// Every page must see every event, in order, but handing each one over costs
// the page a call of its own (the level events come for every microphone
// buffer), so they are held and handed over together: for a shown window at
// the end of each batch (or of the first batch its interval is up in); for a
// hidden or iconified one, whose page is not seen, when the window is shown
// again, twenty seconds (Options::hidden_window_hold) after the first one
// held, or when 1024 are held (some 19 s of listening, a quarter of a
// megabyte). (A hidden main page handed a second's events every second costs
// about as much as the recording itself, and one handed them every five
// seconds still a tenth of the listening app: the call and the page's update
// after it, not the events in it, are what cost.)
void Shell::hold_event(ShellWindow& window, const std::string& name, const std::string& payload) {
  constexpr std::size_t kMostHeld = 1024;
  if (window.held_count_ > 0) window.held_events_ += ',';
  window.held_events_ += '[';
  window.held_events_ += support::to_compact_json(support::Json(name));
  window.held_events_ += ',';
  window.held_events_ += support::to_compact_json(support::Json(payload));
  window.held_events_ += ']';
  ++window.held_count_;
  if (window.held_count_ >= kMostHeld) {
    deliver_held_events(window);
    return;
  }
  if (window.held_timer_ == 0 && !window.page_shown()) {
    const auto hold = static_cast<guint>(options_.hidden_window_hold.count());
    window.held_timer_ = g_timeout_add(hold, +[](gpointer data) -> gboolean {
      auto* self = static_cast<ShellWindow*>(data);
      self->held_timer_ = 0;
      self->shell_.deliver_held_events(*self);
      return G_SOURCE_REMOVE;
    }, &window);
  }
}

void Shell::deliver_held_events(ShellWindow& window) {
  if (window.held_timer_ != 0) {
    g_source_remove(window.held_timer_);
    window.held_timer_ = 0;
  }
  if (window.held_count_ == 0 || window.web_view() == nullptr) return;
  window.last_delivery_us_ = g_get_monotonic_time();
  std::string events = "[" + window.held_events_ + "]";
  window.held_events_.clear();
  window.held_count_ = 0;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "events", g_variant_new_string(events.c_str()));
  // The engine reads the arguments but never takes their floating reference:
  // left floating, every call's events would stay in memory for good (the
  // level events of a dictation, tens of kB a second). Ours is sunk and let go.
  GVariant* args = g_variant_ref_sink(g_variant_builder_end(&builder));
  webkit_web_view_call_async_javascript_function(window.web_view(), kDeliverEventsBody.data(),
                                                 static_cast<gssize>(kDeliverEventsBody.size()), args, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(args);
}

}  // namespace tessaroune::shell
