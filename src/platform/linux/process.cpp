#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/program_places.h"
#include "support/files.h"
#include "support/unique_fd.h"

extern char** environ;

namespace tessaroune::platform {
namespace {

using support::UniqueFd;

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

// The names set by set_own_environment_default; written only before other
// threads start, read afterwards.
std::vector<std::string>& own_variables() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& name : own_variables()) environment_remove(env, name);
  return env;
}

bool set_own_environment_default(const std::string& name, const std::string& value) {
  if (std::getenv(name.c_str()) != nullptr) return false;
  if (::setenv(name.c_str(), value.c_str(), 0) != 0) return false;
  own_variables().push_back(name);
  return true;
}

void environment_set(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  environment_remove(env, name);
  env.push_back(name + "=" + value);
}

void environment_remove(std::vector<std::string>& env, const std::string& name) {
  std::erase_if(env, [&](const std::string& entry) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
  });
}

std::optional<std::string> environment_get(const std::vector<std::string>& env, const std::string& name) {
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

namespace {

// The child's ends of its pipes and this process's ends.
struct Pipes {
  UniqueFd in_r, in_w, out_r, out_w, err_r, err_w;
};

// What the child does between its start and the program: prepared whole
// before the start, since the child shares this process's memory until it
// runs the program and may only make system calls.
struct ChildPlan {
  std::vector<std::string> paths;  // tried in turn, as execvp tries the folders of PATH
  std::vector<char*> argv;
  std::vector<char*> envp;
  int program_fd = -1;         // the open file to start; -1: `paths` are tried
  int fds[3] = {-1, -1, -1};  // the child's standard descriptors; -1: /dev/null
  const char* working_dir = nullptr;
  pid_t parent = 0;
  bool ends_with_parent = true;  // PR_SET_PDEATHSIG, and ended by end_running_programs
  bool new_session = false;      // setsid rather than only a process group
  int close_limit = 0;        // where closing descriptors ends without close_range
  volatile int error = 0;     // set by a child that could not run the program
};

// Where a bare name is found: each folder of this process's PATH that may be
// trusted (platform/program_places.h), as posix_spawnp looks through them.
std::vector<std::string> exec_paths(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::vector<std::string> out;
  for (const auto& folder : judge_path(path ? path : "/bin:/usr/bin").kept) out.push_back((folder / program).string());
  return out;
}

// Closes every descriptor from `first` on but `keep` (-1: none kept).
void close_descriptors_from(int first, int keep, int limit) {
  auto close_between = [limit](unsigned low, unsigned high) {
    if (low > high) return;
    if (::syscall(SYS_close_range, low, high, 0u) == 0) return;
    for (unsigned fd = low; fd <= high && fd < static_cast<unsigned>(limit); ++fd) ::close(static_cast<int>(fd));
  };
  if (keep < first) {
    close_between(static_cast<unsigned>(first), ~0u);
    return;
  }
  if (keep > first) close_between(static_cast<unsigned>(first), static_cast<unsigned>(keep) - 1);
  close_between(static_cast<unsigned>(keep) + 1, ~0u);
}

[[noreturn]] void child_fails(ChildPlan& plan, int err) {
  plan.error = err;
  _exit(127);
}

// The child, up to the program. It belongs to a process group of its own (so
// that a time-out ends it with what it started; a session of its own with
// new_session, which is a group of its own too), dies with this process
// (SIGKILL when the thread that started it ends, which run_process never
// does before the child has ended), keeps only its three standard descriptors
// and starts with default handling of every signal this process handles or
// SIGPIPE, and no signal blocked.
[[noreturn]] void run_child(ChildPlan& plan) {
  if (plan.new_session) {
    ::setsid();
  } else {
    ::setpgid(0, 0);
  }
  if (plan.ends_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // This process ended before the line above: nobody would end the child.
    if (::getppid() != plan.parent) _exit(127);
  }

  // Above the standard descriptors, so that no dup2 below replaces it.
  int program = -1;
  if (plan.program_fd >= 0) {
    program = ::fcntl(plan.program_fd, F_DUPFD_CLOEXEC, 3);
    if (program < 0) child_fails(plan, errno);
  }
  int fds[3] = {plan.fds[0], plan.fds[1], plan.fds[2]};
  // A source among 0..2 would be overwritten by another's dup2: move it up first.
  for (int& fd : fds) {
    if (fd >= 0 && fd < 3) {
      fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) child_fails(plan, errno);
    }
  }
  for (int target = 0; target < 3; ++target) {
    int source = fds[target];
    if (source < 0) {
      source = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (source < 0) child_fails(plan, errno);
      if (source == target) continue;
    }
    if (::dup2(source, target) < 0) child_fails(plan, errno);
    if (fds[target] < 0 && source >= 3) ::close(source);
  }
  if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) child_fails(plan, errno);
  close_descriptors_from(3, program, plan.close_limit);

  // The child shares this process's memory until exec: a handler of ours must not run in it.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction action {};
    if (::sigaction(sig, nullptr, &action) != 0) continue;
    if (sig == SIGPIPE || (action.sa_handler != SIG_IGN && action.sa_handler != SIG_DFL)) {
      struct sigaction defaults {};
      defaults.sa_handler = SIG_DFL;
      ::sigaction(sig, &defaults, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (program >= 0) {
    ::syscall(SYS_execveat, program, "", plan.argv.data(), plan.envp.data(), AT_EMPTY_PATH);
    // The interpreter of a script reads it through /dev/fd/N, which a
    // descriptor closed at exec cannot give (the start fails with ENOENT):
    // the script gets its descriptor open.
    if (errno == ENOENT && ::fcntl(program, F_SETFD, 0) == 0)
      ::syscall(SYS_execveat, program, "", plan.argv.data(), plan.envp.data(), AT_EMPTY_PATH);
    child_fails(plan, errno);
  }
  int err = ENOENT;
  bool denied = false;
  for (const std::string& path : plan.paths) {
    ::execve(path.c_str(), plan.argv.data(), plan.envp.data());
    err = errno;
    if (err == EACCES) {
      denied = true;
    } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT) {
      break;
    }
  }
  child_fails(plan, denied && err != ENOEXEC ? EACCES : err);
}

// vfork: the calling thread waits until the child has started the program
// (or failed to), and nothing of this process is copied. Kept apart so that
// no variable of the caller lives across it.
__attribute__((noinline)) pid_t start_child(ChildPlan& plan) {
  pid_t pid = ::vfork();
  if (pid == 0) run_child(plan);
  return pid;
}

// Process groups of children of run_process that have not ended yet, ended
// by end_running_programs.
std::mutex& running_mutex() {
  static std::mutex m;
  return m;
}
std::vector<pid_t>& running_groups() {
  static std::vector<pid_t> groups;
  return groups;
}
void forget_running(pid_t pid) {
  std::lock_guard lock(running_mutex());
  std::erase(running_groups(), pid);
}

// What the child's standard descriptors are, and whether it ends with this process.
struct ChildWiring {
  bool input = false;   // a pipe on its standard input, else /dev/null
  bool output = false;  // pipes on its standard output and error, else /dev/null
  bool ends_with_parent = true;
};

// Starts the child with its standard descriptors on the pipes (or /dev/null);
// fails with the OS error when the pipes or the child cannot be made.
support::Result<pid_t> spawn_child(const ProcessSpec& spec, const ChildWiring& wiring, Pipes& pipes) {
  if (wiring.input && !make_pipe(pipes.in_r, pipes.in_w)) return support::os_error(errno);
  if (wiring.output && (!make_pipe(pipes.out_r, pipes.out_w) || !make_pipe(pipes.err_r, pipes.err_w)))
    return support::os_error(errno);

  ChildPlan plan;
  std::string program = spec.program.string();
  if (spec.program_fd) {
    plan.program_fd = *spec.program_fd;
  } else {
    plan.paths = exec_paths(program);
  }
  std::vector<std::string> args = spec.args;
  // No program started here finds another through a folder someone else may fill.
  std::vector<std::string> env = with_judged_path(spec.environment ? *spec.environment : current_environment());
  plan.argv.push_back(program.data());
  for (auto& a : args) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : env) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  plan.fds[0] = wiring.input ? pipes.in_r.get() : -1;
  plan.fds[1] = wiring.output ? pipes.out_w.get() : -1;
  plan.fds[2] = wiring.output ? pipes.err_w.get() : -1;
  const std::string working_dir = spec.working_dir ? spec.working_dir->string() : std::string();
  if (spec.working_dir) plan.working_dir = working_dir.c_str();
  plan.parent = ::getpid();
  plan.ends_with_parent = wiring.ends_with_parent;
  plan.new_session = spec.new_session;
  struct rlimit files {};
  plan.close_limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? static_cast<int>(files.rlim_cur)
                                                                                       : 65536;

  // No signal reaches the child before it has set its handling; the calling
  // thread gets its own mask back once the child has gone its way.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = -1;
  int start_error = 0;
  {
    // Registered before a quit can look, so that a quit never misses it.
    std::lock_guard lock(running_mutex());
    pid = start_child(plan);
    if (pid < 0) {
      start_error = errno;
    } else if (plan.error == 0 && plan.ends_with_parent) {
      running_groups().push_back(pid);
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return support::os_error(start_error);
  if (plan.error != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return support::os_error(plan.error);
  }

  // The child has its own copies now.
  pipes.in_r.reset();
  pipes.out_w.reset();
  pipes.err_w.reset();
  return pid;
}

// The child's status. Lost when the system reaped the child itself (SIGCHLD
// ignored): the result then has neither an exit code nor a signal.
struct Reaper {
  pid_t pid;
  bool end_group = false;  // the child's group is killed once the child has ended
  int status = 0;
  bool status_known = false;
  bool reaped = false;

  // The child leaves the running list once it has ended and before its pid is
  // free for another process, so a quit never signals a stranger's group.
  void reap(int flags) {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | flags) != 0) {
        if (errno == EINTR) continue;
        forget_running(pid);
        reaped = true;  // ECHILD: gone, and nobody can tell how it ended
        return;
      }
      if (info.si_pid == 0) return;  // WNOHANG: still running
      // Unreaped, the child holds its pid, so the group cannot be another's yet.
      if (end_group) ::kill(-pid, SIGKILL);
      forget_running(pid);
      pid_t got = ::waitpid(pid, &status, 0);
      if (got < 0 && errno == EINTR) continue;
      status_known = got == pid;
      reaped = true;
      return;
    }
  }
  void kill_group() const {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
};

