// Typing into a GTK text view under Xvfb with a window manager (openbox, when
// installed), through the insertion's typing method with posted key events:
// ASCII, Cyrillic on a ru layout, and CJK characters that no layout carries;
// the CJK text also into Qt 5 and Qt 6 text edits, whose toolkit keeps its own
// keyboard state and answers pings in a way of its own, and into an xterm, which
// does not answer pings, so that spare keycodes are rebound after a fixed time
// there.
//
// Counters: characters per second (over the typing call), the seconds until the
// whole text is in the window (the window's own drawing and writing included),
// the keyboard map notifications an X client gets (one change of the map is
// announced in several), the window manager's CPU time over the run and the
// restore after it, and how long a window opened right after takes to be ready
// and to receive a key.
//
//   scripts/bench bench_typing   (runs itself under tests/tools/with-services)

#include <benchmark/benchmark.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "fakes/text_target.h"
#include "platform/clipboard.h"
#include "platform/permissions.h"
#include "platform/posted_keys.h"
#include "platform/scripted_keys.h"
#include "services/insertion.h"
#include "support/files.h"
#include "support/utf8.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace {

using namespace tessaroune;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Counts the keyboard map changes the X server announces.
class MapChangeCounter {
 public:
  MapChangeCounter() : display_(XOpenDisplay(nullptr)) {
    XkbSelectEvents(display_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    XkbQueryExtension(display_, nullptr, &xkb_event_, nullptr, nullptr, nullptr);
    XSync(display_, False);
    thread_ = std::thread([this] {
      pollfd pfd{ConnectionNumber(display_), POLLIN, 0};
      while (!stop_) {
        while (XPending(display_)) {
          XEvent event;
          XNextEvent(display_, &event);
          if (event.type == xkb_event_ && reinterpret_cast<XkbAnyEvent*>(&event)->xkb_type == XkbMapNotify) ++count_;
        }
        ::poll(&pfd, 1, 20);
      }
    });
  }
  ~MapChangeCounter() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(display_);
  }
  std::size_t count() const { return count_; }

 private:
  Display* display_;
  int xkb_event_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> count_{0};
  std::thread thread_;
};

double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The window manager of the run: openbox when installed, else none.
struct WindowManager {
  WindowManager() {
    if (std::system("command -v openbox >/dev/null 2>&1") != 0) return;
    if (!process.start({"openbox", "--sm-disable"})) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string pids = "pgrep -n -x openbox > " + (fs::temp_directory_path() / "openbox.pid").string();
    if (std::system(pids.c_str()) == 0)
      pid = std::stoi(support::read_file(fs::temp_directory_path() / "openbox.pid").value_or("0"));
  }
  fakes::ChildProcess process;
  pid_t pid = 0;
};

WindowManager& window_manager() {
  static WindowManager wm;
  return wm;
}

std::string repeat_to(const std::string& unit, std::size_t characters) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t pos = 0; count < characters; ++count) {
    if (pos == unit.size()) pos = 0;
    std::size_t start = pos;
    support::utf8_next(unit, pos);
    out += unit.substr(start, pos - start);
  }
  return out;
}

std::string distinct_cjk(std::size_t characters) {
  std::string out;
  for (std::size_t i = 0; i < characters; ++i) support::utf8_append(out, static_cast<char32_t>(0x4E00 + i * 7));
  return out;
}

