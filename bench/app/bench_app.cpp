// The running program as a user has it: started under a private Xvfb and
// PulseAudio (tests/tools/with-services) with speech played into the virtual
// microphone, a dictation started through the tray menu as a tray host does
// (dbusmenu over a session bus), and measured from the outside:
//   - time from the start of the process to the main window being mapped;
//   - PSS of the program and its helper processes after 8 s idle;
//   - CPU (utime + stime from /proc) of those processes over
//     10 s: idle, listening with the main window on the Dictation view, and
//     listening with the main window closed (overlay only): hidden, as it is
//     with a tray host, and iconified, as it is without one (under openbox,
//     which unmaps it as every window manager does).
// Each run starts the program afresh; figures are the median of the runs.
// Then one more run listens long and reports the resident memory of the UI
// process (the program itself, not its web processes) at the start and end
// of each phase: in silence with the main window shown, in silence with it
// closed, and with speech (background segments transcribed) with it closed,
// and once more a while after the dictation was stopped.
//
//   bench_app [--runs N] [--memory-seconds S]   (S per memory phase, default 30;
//                                                 600 for the ten-minute figure)
//   (scripts/bench runs it; extra arguments are ignored)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <X11/Xlib.h>

#include "fakes/x_windows.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path build_dir() { return fs::path(TESSAROUNE_BENCH_BUILD_DIR); }
fs::path program() { return build_dir() / "src" / "tessaroune"; }
fs::path fake_whisper() { return build_dir() / "tests" / "tools" / "fake_whisper_cli"; }

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  return condition();
}

// Output of a command run through the shell, or nullopt when it failed.
std::optional<std::string> capture(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  int status = pclose(pipe);
  if (status != 0) return std::nullopt;
  return out;
}

pid_t spawn(const std::vector<std::string>& args, const fs::path& log) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  setpgid(pid, pid);
  return pid;
}

void stop_group(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  int status = 0;
  if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(5))) {
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

// ------------------------------------------------------------------ /proc

struct ProcStat {
  pid_t ppid = 0;
  unsigned long long ticks = 0;  // utime + stime
};

std::optional<ProcStat> read_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  std::string word;
  while (fields >> word) f.push_back(word);
  // After the name: state(0) ppid(1) ... utime(11) stime(12).
  if (f.size() < 13) return std::nullopt;
  ProcStat stat;
  stat.ppid = static_cast<pid_t>(std::stoll(f[1]));
  stat.ticks = std::stoull(f[11]) + std::stoull(f[12]);
  return stat;
}

// The process and all its descendants, with their stats.
std::map<pid_t, ProcStat> process_tree(pid_t root) {
  std::map<pid_t, ProcStat> all;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (auto stat = read_stat(pid)) all[pid] = *stat;
  }
  std::map<pid_t, ProcStat> tree;
  std::set<pid_t> wanted{root};
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& [pid, stat] : all)
      if (!wanted.count(pid) && wanted.count(stat.ppid)) {
        wanted.insert(pid);
        grew = true;
      }
  }
  for (pid_t pid : wanted)
    if (all.count(pid)) tree[pid] = all[pid];
  return tree;
}

std::string comm_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

struct Cpu {
  double total = 0;               // % of one core
  std::map<std::string, double> by_process;  // the same, by process name
};

// CPU of the tree's processes over `window`, in % of one core: utime + stime of
// each process alive at its end (a helper that came and went within it, such as
// the speech-to-text program of a background segment, is not counted).
Cpu cpu_percent(pid_t root, std::chrono::milliseconds window) {
  auto before = process_tree(root);
  auto start = Clock::now();
  std::this_thread::sleep_for(window);
  auto after = process_tree(root);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double per_tick = 100.0 / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
  Cpu cpu;
  for (const auto& [pid, stat] : after) {
    auto old = before.find(pid);
    auto ticks = stat.ticks - (old == before.end() ? 0 : std::min(old->second.ticks, stat.ticks));
    cpu.total += static_cast<double>(ticks) * per_tick;
    cpu.by_process[comm_of(pid)] += static_cast<double>(ticks) * per_tick;
  }
  return cpu;
}

std::string breakdown(const Cpu& cpu) {
  std::string out;
  char item[128];
  for (const auto& [name, percent] : cpu.by_process) {
    std::snprintf(item, sizeof item, "%s%s %.1f", out.empty() ? "" : ", ", name.c_str(), percent);
    out += item;
  }
  return out;
}

