// A stream's start is taken from the server's own events (pactl subscribe),
// not from the first recorded sample: the test microphone hands a new stream
// nothing for its first ~0.8 s, whoever opens it.
#include "press_latency.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "tray.h"
#include "windows.h"

namespace bench_app {
namespace {

// `pactl subscribe` on a thread: every line it prints, with the time it came.
class ServerEvents {
 public:
  struct Line {
    Clock::time_point at;
    std::string text;
  };

  ServerEvents() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(fds[1], 1);
      // Line by line: each event as soon as pactl has it.
      execlp("stdbuf", "stdbuf", "-oL", "pactl", "subscribe", static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(pid_, pid_);
    ::close(fds[1]);
    read_fd_ = fds[0];
    reader_ = std::thread([this] { read(); });
  }
  ~ServerEvents() {
    if (pid_ > 0) stop_group(pid_);
    if (reader_.joinable()) reader_.join();
    if (read_fd_ >= 0) ::close(read_fd_);
  }
  ServerEvents(const ServerEvents&) = delete;
  ServerEvents& operator=(const ServerEvents&) = delete;

  // The first line holding `text` (or, when `whole`, being `text`) that came at `since` or later.
  std::optional<Line> seen(const std::string& text, Clock::time_point since, bool whole = false) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_)
      if (line.at >= since && (whole ? line.text == text : line.text.find(text) != std::string::npos)) return line;
    return std::nullopt;
  }
  bool any_since(Clock::time_point since) const {
    std::lock_guard lock(mutex_);
    return !lines_.empty() && lines_.back().at >= since;
  }

 private:
  void read() {
    std::string partial;
    char buffer[4096];
    while (true) {
      ssize_t got = ::read(read_fd_, buffer, sizeof buffer);
      if (got <= 0) return;
      const auto now = Clock::now();
      partial.append(buffer, static_cast<size_t>(got));
      for (size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1)) {
        std::lock_guard lock(mutex_);
        lines_.push_back({now, partial.substr(0, end)});
      }
    }
  }

  pid_t pid_ = -1;
  int read_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

constexpr const char* kStreamNew = "Event 'new' on source-output";
constexpr const char* kStreamChange = "Event 'change' on source-output";
constexpr const char* kStreamGone = "Event 'remove' on source-output";
// How long a key stays down: a quick tap.
constexpr auto kTapHold = std::chrono::milliseconds(80);

// "#12" of "Event 'new' on source-output #12".
std::string stream_number(const std::string& line) { return line.substr(line.rfind('#')); }

// Whether the server has source output `number` (as "#12") recording, not corked.
bool stream_runs(const std::string& number) {
  auto list = capture("LC_ALL=C pactl list source-outputs 2>/dev/null");
  if (!list) return false;
  auto at = list->find("Source Output " + number + "\n");
  if (at == std::string::npos) return false;
  auto end = list->find("Source Output #", at + 1);
  auto corked = list->find("Corked: no", at);
  return corked != std::string::npos && corked < end;
}

// The stream starts corked and runs once uncorked, which the server reports as
// a change of the stream: the first change after which it runs.
std::optional<Clock::time_point> running_since(const ServerEvents& events, const std::string& number,
                                               Clock::time_point created) {
  auto since = created;
  std::optional<Clock::time_point> running;
  wait_until([&] {
        auto change = events.seen(kStreamChange + std::string(" ") + number, since, /*whole=*/true);
        if (!change) return false;
        if (stream_runs(number)) return (running = change->at).has_value();
        since = change->at + std::chrono::nanoseconds(1);
        return false;
      }, std::chrono::seconds(5), std::chrono::milliseconds(2));
  return running;
}

}  // namespace

std::optional<PressFigures> press_latency(Display* display, const fs::path& work, int dictations) {
  ServerEvents events;
  // Subscribed once it reports a change of its own making: a sink that comes and goes.
  const auto asked = Clock::now();
  if (!wait_until([&] {
        (void)capture("pactl unload-module \"$(pactl load-module module-null-sink sink_name=bench_probe)\" 2>/dev/null");
        return events.any_since(asked);
      }, std::chrono::seconds(10), std::chrono::milliseconds(200))) {
    std::fprintf(stderr, "press latency: pactl subscribe reports nothing\n");
    return std::nullopt;
  }

  auto started = start_program(display, work, "press");
  if (!started) return std::nullopt;
  Program running = *started;
  auto fail = [&](const std::string& what) -> std::optional<PressFigures> {
    std::fprintf(stderr, "press latency: %s\n%s\n", what.c_str(), log_text(running.log).c_str());
    stop_group(running.pid);
    return std::nullopt;
  };
  if (!find_tray(running)) return fail("no tray menu on the session bus");
  auto ready = [&] { return tray_item(running.tray, "Start Narrating").has_value(); };

  PressFigures figures;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  for (int i = 0; i < dictations; ++i) {
    const std::string which = "dictation " + std::to_string(i + 1);
    if (!wait_until(ready, std::chrono::seconds(30))) return fail(which + ": the program is not ready");
    // A moment between dictations, as a user leaves one.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto pressed = tap_shortcut(display, kTapHold);
    if (!pressed) return fail("the keyboard map has no Super_L or l");
    std::optional<ServerEvents::Line> stream;
    if (!wait_until([&] { return (stream = events.seen(kStreamNew, *pressed)).has_value(); }, std::chrono::seconds(5)))
      return fail(which + ": no record stream after the shortcut");
    auto runs_at = running_since(events, stream_number(stream->text), stream->at);
    if (!runs_at) return fail(which + ": the record stream was made but never ran");
    figures.created_ms.push_back(ms(stream->at - *pressed));
    figures.running_ms.push_back(ms(*runs_at - *pressed));
    if (!wait_until([&] { return listening(running.tray); }, std::chrono::seconds(10)))
      return fail(which + ": the stream came but the dictation does not show as started");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto stopped = tap_shortcut(display, kTapHold);
    if (!stopped) return fail("the keyboard map has no Super_L or l");
    if (!wait_until([&] { return events.seen(kStreamGone, *stopped).has_value(); }, std::chrono::seconds(10)))
      return fail(which + ": the record stream stayed after the second press");
  }
  if (!wait_until(ready, std::chrono::seconds(30))) return fail("the last dictation did not end");
  quit(running);
  return figures;
}

}  // namespace bench_app