void type_into_window(benchmark::State& state, const char* layout, const std::string& text, std::size_t characters,
                      fakes::TargetKind kind = fakes::TargetKind::TextView) {
  auto& wm = window_manager();
  const std::string set_layout = std::string("setxkbmap -layout ") + layout;
  if (std::system(set_layout.c_str()) != 0) return state.SkipWithError("setxkbmap failed");
  const fs::path dir = fs::temp_directory_path() / ("typing-" + std::to_string(Clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  const services::InsertionPlatform p = fakes::real_insertion_platform();
  for (auto _ : state) {
    fakes::ChildProcess window;
    if (!fakes::start_target(kind, window, dir / "out", dir / "ready"))
      return state.SkipWithError("the text window did not start");
    MapChangeCounter changes;
    const double wm_before = wm.pid ? cpu_seconds(wm.pid) : 0;
    const auto start = Clock::now();
    auto typed = services::insertion::type_text(p, text);
    const double call_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!typed.ok()) return state.SkipWithError(support::format_error_chain(typed.error()).c_str());
    const bool whole = wait_until([&] { return support::read_file(dir / "out").value_or("") == text; }, std::chrono::seconds(120));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    if (!whole) {
      const std::string got = support::read_file(dir / "out").value_or("");
      std::size_t same = 0;
      while (same < got.size() && same < text.size() && got[same] == text[same]) ++same;
      const std::string why = "the text did not arrive whole: " + std::to_string(got.size()) + " of " +
                              std::to_string(text.size()) + " bytes, the same up to byte " + std::to_string(same) + " got: " + got.substr(same >= 30 ? same - 30 : 0, 90);
      return state.SkipWithError(why.c_str());
    }
    window.stop();

    // A window opened right after: how long until it is ready, and until a key reaches it.
    fakes::ChildProcess next;
    const auto opened = Clock::now();
    if (!fakes::start_target(fakes::TargetKind::TextView, next, dir / "next", dir / "next-ready"))
      return state.SkipWithError("the second window did not start");
    const auto ready = Clock::now();
    // A digit: every layout here carries one, so no binding is made for it.
    if (!p.posted_keys->type_text("1").ok()) return state.SkipWithError("the key was not sent");
    if (!wait_until([&] { return support::read_file(dir / "next").value_or("") == "1"; }, std::chrono::seconds(60)))
      return state.SkipWithError("the second window got no key");
    const auto keyed = Clock::now();
    // The restore of the spare keycodes (a second after typing) is part of the cost.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    state.counters["chars_per_s"] = static_cast<double>(characters) / call_seconds;
    state.counters["arrived_s"] = seconds;
    state.counters["call_s"] = call_seconds;
    state.counters["map_notify_events"] = static_cast<double>(changes.count());
    state.counters["wm_cpu_s"] = wm.pid ? cpu_seconds(wm.pid) - wm_before : -1;
    state.counters["new_window_ready_ms"] = std::chrono::duration<double, std::milli>(ready - opened).count();
    state.counters["new_window_key_ms"] = std::chrono::duration<double, std::milli>(keyed - ready).count();
  }
  fs::remove_all(dir);
  (void)std::system("setxkbmap -layout us");
}

void BM_TypeAscii(benchmark::State& state) {
  type_into_window(state, "us", repeat_to("The quick brown fox jumps over the lazy dog, 0123456789! ", 10000), 10000);
}
void BM_TypeCyrillicOnRu(benchmark::State& state) {
  type_into_window(state, "ru", repeat_to("Съешь же ещё этих мягких французских булок, да выпей чаю. ", 500), 500);
}
// 1 200 distinct characters: more than the spare keycodes carry at once, so they are rebound several times.
constexpr std::size_t kDistinctCjk = 1200;
void BM_TypeCjk(benchmark::State& state) { type_into_window(state, "us", distinct_cjk(kDistinctCjk), kDistinctCjk); }
void BM_TypeCjkQt5(benchmark::State& state) {
  type_into_window(state, "us", distinct_cjk(kDistinctCjk), kDistinctCjk, fakes::TargetKind::Qt5);
}
void BM_TypeCjkQt6(benchmark::State& state) {
  type_into_window(state, "us", distinct_cjk(kDistinctCjk), kDistinctCjk, fakes::TargetKind::Qt6);
}
void BM_TypeCjkXterm(benchmark::State& state) {
  type_into_window(state, "us", distinct_cjk(1000), 1000, fakes::TargetKind::Xterm);
}

BENCHMARK(BM_TypeAscii)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypeCyrillicOnRu)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypeCjk)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypeCjkQt5)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypeCjkQt6)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypeCjkXterm)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The benchmark needs a display, a text window and a window manager of its own.
  if (!std::getenv("TESSAROUNE_TEST_ENV")) {
    std::vector<char*> args{const_cast<char*>(TESSAROUNE_WITH_SERVICES), argv[0]};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    return 127;
  }
  benchmark::Initialize(&argc, argv);
  window_manager();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