// PSS of the tree in MB (smaps_rollup, kB), and the private part of it (USS).
// PSS shares the pages of a library among all processes that map it, so it
// drops when other programs using WebKit run on the machine; USS does not.
std::pair<double, double> memory_mb(pid_t root) {
  unsigned long long pss = 0, uss = 0;
  for (const auto& [pid, stat] : process_tree(root)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Pss:", 0) == 0) pss += std::stoull(line.substr(4));
      else if (line.rfind("Private_Clean:", 0) == 0) uss += std::stoull(line.substr(14));
      else if (line.rfind("Private_Dirty:", 0) == 0) uss += std::stoull(line.substr(14));
    }
  }
  return {static_cast<double>(pss) / 1024.0, static_cast<double>(uss) / 1024.0};
}

std::string process_names(pid_t root) {
  std::map<std::string, int> counts;
  for (const auto& [pid, stat] : process_tree(root)) counts[comm_of(pid)]++;
  std::string out;
  for (const auto& [name, n] : counts) out += (out.empty() ? "" : ", ") + name + (n > 1 ? " x" + std::to_string(n) : "");
  return out;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// ------------------------------------------------------------------ X11

using tessaroune::fakes::find_top_level;
using tessaroune::fakes::request_close;
using tessaroune::fakes::TopLevel;

// The largest window titled `title` among the root window's children and
// theirs, two levels down: under a window manager a client sits in the frame
// the manager gave it. (The tray's own small window may carry the same title.)
std::optional<TopLevel> find_client(Display* display, const std::string& title) {
  std::optional<TopLevel> best;
  std::function<void(Window, int)> visit = [&](Window window, int depth) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return;
    for (unsigned i = 0; i < count; ++i) {
      char* name = nullptr;
      if (XFetchName(display, children[i], &name) && name != nullptr) {
        TopLevel found{children[i], {}};
        if (title == name && XGetWindowAttributes(display, children[i], &found.attributes) &&
            (!best || found.attributes.width * found.attributes.height >
                          best->attributes.width * best->attributes.height))
          best = found;
        XFree(name);
      }
      if (depth < 2) visit(children[i], depth + 1);
    }
    if (children != nullptr) XFree(children);
  };
  visit(DefaultRootWindow(display), 0);
  return best;
}

// Whether `window` is a direct child of the root window (no window manager framed it).
bool on_root(Display* display, Window window) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return false;
  if (children != nullptr) XFree(children);
  return parent == root;
}

// ------------------------------------------------------------------ tray

std::optional<std::string> gdbus(const std::string& args) { return capture("gdbus call --session " + args + " 2>/dev/null"); }

// The object path of the menu that the tray item of connection `name` names
// (its Menu property), asked once per connection.
std::optional<std::string> tray_menu(const std::string& name) {
  static std::map<std::string, std::string> known;
  if (auto found = known.find(name); found != known.end()) return found->second;
  // gdbus prints "(<objectpath '/Path'>,)".
  auto menu = gdbus("--dest " + name + " --object-path /StatusNotifierItem --method "
                    "org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu");
  if (!menu) return std::nullopt;
  auto start = menu->find("'/");
  auto end = start == std::string::npos ? std::string::npos : menu->find('\'', start + 1);
  if (end == std::string::npos) return std::nullopt;
  return known[name] = menu->substr(start + 1, end - start - 1);
}

std::optional<std::string> tray_layout(const std::string& name) {
  auto menu = tray_menu(name);
  if (!menu) return std::nullopt;
  return gdbus("--dest " + name + " --object-path " + *menu +
               " --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[\"label\"]'");
}

// The bus name of the program's tray menu.
std::optional<std::string> tray_name(pid_t pid) {
  auto names = gdbus("--dest org.freedesktop.DBus --object-path / --method org.freedesktop.DBus.ListNames");
  if (!names) return std::nullopt;
  for (size_t at = names->find("':"); at != std::string::npos; at = names->find("':", at + 1)) {
    auto candidate = names->substr(at + 1, names->find('\'', at + 1) - at - 1);
    auto owner = gdbus("--dest org.freedesktop.DBus --object-path / --method "
                       "org.freedesktop.DBus.GetConnectionUnixProcessID " + candidate);
    if (!owner || owner->find("(uint32 " + std::to_string(pid) + ",)") == std::string::npos) continue;
    if (auto layout = tray_layout(candidate); layout && layout->find("Settings...") != std::string::npos)
      return candidate;
  }
  return std::nullopt;
}

