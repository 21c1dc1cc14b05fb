#include "program.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <thread>
#include <vector>

#include "windows.h"

namespace bench_app {


std::optional<Program> start_program(Display* display, const fs::path& work, const std::string& tag,
                                     const std::string& settings) {
  fs::path data = fs::path(std::getenv("XDG_DATA_HOME")) / "com.tessaroune.app";
  fs::remove_all(data);
  fs::create_directories(data);
  std::ofstream(data / "settings.json") << settings;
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

bool find_tray(Program& running) {
  std::optional<std::string> name;
  if (!wait_until([&] { return (name = tray_name(running.pid)).has_value(); }, std::chrono::seconds(20)))
    return false;
  running.tray = *name;
  return true;
}

const char* start_dictation(Program& running) {
  if (!find_tray(running)) return "no tray menu on the session bus";
  if (!click_tray_item(running.tray, "Start Narrating")) return "the tray menu did not take the click";
  if (!wait_until([&] { return listening(running.tray); }, std::chrono::seconds(20))) return "no dictation started";
  return nullptr;
}

void quit(Program& running) {
  int status = 0;
  if (!running.tray.empty() && click_tray_item(running.tray, "Quit"))
    wait_until([&] { return waitpid(running.pid, &status, WNOHANG) == running.pid; }, std::chrono::seconds(10));
  stop_group(running.pid);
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

}  // namespace bench_app