// One output stream of the child: kept up to the limit, the rest read and dropped.
struct Sink {
  std::string& text;
  bool& truncated;
  std::size_t limit;

  void take(const char* bytes, std::size_t count) {
    std::size_t room = text.size() < limit ? limit - text.size() : 0;
    if (count > room) truncated = true;
    text.append(bytes, std::min(count, room));
  }
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

constexpr std::size_t kReadChunk = 65536;

// Reads what one poll said is there; the end of the stream or an error closes it.
void drain(UniqueFd& fd, Sink& sink) {
  char buf[kReadChunk];
  ssize_t got = ::read(fd.get(), buf, sizeof buf);
  if (got > 0) {
    sink.take(buf, static_cast<std::size_t>(got));
  } else if (got == 0 || errno != EINTR) {
    fd.reset();
  }
}

// Whatever the child wrote before it ended is in the pipe now; what may still
// come is from processes it left behind, which are not waited for. Only what
// is there now is read, so that such a process writing on and on cannot keep
// the run going. The pipe is closed after.
void drain_remaining(UniqueFd& fd, Sink& sink) {
  char buf[kReadChunk];
  int left = 0;
  if (fd.get() >= 0 && ::ioctl(fd.get(), FIONREAD, &left) == 0) {
    while (left > 0) {
      ssize_t got = ::read(fd.get(), buf, std::min(sizeof buf, static_cast<std::size_t>(left)));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      sink.take(buf, static_cast<std::size_t>(got));
      left -= static_cast<int>(got);
    }
  }
  fd.reset();
}

// Writes what the child's input can take now; the input closes once all is
// written, or when the child no longer reads it (EPIPE, kept in the result).
void feed(UniqueFd& in, std::string_view& pending, ProcessResult& result) {
  ssize_t put = ::write(in.get(), pending.data(), pending.size());
  if (put > 0) {
    pending.remove_prefix(static_cast<std::size_t>(put));
    if (pending.empty()) in.reset();
  } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
    result.stdin_error = errno;
    in.reset();
  }
}