// The id of the tray menu's item whose label starts with `label`, from its layout
// ("(2, {'label': <'Start Narrating\tSuper+L'>}, [])").
std::optional<std::string> tray_item(const std::string& name, const std::string& label) {
  auto layout = tray_layout(name);
  if (!layout) return std::nullopt;
  auto at = layout->find("{'label': <'" + label);
  if (at == std::string::npos) return std::nullopt;
  auto open = layout->rfind('(', at);
  if (open == std::string::npos) return std::nullopt;
  auto id = layout->substr(open + 1, layout->find(',', open) - open - 1);
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return id;
}

bool click_tray_item(const std::string& name, const std::string& label) {
  auto id = tray_item(name, label);
  auto menu = tray_menu(name);
  return id && menu &&
         gdbus("--dest " + name + " --object-path " + *menu + " --method com.canonical.dbusmenu.Event -- " + *id +
               " clicked '<int32 0>' 0");
}

bool listening(const std::string& name) { return tray_item(name, "Stop Narrating").has_value(); }

// ------------------------------------------------------------------ one run

// CPU (% of a core) and times scheduled in per second of each thread of the
// program's processes over `window`, from the scheduler's own counts
// (/proc/.../schedstat: nanoseconds on a CPU, then time slices run).
struct ThreadUse {
  double percent = 0;
  double slices_per_second = 0;
};
std::map<std::string, ThreadUse> thread_cpu(pid_t root, std::chrono::milliseconds window) {
  struct Counts {
    std::string name;
    unsigned long long ns = 0, slices = 0;
  };
  auto sample = [&] {
    std::map<std::pair<pid_t, pid_t>, Counts> threads;
    for (const auto& [pid, stat] : process_tree(root)) {
      std::error_code error;
      auto process = comm_of(pid);
      for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        std::ifstream comm(task.path() / "comm"), sched(task.path() / "schedstat");
        Counts counts;
        unsigned long long waited = 0;
        if (!std::getline(comm, counts.name) || !(sched >> counts.ns >> waited >> counts.slices)) continue;
        counts.name = process + "/" + counts.name;
        threads[{pid, tid}] = counts;
      }
    }
    return threads;
  };
  auto before = sample();
  auto start = Clock::now();
  std::this_thread::sleep_for(window);
  auto after = sample();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::map<std::string, ThreadUse> out;
  for (const auto& [ids, now] : after) {
    auto old = before.find(ids);
    Counts was = old == before.end() ? Counts{} : old->second;
    if (now.ns <= was.ns) continue;
    out[now.name + " " + std::to_string(ids.first) + ":" + std::to_string(ids.second)] = {
        static_cast<double>(now.ns - was.ns) / 1e7 / seconds,
        static_cast<double>(now.slices - std::min(was.slices, now.slices)) / seconds};
  }
  return out;
}

// The CPU of a listening window of 10 s. With TESSAROUNE_BENCH_PROFILE=<folder>
// the same window's CPU and wake-ups by thread go to <what>-<run>.threads
// (busiest first), and with TESSAROUNE_BENCH_PERF=1 as well, 5 s of
// `perf record -g` of the program's processes come first (<what>-<run>.perf).
Cpu measure_listening(pid_t root, const std::string& what, int index) {
  constexpr auto kWindow = std::chrono::seconds(10);
  const char* folder = std::getenv("TESSAROUNE_BENCH_PROFILE");
  if (folder == nullptr || *folder == '\0') return cpu_percent(root, kWindow);
  auto name = fs::path(folder) / (what + "-" + std::to_string(index));
  if (const char* perf = std::getenv("TESSAROUNE_BENCH_PERF"); perf != nullptr && std::strcmp(perf, "1") == 0) {
    std::string pids;
    for (const auto& [pid, stat] : process_tree(root)) pids += (pids.empty() ? "" : ",") + std::to_string(pid);
    (void)capture("perf record -q -F 999 -g -o '" + name.string() + ".perf' -p " + pids + " -- sleep 5 >/dev/null 2>&1");
  }
  std::map<std::string, ThreadUse> by_thread;
  std::thread sampler([&] { by_thread = thread_cpu(root, kWindow); });
  Cpu cpu = cpu_percent(root, kWindow);
  sampler.join();
  std::vector<std::pair<ThreadUse, std::string>> threads;
  for (const auto& [thread, use] : by_thread) threads.emplace_back(use, thread);
  std::sort(threads.begin(), threads.end(), [](const auto& a, const auto& b) { return a.first.percent > b.first.percent; });
  std::ofstream out(name.string() + ".threads");
  out << std::fixed << std::setprecision(2) << cpu.total << " % of a core in all; % and slices a second by thread:\n";
  for (const auto& [use, thread] : threads)
    out << std::fixed << std::setprecision(2) << use.percent << " " << std::setprecision(0) << use.slices_per_second
        << "/s " << thread << "\n";
  return cpu;
}

