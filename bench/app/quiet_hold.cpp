// The microphone is a 48 kHz stereo source of the benchmark's own (a null sink
// hearing faint noise, remapped as a source) made the default input for the
// run, so the program records at that rate whatever the test server's default.
// The peaks are the kernel's high-water mark of the process (VmHWM), reset
// through clear_refs before the hold and again before the release; where the
// reset is refused they come from RSS samples instead (every 2 s while held,
// every 20 ms at the cut).
#include "quiet_hold.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "program.h"
#include "tray.h"

namespace bench_app {
namespace {

constexpr const char* kSink = "bench_quiet48";
constexpr const char* kSource = "bench_mic48";

// A field of /proc/PID/status in MB (10^6 bytes).
double status_mb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return static_cast<double>(std::stoull(line.substr(field.size()))) * 1024.0 / 1e6;
  return 0;
}
double rss(pid_t pid) { return status_mb(pid, "VmRSS:"); }
double high_water(pid_t pid) { return status_mb(pid, "VmHWM:"); }

// Starts the high-water mark afresh at the current RSS; false when refused.
bool reset_high_water(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5" << std::flush;
  return static_cast<bool>(out) && high_water(pid) <= rss(pid) + 1.0;
}

// The shortcut, Super+L, pressed or released through XTest as a keyboard does.
bool shortcut(Display* display, bool down) {
  const KeyCode super = XKeysymToKeycode(display, XK_Super_L), l = XKeysymToKeycode(display, XK_l);
  if (super == 0 || l == 0) return false;
  if (down) {
    XTestFakeKeyEvent(display, super, True, CurrentTime);
    XTestFakeKeyEvent(display, l, True, CurrentTime);
  } else {
    XTestFakeKeyEvent(display, l, False, CurrentTime);
    XTestFakeKeyEvent(display, super, False, CurrentTime);
  }
  XSync(display, False);
  return true;
}

// The microphone of the run, made and made the default; undone when it goes.
class QuietMicrophone {
 public:
  explicit QuietMicrophone(const fs::path& work, int seconds) {
    previous_ = capture("pactl get-default-source 2>/dev/null").value_or("");
    while (!previous_.empty() && previous_.back() == '\n') previous_.pop_back();
    sink_ = capture(std::string("pactl load-module module-null-sink sink_name=") + kSink +
                    " rate=48000 channels=2 sink_properties=device.description=BenchQuiet48")
                .value_or("");
    source_ = capture(std::string("pactl load-module module-remap-source master=") + kSink + ".monitor source_name=" +
                      kSource + " rate=48000 channels=2 source_properties=device.description=BenchMic48")
                  .value_or("");
    ok_ = !sink_.empty() && !source_.empty() && capture(std::string("pactl set-default-source ") + kSource);
    // Room noise far below the speech level (about -54 dBFS).
    noise_ = spawn({"sh", "-c",
                    "sox -q -n -r 48000 -c 2 -b 16 -e signed-integer -t raw - synth " + std::to_string(seconds + 180) +
                        " whitenoise vol 0.002 | pacat -d " + kSink + " --rate=48000 --channels=2 --format=s16le"},
                   work / "quiet-noise.log");
  }
  ~QuietMicrophone() {
    if (noise_ != 0) stop_group(noise_);
    if (!previous_.empty()) (void)capture("pactl set-default-source '" + previous_ + "'");
    if (!source_.empty()) (void)capture("pactl unload-module " + source_);
    if (!sink_.empty()) (void)capture("pactl unload-module " + sink_);
  }
  QuietMicrophone(const QuietMicrophone&) = delete;
  QuietMicrophone& operator=(const QuietMicrophone&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string previous_, sink_, source_;
  pid_t noise_ = 0;
  bool ok_ = false;
};

// The sample format and source of the program's record stream, as the server has it.
std::string stream_format(pid_t pid) {
  auto list = capture("LC_ALL=C pactl list source-outputs 2>/dev/null");
  if (!list) return "?";
  const std::string mark = "application.process.id = \"" + std::to_string(pid) + "\"";
  for (std::size_t at = list->find("Source Output #"); at != std::string::npos;) {
    const std::size_t next = list->find("Source Output #", at + 1);
    const std::string block = list->substr(at, next == std::string::npos ? std::string::npos : next - at);
    at = next;
    if (block.find(mark) == std::string::npos) continue;
    auto field = [&](const std::string& name) {
      auto from = block.find(name);
      if (from == std::string::npos) return std::string("?");
      from += name.size();
      return block.substr(from, block.find('\n', from) - from);
    };
    return field("Sample Specification: ") + " from source " + field("Source: ");
  }
  return "not found";
}

}  // namespace

std::optional<QuietHoldFigures> quiet_hold(Display* display, const fs::path& work, int seconds) {
  QuietMicrophone microphone(work, seconds);
  if (!microphone.ok()) {
    std::fprintf(stderr, "quiet hold: the 48 kHz stereo microphone could not be made\n");
    return std::nullopt;
  }
  auto started = start_program(display, work, "quiet-hold", R"({"onboardingCompleted": true, "triggerMode": "pushToTalk"})");
  if (!started) return std::nullopt;
  Program running = *started;
  auto fail = [&](const std::string& what) -> std::optional<QuietHoldFigures> {
    (void)shortcut(display, false);
    std::fprintf(stderr, "quiet hold: %s\n%s\n", what.c_str(), log_text(running.log).c_str());
    stop_group(running.pid);
    return std::nullopt;
  };
  if (!find_tray(running)) return fail("no tray menu on the session bus");

  std::this_thread::sleep_for(std::chrono::seconds(8));
  QuietHoldFigures figures;
  figures.idle_mb = rss(running.pid);
  const bool marked = reset_high_water(running.pid);
  double sampled_peak = figures.idle_mb;

  if (!shortcut(display, true)) return fail("the keyboard map has no Super_L or l");
  const auto pressed = Clock::now();
  if (!wait_until([&] { return listening(running.tray); }, std::chrono::seconds(10)))
    return fail("the held shortcut started no dictation");
  const std::string format = stream_format(running.pid);

  // RSS above idle against seconds held, every 2 s; one in 30 printed.
  std::vector<std::pair<double, double>> samples;
  const auto until = pressed + std::chrono::seconds(seconds);
  for (int n = 0; Clock::now() < until; ++n) {
    std::this_thread::sleep_until(std::min(until, pressed + std::chrono::seconds(2 * (n + 1))));
    const double t = std::chrono::duration<double>(Clock::now() - pressed).count();
    const double mb = rss(running.pid);
    sampled_peak = std::max(sampled_peak, mb);
    samples.emplace_back(t, mb - figures.idle_mb);
    if (n % 30 == 29) {
      char text[48];
      std::snprintf(text, sizeof text, " %.0fs:%+.1f", t, mb - figures.idle_mb);
      figures.series += text;
    }
  }
  if (!listening(running.tray)) return fail("the dictation ended while the key was held");
  figures.held_s = std::chrono::duration<double>(Clock::now() - pressed).count();
  figures.hold_peak_mb = marked ? high_water(running.pid) : sampled_peak;

  // The release: the stop cuts everything unsent, finds no speech and ends.
  const bool marked_again = reset_high_water(running.pid);
  double cut_sampled = rss(running.pid);
  if (!shortcut(display, false)) return fail("the keyboard map has no Super_L or l");
  const bool ended = wait_until(
      [&] {
        cut_sampled = std::max(cut_sampled, rss(running.pid));
        return tray_item(running.tray, "Start Narrating").has_value();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(20));
  if (!ended) return fail("the dictation did not end after the release");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  cut_sampled = std::max(cut_sampled, rss(running.pid));
  figures.cut_peak_mb = marked_again ? high_water(running.pid) : cut_sampled;

  // Growth by least squares, from 10 s on (the stream's start aside).
  double st = 0, sy = 0, stt = 0, sty = 0, n = 0;
  for (auto [t, y] : samples)
    if (t >= 10) st += t, sy += y, stt += t * t, sty += t * y, ++n;
  if (n >= 2 && n * stt - st * st > 0) {
    const double slope = (n * sty - st * sy) / (n * stt - st * st);
    const double offset = (sy - slope * st) / n;
    figures.per_minute_mb = slope * 60;
    for (auto [t, y] : samples)
      if (t >= 10) figures.fit_error_mb = std::max(figures.fit_error_mb, std::fabs(y - (offset + slope * t)));
  }
  std::printf("quiet hold: %.0f s held, record stream %s; RSS idle %.1f MB, above it%s; %.2f MB a minute "
              "(within %.1f MB of a line); peaks above idle: held %.1f MB, at the cut %.1f MB (%s)\n",
              figures.held_s, format.c_str(), figures.idle_mb, figures.series.c_str(), figures.per_minute_mb,
              figures.fit_error_mb, figures.hold_peak_mb - figures.idle_mb, figures.cut_peak_mb - figures.idle_mb,
              marked && marked_again ? "VmHWM" : "sampled RSS");
  std::fflush(stdout);
  quit(running);
  return figures;
}

}  // namespace bench_app
