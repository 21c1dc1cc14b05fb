#pragma once
// What /proc says of the program's processes: their tree, CPU by process and
// by thread, memory, and the machine's load while the benchmark runs.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace bench_app {

struct ProcStat {
  pid_t ppid = 0;
  unsigned long long ticks = 0;  // utime + stime
};

std::optional<ProcStat> read_stat(pid_t pid);
// The process and all its descendants, with their stats.
std::map<pid_t, ProcStat> process_tree(pid_t root);
std::string comm_of(pid_t pid);

struct Cpu {
  double total = 0;                          // % of one core
  std::map<std::string, double> by_process;  // the same, by process name
};
Cpu cpu_percent(pid_t root, std::chrono::milliseconds window);
// "name 1.2, other 0.3": a Cpu's share by process.
std::string breakdown(const Cpu& cpu);

// CPU (% of a core) and times scheduled in per second of each thread of the
// program's processes over `window`, from the scheduler's own counts
// (/proc/.../schedstat: nanoseconds on a CPU, then time slices run).
struct ThreadUse {
  double percent = 0;
  double slices_per_second = 0;
};
std::map<std::string, ThreadUse> thread_cpu(pid_t root, std::chrono::milliseconds window);

std::pair<double, double> memory_mb(pid_t root);
std::string process_names(pid_t root);
double rss_mb(pid_t pid);

// The one-minute load average, read every second on a thread of its own while
// this lives. What the load was during the runs, not after them: the load
// falls as soon as the program's helpers and the players stop.
class LoadWatch {
 public:
  LoadWatch();
  ~LoadWatch();
  LoadWatch(const LoadWatch&) = delete;
  LoadWatch& operator=(const LoadWatch&) = delete;

  // The highest load seen since the last call (or since the start).
  double take_peak();
  // The highest load seen since the start.
  double peak() const;

 private:
  void sample();
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  double since_taken_ = 0;
  double overall_ = 0;
  std::thread thread_;
};

}  // namespace bench_app