// The helpers around the program, started and stopped as a phase needs them:
// a tray host on the session bus (with one, closing the main window hides it;
// without one the window is only iconified) and speech played into the
// microphone over and over.
class Helpers {
 public:
  Helpers(fs::path work, fs::path speech) : work_(std::move(work)), speech_(std::move(speech)) {}
  ~Helpers() {
    window_manager(false);
    tray(false);
    speech(false);
  }
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;

  void tray(bool on) {
    if (on && tray_ == 0) {
      tray_ = spawn({"/usr/bin/python3", TESSAROUNE_TEST_TOOLS_SOURCE_DIR "/tray_watcher.py"}, work_ / "tray.log");
      wait_until([] { return watcher_present(); }, std::chrono::seconds(10));
    } else if (!on && tray_ != 0) {
      stop_group(tray_);
      tray_ = 0;
      wait_until([] { return !watcher_present(); }, std::chrono::seconds(10));
    }
  }
  void window_manager(bool on) {
    if (on && wm_ == 0) {
      wm_ = spawn({"openbox", "--sm-disable"}, work_ / "openbox.log");
    } else if (!on && wm_ != 0) {
      stop_group(wm_);
      wm_ = 0;
    }
  }
  void speech(bool on) {
    if (on && player_ == 0) {
      player_ = spawn({"sh", "-c", "while :; do paplay -d spk '" + speech_.string() + "' || sleep 0.2; done"},
                      work_ / "player.log");
    } else if (!on && player_ != 0) {
      stop_group(player_);
      player_ = 0;
    }
  }

 private:
  static bool watcher_present() {
    auto owner = gdbus("--dest org.freedesktop.DBus --object-path / --method org.freedesktop.DBus.NameHasOwner "
                       "org.kde.StatusNotifierWatcher");
    return owner && owner->find("true") != std::string::npos;
  }
  fs::path work_;
  fs::path speech_;
  pid_t tray_ = 0;
  pid_t player_ = 0;
  pid_t wm_ = 0;
};

