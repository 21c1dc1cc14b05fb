#include "proc_stats.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "common.h"

namespace bench_app {
namespace {

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

}  // namespace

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

// Resident memory of one process (VmRSS), in MB.
double rss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return static_cast<double>(std::stoull(line.substr(6))) / 1024.0;
  return 0;
}

LoadWatch::LoadWatch() : thread_([this] {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    sample();
    lock.lock();
    wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; });
  }
}) {}

LoadWatch::~LoadWatch() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void LoadWatch::sample() {
  const double now = load_average();
  std::lock_guard lock(mutex_);
  since_taken_ = std::max(since_taken_, now);
  overall_ = std::max(overall_, now);
}

double LoadWatch::take_peak() {
  sample();
  std::lock_guard lock(mutex_);
  return std::exchange(since_taken_, 0.0);
}

double LoadWatch::peak() const {
  std::lock_guard lock(mutex_);
  return overall_;
}

}  // namespace bench_app
