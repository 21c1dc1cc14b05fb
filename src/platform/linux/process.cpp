#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/spawn.h"
#include "support/files.h"

extern char** environ;

namespace tessaroune::platform {
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.fd = fds[0];
  write_end.fd = fds[1];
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
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
};

// Starts the child with its standard descriptors on the pipes (or /dev/null);
// fails with the OS error when the pipes or the child cannot be made.
support::Result<pid_t> spawn_child(const ProcessSpec& spec, Pipes& pipes) {
  if (spec.stdin_data && !make_pipe(pipes.in_r, pipes.in_w)) return support::os_error(errno);
  if (spec.capture_output && (!make_pipe(pipes.out_r, pipes.out_w) || !make_pipe(pipes.err_r, pipes.err_w)))
    return support::os_error(errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.stdin_data) {
    posix_spawn_file_actions_adddup2(&actions, pipes.in_r.fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (spec.capture_output) {
    posix_spawn_file_actions_adddup2(&actions, pipes.out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, pipes.err_w.fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (spec.working_dir) posix_spawn_file_actions_addchdir_np(&actions, spec.working_dir->c_str());
  // Only the three standard descriptors reach the child: libraries of this process
  // may open theirs without close-on-exec, and a long-lived child (xclip serving the
  // clipboard) would keep them open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling (SIGPIPE included) and its own process group,
  // so that a time-out can end it together with anything it started.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigmask(&attr, &no_mask);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  int rc = linux_detail::spawn_program(pid, spec.program.string(), spec.args,
                                       spec.environment ? *spec.environment : current_environment(), &actions, &attr);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return support::os_error(rc);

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
  int status = 0;
  bool status_known = false;
  bool reaped = false;

  void reap(int flags) {
    for (;;) {
      pid_t got = ::waitpid(pid, &status, flags);
      if (got == pid) {
        status_known = true;
        reaped = true;
        return;
      }
      if (got == 0) return;
      if (errno == EINTR) continue;
      reaped = true;  // ECHILD: gone, and nobody can tell how it ended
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
void drain(Fd& fd, Sink& sink) {
  char buf[kReadChunk];
  ssize_t got = ::read(fd.fd, buf, sizeof buf);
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
void drain_remaining(Fd& fd, Sink& sink) {
  char buf[kReadChunk];
  int left = 0;
  if (fd.fd >= 0 && ::ioctl(fd.fd, FIONREAD, &left) == 0) {
    while (left > 0) {
      ssize_t got = ::read(fd.fd, buf, std::min(sizeof buf, static_cast<std::size_t>(left)));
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
void feed(Fd& in, std::string_view& pending, ProcessResult& result) {
  ssize_t put = ::write(in.fd, pending.data(), pending.size());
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
  if (pipes.in_w.fd >= 0) ::fcntl(pipes.in_w.fd, F_SETFL, O_NONBLOCK);

  // The end of the output is not the end of the child: a process it started may
  // hold the pipes long after it exited. Poll wakes this often to look.
  constexpr int kChildCheckMs = 50;
  while (pipes.out_r.fd >= 0 || pipes.err_r.fd >= 0 || pipes.in_w.fd >= 0) {
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (pipes.out_r.fd >= 0) { out_i = n; fds[n++] = {pipes.out_r.fd, POLLIN, 0}; }
    if (pipes.err_r.fd >= 0) { err_i = n; fds[n++] = {pipes.err_r.fd, POLLIN, 0}; }
    if (pipes.in_w.fd >= 0) { in_i = n; fds[n++] = {pipes.in_w.fd, POLLOUT, 0}; }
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
      if (pipes.in_w.fd >= 0 && !pending_input.empty()) result.stdin_error = EPIPE;  // it ended unfed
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
  support::Result<pid_t> pid = spawn_child(spec, pipes);
  if (!pid) return std::move(pid).error();
  Reaper child{*pid};
  // A limit too large to add to the clock is no limit.
  Deadline deadline;
  if (spec.time_limit && *spec.time_limit < std::chrono::hours(24 * 365 * 100))
    deadline = std::chrono::steady_clock::now() + *spec.time_limit;

  ProcessResult result;
  pump(spec, pipes, child, deadline, result);
  reap(child, deadline, result);
  return result;
}

}  // namespace tessaroune::platform