std::string log_text(const fs::path& log) {
  std::ifstream in(log);
  std::stringstream s;
  s << in.rdbuf();
  auto text = s.str();
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

// The program, started afresh with a new data folder (the setup assistant done)
// and its main window mapped.
struct Program {
  pid_t pid = 0;
  fs::path log;
  double start_s = 0;
  std::string tray;  // the bus name of its tray menu, once asked for
};

std::optional<Program> start_program(Display* display, const fs::path& work, const std::string& tag) {
  fs::path data = fs::path(std::getenv("XDG_DATA_HOME")) / "com.tessaroune.app";
  fs::remove_all(data);
  fs::create_directories(data);
  std::ofstream(data / "settings.json") << R"({"onboardingCompleted": true})";
  Program program_run;
  program_run.log = work / ("app-" + tag + ".log");
  auto started = Clock::now();
  program_run.pid = spawn({program().string()}, program_run.log);
  int status = 0;
  bool mapped = wait_until(
      [&] {
        if (waitpid(program_run.pid, &status, WNOHANG) == program_run.pid) return true;
        auto main = find_top_level(display, "Tessaroune");
        return main && main->attributes.map_state == IsViewable;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(2));
  program_run.start_s = std::chrono::duration<double>(Clock::now() - started).count();
  if (!mapped || kill(program_run.pid, 0) != 0) {
    std::fprintf(stderr, "%s: the main window was not mapped\n%s\n", tag.c_str(), log_text(program_run.log).c_str());
    stop_group(program_run.pid);
    return std::nullopt;
  }
  return program_run;
}

// Starts a dictation through the tray menu, as a tray host does.
const char* start_dictation(Program& running) {
  std::optional<std::string> name;
  if (!wait_until([&] { return (name = tray_name(running.pid)).has_value(); }, std::chrono::seconds(20)))
    return "no tray menu on the session bus";
  running.tray = *name;
  if (!click_tray_item(running.tray, "Start Narrating")) return "the tray menu did not take the click";
  if (!wait_until([&] { return listening(running.tray); }, std::chrono::seconds(20))) return "no dictation started";
  return nullptr;
}

// Waits up to 10 s for the main window (as find_client finds it) to pass `test`.
bool main_window_becomes(Display* display, const std::function<bool(Display*, const TopLevel&)>& test) {
  return wait_until([&] {
        auto now = find_client(display, "Tessaroune");
        return now && test(display, *now);
      }, std::chrono::seconds(10));
}
bool unmapped(Display*, const TopLevel& window) { return window.attributes.map_state == IsUnmapped; }
bool viewable(Display*, const TopLevel& window) { return window.attributes.map_state == IsViewable; }
bool framed(Display* display, const TopLevel& window) { return !on_root(display, window.id); }

const char* close_main_window(Display* display) {
  auto main = find_client(display, "Tessaroune");
  if (!main) return "the main window is gone";
  request_close(display, main->id);
  return nullptr;
}

void quit(Program& running) {
  int status = 0;
  if (!running.tray.empty() && click_tray_item(running.tray, "Quit"))
    wait_until([&] { return waitpid(running.pid, &status, WNOHANG) == running.pid; }, std::chrono::seconds(10));
  stop_group(running.pid);
}

struct Figures {
  double start_s = 0;
  double pss = 0;
  double uss = 0;
  double idle = 0;
  double main_listening = 0;
  double overlay_listening = 0;    // main window hidden (a tray host)
  double overlay_iconified = 0;    // main window iconified (no tray host)
  double load = 0;
  std::string split;  // CPU by process while listening: main window, overlay only (hidden, iconified)
  std::string processes;
  bool ok = false;
};

Figures run_once(Display* display, const fs::path& work, Helpers& helpers, int index) {
  Figures figures;
  auto started = start_program(display, work, std::to_string(index));
  if (!started) return figures;
  Program running = *started;
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "run %d: %s\n%s\n", index, what, log_text(running.log).c_str());
    stop_group(running.pid);
    return figures;
  };
  figures.start_s = running.start_s;
  pid_t app = running.pid;

  std::this_thread::sleep_for(std::chrono::seconds(8));
  std::tie(figures.pss, figures.uss) = memory_mb(app);
  figures.processes = process_names(app);
  figures.load = load_average();
  figures.idle = cpu_percent(app, std::chrono::seconds(10)).total;

  if (const char* error = start_dictation(running)) return fail(error);
  // Each phase settles for 2 s, then its CPU is taken over 10 s.
  auto measure = [&](const char* phase) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return measure_listening(app, phase, index);
  };
  auto with_main = measure("main-window");
  figures.main_listening = with_main.total;
  if (!listening(running.tray)) return fail("the dictation ended while it was measured (main window)");

  if (const char* error = close_main_window(display)) return fail(error);
  if (!main_window_becomes(display, unmapped))
    return fail("the main window did not close");
  auto overlay_only = measure("overlay-only");
  figures.overlay_listening = overlay_only.total;
  if (!listening(running.tray)) return fail("the dictation ended while it was measured (overlay)");

  // The same without a tray host: the main window, shown again and closed, is
  // iconified. A desktop without a tray still has a window manager, which
  // unmaps an iconified window; openbox plays it for this phase alone (the
  // other phases run without one, as they always have).
  if (!click_tray_item(running.tray, "Settings...")) return fail("the tray menu did not take Settings...");
  if (!main_window_becomes(display, viewable))
    return fail("the main window did not come back");
  helpers.window_manager(true);
  if (!main_window_becomes(display, framed))
    return fail("openbox did not take the main window (is it installed?)");
  helpers.tray(false);
  if (const char* error = close_main_window(display)) return fail(error);
  if (!main_window_becomes(display, unmapped))
    return fail("the main window was not iconified");
  auto iconified = measure("overlay-iconified");
  figures.overlay_iconified = iconified.total;
  bool still_listening = listening(running.tray);
  helpers.window_manager(false);
  helpers.tray(true);
  if (!still_listening) return fail("the dictation ended while it was measured (iconified)");
  figures.split = "main window: " + breakdown(with_main) + "; overlay only: " + breakdown(overlay_only) +
                  "; iconified: " + breakdown(iconified);

  quit(running);
  figures.ok = true;
  return figures;
}