// How long the next poll may wait: `longest`, or less where the deadline comes
// sooner; nullopt once the deadline has passed.
std::optional<int> poll_wait_ms(const Deadline& deadline, int longest) {
  if (!deadline) return longest;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::nullopt;
  return left.count() < longest ? static_cast<int>(left.count()) + 1 : longest;
}

// Feeds the child's input and reads its output until the child has ended, both
// pipes are closed or the deadline has passed (the result then says timed_out).
void pump(const ProcessSpec& spec, Pipes& pipes, Reaper& child, const Deadline& deadline, ProcessResult& result) {
  const std::size_t limit = spec.output_limit.value_or(std::string().max_size());
  Sink out{result.stdout_text, result.stdout_truncated, limit};
  Sink err{result.stderr_text, result.stderr_truncated, limit};
  std::string_view pending_input = spec.stdin_data ? std::string_view(*spec.stdin_data) : std::string_view();
  if (spec.stdin_data && pending_input.empty()) pipes.in_w.reset();
  if (pipes.in_w.get() >= 0) ::fcntl(pipes.in_w.get(), F_SETFL, O_NONBLOCK);

  // The end of the output is not the end of the child: a process it started may
  // hold the pipes long after it exited. Poll wakes this often to look.
  constexpr int kChildCheckMs = 50;
  while (pipes.out_r.get() >= 0 || pipes.err_r.get() >= 0 || pipes.in_w.get() >= 0) {
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (pipes.out_r.get() >= 0) { out_i = n; fds[n++] = {pipes.out_r.get(), POLLIN, 0}; }
    if (pipes.err_r.get() >= 0) { err_i = n; fds[n++] = {pipes.err_r.get(), POLLIN, 0}; }
    if (pipes.in_w.get() >= 0) { in_i = n; fds[n++] = {pipes.in_w.get(), POLLOUT, 0}; }
    std::optional<int> wait_ms = poll_wait_ms(deadline, kChildCheckMs);
    if (!wait_ms) {
      result.timed_out = true;
      return;
    }
    int ready = ::poll(fds, static_cast<nfds_t>(n), *wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    auto has = [&](int index, short events) { return index >= 0 && (fds[index].revents & events); };
    if (has(out_i, POLLIN | POLLHUP | POLLERR | POLLNVAL)) drain(pipes.out_r, out);
    if (has(err_i, POLLIN | POLLHUP | POLLERR | POLLNVAL)) drain(pipes.err_r, err);
    if (has(in_i, POLLOUT | POLLERR | POLLHUP | POLLNVAL)) feed(pipes.in_w, pending_input, result);
    child.reap(WNOHANG);
    if (child.reaped) {
      if (pipes.in_w.get() >= 0 && !pending_input.empty()) result.stdin_error = EPIPE;  // it ended unfed
      drain_remaining(pipes.out_r, out);
      drain_remaining(pipes.err_r, err);
      return;
    }
  }
}

// Ends the child's run: kills it when its time is up, otherwise waits for it
// (up to the deadline), and turns its status into the result.
void reap(Reaper& child, const Deadline& deadline, ProcessResult& result) {
  if (!child.reaped && result.timed_out) {
    child.kill_group();
  } else if (!child.reaped && deadline) {
    // Output is closed; the child may still be running. Wait for it up to the deadline.
    for (;;) {
      child.reap(WNOHANG);
      if (child.reaped) break;
      if (std::chrono::steady_clock::now() >= *deadline) {
        result.timed_out = true;
        child.kill_group();
        break;
      }
      ::usleep(2000);
    }
  }
  if (!child.reaped) child.reap(0);
  if (child.status_known && WIFEXITED(child.status)) {
    result.exit_code = WEXITSTATUS(child.status);
  } else if (child.status_known && WIFSIGNALED(child.status)) {
    result.signal = WTERMSIG(child.status);
  }
  if (result.timed_out) result.exit_code.reset();
}

}  // namespace