// ------------------------------------------------------------------ memory

// Resident memory of one process (VmRSS), in MB.
double rss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return static_cast<double>(std::stoull(line.substr(6))) / 1024.0;
  return 0;
}

struct MemoryPhase {
  std::string what;
  double seconds = 0;
  double before = 0;  // MB
  double after = 0;
};

// One long dictation; the UI process's RSS at the start and end of each phase.
std::optional<std::vector<MemoryPhase>> memory_run(Display* display, const fs::path& work, Helpers& helpers,
                                                   int seconds) {
  helpers.speech(false);
  auto started = start_program(display, work, "memory");
  if (!started) return std::nullopt;
  Program running = *started;
  auto fail = [&](const char* what) -> std::optional<std::vector<MemoryPhase>> {
    std::fprintf(stderr, "memory run: %s\n%s\n", what, log_text(running.log).c_str());
    stop_group(running.pid);
    return std::nullopt;
  };
  std::this_thread::sleep_for(std::chrono::seconds(8));
  if (const char* error = start_dictation(running)) return fail(error);
  std::this_thread::sleep_for(std::chrono::seconds(5));

  std::vector<MemoryPhase> phases;
  // Sampled every minute (or fifth of the phase) along the way, so that a
  // steady growth shows apart from a step.
  auto phase = [&](const std::string& what) {
    MemoryPhase p{what, static_cast<double>(seconds), rss_mb(running.pid), 0};
    std::string series;
    const int step = std::max(1, std::min(60, seconds / 5));
    for (int done = 0; done < seconds; done += step) {
      std::this_thread::sleep_for(std::chrono::seconds(std::min(step, seconds - done)));
      char sample[32];
      std::snprintf(sample, sizeof sample, " %.1f", rss_mb(running.pid));
      series += sample;
    }
    p.after = rss_mb(running.pid);
    phases.push_back(p);
    std::printf("memory: %-42s %7.1f -> %7.1f MB (every %d s:%s)\n", what.c_str(), p.before, p.after, step,
                series.c_str());
    std::fflush(stdout);
  };
  phase("silence, main window shown");
  if (!listening(running.tray)) return fail("the dictation ended (silence, main window shown)");
  if (const char* error = close_main_window(display)) return fail(error);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  phase("silence, main window closed");
  if (!listening(running.tray)) return fail("the dictation ended (silence, main window closed)");
  helpers.speech(true);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  phase("speech, main window closed");
  if (!listening(running.tray)) return fail("the dictation ended (speech, main window closed)");

  // Stopped: the last segment transcribed, the status back to ready.
  helpers.speech(false);
  double stopping = rss_mb(running.pid);
  if (!click_tray_item(running.tray, "Stop Narrating")) return fail("the tray menu did not take the stop");
  if (!wait_until([&] { return tray_item(running.tray, "Start Narrating").has_value(); }, std::chrono::seconds(60)))
    return fail("the dictation did not end");
  std::this_thread::sleep_for(std::chrono::seconds(10));
  phases.push_back({"10 s after the stop", 10, stopping, rss_mb(running.pid)});
  std::printf("memory: %-42s %7.1f -> %7.1f MB\n", phases.back().what.c_str(), stopping, phases.back().after);
  quit(running);
  return phases;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

int measure(int runs, int memory_seconds) {
  fs::path work = std::getenv("TESSAROUNE_TEST_ENV");
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "bench_app: no display\n");
    return 1;
  }
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });

  // A session bus shared with the program, as a tray host has it.
  auto bus = capture("dbus-daemon --session --fork --print-address=1 --print-pid=1");
  if (!bus) {
    std::fprintf(stderr, "bench_app: dbus-daemon did not start\n");
    return 1;
  }
  std::istringstream lines(*bus);
  std::string address;
  pid_t bus_pid = 0;
  std::getline(lines, address);
  lines >> bus_pid;
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  // GTK's accessibility bridge would wait for a bus this one cannot start.
  setenv("NO_AT_BRIDGE", "1", 1);
  // A dictation starts only where a speech-to-text program is found.
  setenv("TESSAROUNE_WHISPER_CLI", fake_whisper().c_str(), 1);

  fs::path speech = work / "speech.wav";
  std::string text =
      "Schedule a design review for tomorrow morning and send the final notes to the whole team. "
      "The quarterly figures look good, and we will go over them together next week.";
  if (!capture("espeak-ng -w '" + speech.string() + "' '" + text + "'")) {
    std::fprintf(stderr, "bench_app: espeak-ng failed\n");
    kill(bus_pid, SIGTERM);
    return 1;
  }

  std::vector<Figures> all;
  std::optional<std::vector<MemoryPhase>> memory;
  {
    Helpers helpers(work, speech);
    helpers.tray(true);
    // Speech into the microphone, over and over, for the CPU runs.
    helpers.speech(true);
    for (int i = 0; i < runs; ++i) {
      auto figures = run_once(display, work, helpers, i);
      if (!figures.ok) {
        kill(bus_pid, SIGTERM);
        return 1;
      }
      std::printf("run %d: start %.3f s, PSS %.0f MB (private %.0f MB), idle %.2f %%, listening main %.1f %%, "
                  "overlay only %.1f %% (iconified %.1f %%) (load %.2f; %s)\n  CPU by process, %% of a core: %s\n",
                  i + 1, figures.start_s, figures.pss, figures.uss, figures.idle, figures.main_listening,
                  figures.overlay_listening, figures.overlay_iconified, figures.load, figures.processes.c_str(),
                  figures.split.c_str());
      std::fflush(stdout);
      all.push_back(figures);
    }
    if (memory_seconds > 0) {
      memory = memory_run(display, work, helpers, memory_seconds);
      if (!memory) {
        kill(bus_pid, SIGTERM);
        return 1;
      }
    }
  }
  kill(bus_pid, SIGTERM);
  XCloseDisplay(display);

  auto pick = [&](double Figures::* field) {
    std::vector<double> values;
    for (const auto& f : all) values.push_back(f.*field);
    return median(values);
  };
  struct Row {
    std::string figure;
    double value;
    double goal;
    const char* unit;
  };
  std::vector<Row> rows{
      {"listening, main window on the Dictation view", pick(&Figures::main_listening), 35, "% of a core"},
      {"listening, main window closed (overlay only)", pick(&Figures::overlay_listening), 8, "% of a core"},
      {"listening, main window iconified (no tray)", pick(&Figures::overlay_iconified), 8, "% of a core"},
      {"idle", pick(&Figures::idle), 0.5, "% of a core"},
      {"memory after 8 s idle (PSS, all processes)", pick(&Figures::pss), 200, "MB"},
      {"start to main window mapped", pick(&Figures::start_s), 0.5, "s"},
  };
  // The UI process may grow by a few MB at most over a phase, whatever its length.
  if (memory)
    for (const auto& phase : *memory)
      rows.push_back({"UI growth, " + phase.what, phase.after - phase.before, 3, "MB"});
  std::printf("\nmedian of %d runs, %ld cores, load average %.2f", runs, sysconf(_SC_NPROCESSORS_ONLN), load_average());
  if (memory) std::printf("; memory phases of %d s", memory_seconds);
  std::printf("\n%-50s %10s %8s  %s\n", "figure", "value", "goal", "");
  bool all_met = true;
  for (const auto& row : rows) {
    bool met = row.value <= row.goal;
    all_met = all_met && met;
    std::printf("%-50s %10.2f %8.2f  %s %s\n", row.figure.c_str(), row.value, row.goal, row.unit, met ? "ok" : "OVER");
  }
  std::printf("%s\n", all_met ? "every figure within its goal" : "some figures over their goals");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  int memory_seconds = 30;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--memory-seconds") == 0) memory_seconds = std::max(0, std::atoi(argv[i + 1]));
  }
  if (std::getenv("TESSAROUNE_TEST_ENV") == nullptr) {
    // Services of its own: run again under with-services.
    std::vector<std::string> args{TESSAROUNE_WITH_SERVICES, argv[0]};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    std::vector<char*> argv2;
    for (auto& a : args) argv2.push_back(a.data());
    argv2.push_back(nullptr);
    execv(argv2[0], argv2.data());
    std::perror("bench_app: with-services");
    return 1;
  }
  return measure(runs, memory_seconds);
}