support::Result<ProcessResult> run_process(const ProcessSpec& spec) {
  Pipes pipes;
  const ChildWiring wiring{spec.stdin_data.has_value(), spec.capture_output, !spec.finishes_alone};
  support::Result<pid_t> pid = spawn_child(spec, wiring, pipes);
  if (!pid) return std::move(pid).error();
  Reaper child{*pid, spec.end_group};
  // A limit too large to add to the clock is no limit.
  Deadline deadline;
  if (spec.time_limit && *spec.time_limit < std::chrono::hours(24 * 365 * 100))
    deadline = std::chrono::steady_clock::now() + *spec.time_limit;

  ProcessResult result;
  pump(spec, pipes, child, deadline, result);
  reap(child, deadline, result);
  return result;
}

support::Result<StartedProgram> start_program(const ProcessSpec& spec, bool with_input) {
  Pipes pipes;
  support::Result<pid_t> pid = spawn_child(spec, ChildWiring{with_input, false, false}, pipes);
  if (!pid) return std::move(pid).error();
  StartedProgram started;
  started.pid = *pid;
  started.input = std::move(pipes.in_w);
  return started;
}

void end_running_programs() {
  std::lock_guard lock(running_mutex());
  for (pid_t group : running_groups()) ::kill(-group, SIGKILL);
}

}  // namespace tessaroune::platform
