#include "platform/linux/x11/selection_keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "platform/linux/helper_program.h"
#include "platform/linux/x11/display.h"
// x11/display.h undefines Xlib's Status macro; no Xlib header may follow.
#include "platform/process.h"
#include "support/files.h"

namespace tessaroune::platform::linux_detail {
namespace {

using support::Error;
using Clock = std::chrono::steady_clock;

// The input starts with this, so that nothing else is taken for selections.
constexpr std::string_view kMagic = "tessaroune-kept-selections 1\n";
// The input of a keeper on standby starts with this; messages follow, each a
// kind byte: 'H' and the encoded selections to hold (their size first, 8 bytes),
// 'D' and the selection to drop (4 bytes), 'E' for the app's own end.
constexpr std::string_view kStandbyMagic = "tessaroune-standby-keeper 1\n";
constexpr char kHold = 'H', kDrop = 'D', kEnd = 'E';
// Names of targets and types are atom names: short.
constexpr std::size_t kNameLimit = 4096;
// How long the keeper may take to read its input, and then to take the
// selections and answer: past that, it ends instead of hanging on.
constexpr auto kInputLimit = std::chrono::seconds(10);
constexpr unsigned kSetUpLimitSeconds = 10;
// What ps, top and system monitors show for a keeper (the kernel keeps 15
// bytes of a process's name): without it they would show the name of the
// link the executable was started through.
constexpr char kKeeperProcessName[] = "tessaroune-keep";
// The pipe to a keeper on standby holds this much (where the system lets it),
// so that a message of common size is handed over without the keeper running
// at all: one that is starting, stopped or swapped out holds no paste up.
constexpr int kStandbyPipeSize = 1 << 20;
// A message that does not fit waits on the keeper: one that takes nothing for
// kHandOverStall (a keeper just started loads this executable first: longer)
// is taken to be stopped or wedged, and one that takes longer in all than
// kHandOverBase and kHandOverPerMiB for each MiB (a keeper that reads takes
// 64 MiB in well under that) is too slow to wait for.
constexpr auto kHandOverStall = std::chrono::milliseconds(250);
constexpr auto kStartUpStall = std::chrono::milliseconds(1500);
constexpr auto kHandOverBase = std::chrono::milliseconds(2000);
constexpr auto kHandOverPerMiB = std::chrono::milliseconds(20);
// How long a keeper ended with SIGKILL is waited for before it is reaped later.
constexpr auto kReapWait = std::chrono::milliseconds(100);

void put_u32(std::string& out, std::uint32_t value) { out.append(reinterpret_cast<const char*>(&value), 4); }
void put_u64(std::string& out, std::uint64_t value) { out.append(reinterpret_cast<const char*>(&value), 8); }
void put_bytes(std::string& out, std::string_view bytes) {
  put_u64(out, bytes.size());
  out.append(bytes);
}

// Reads the encoded input front to back; every read fails once past its end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  bool u32(std::uint32_t& value) { return fixed(&value, 4); }
  bool u64(std::uint64_t& value) { return fixed(&value, 8); }
  bool bytes(std::string& out, std::size_t limit) {
    std::uint64_t size = 0;
    if (!u64(size) || size > limit || size > rest_.size()) return false;
    out.assign(rest_.substr(0, size));
    rest_.remove_prefix(size);
    return true;
  }
  bool at_end() const { return rest_.empty(); }

 private:
  bool fixed(void* value, std::size_t size) {
    if (rest_.size() < size) return false;
    std::memcpy(value, rest_.data(), size);
    rest_.remove_prefix(size);
    return true;
  }
  std::string_view rest_;
};

const char* selection_word(Selection selection) { return selection == Selection::Primary ? "primary" : "clipboard"; }

// The keeper's answer: «kept» and the selections it took.
std::string answer_for(const std::vector<Selection>& taken) {
  std::string out = "kept";
  for (Selection s : taken) out += std::string(" ") + selection_word(s);
  return out + "\n";
}

std::optional<std::vector<Selection>> parse_answer(std::string_view text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  if (text.substr(0, 4) != "kept") return std::nullopt;
  text.remove_prefix(4);
  std::vector<Selection> taken;
  while (!text.empty()) {
    if (text.front() != ' ') return std::nullopt;
    text.remove_prefix(1);
    const std::string_view word = text.substr(0, text.find(' '));
    if (word == "clipboard") taken.push_back(Selection::Clipboard);
    else if (word == "primary") taken.push_back(Selection::Primary);
    else return std::nullopt;
    text.remove_prefix(word.size());
  }
  return taken;
}

// Reads `fd` to its end, at most `limit` bytes, until `deadline`; false when
// there was more, an error, or the time ran out.
bool read_all(int fd, std::string& out, std::size_t limit, Clock::time_point deadline) {
  char buffer[65536];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    if (out.size() + static_cast<std::size_t>(got) > limit) return false;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

Clock::duration hand_over_limit(std::size_t bytes) { return kHandOverBase + kHandOverPerMiB * (bytes >> 20); }

// Writes `bytes` to the non-blocking `fd`; false when the reader is gone, has
// read nothing within `first_stall`, then nothing for kHandOverStall, or has
// not taken them all by `deadline`. (What fills the empty pipe says nothing of
// the reader: only what goes in after a wait does.)
bool write_until(int fd, std::string_view bytes, Clock::time_point deadline,
                 Clock::duration first_stall = kHandOverStall) {
  auto stalls_at = Clock::now() + first_stall;
  bool waited = false;
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(put));
      if (waited) stalls_at = Clock::now() + kHandOverStall;
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put == 0 || errno != EAGAIN) return false;
    waited = true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::min(deadline, stalls_at) - Clock::now()).count();
    if (left <= 0) return false;
    pollfd pfd{fd, POLLOUT, 0};
    // An error or hang-up shows in the next write.
    (void)::poll(&pfd, 1, static_cast<int>(left) + 1);
  }
  return true;
}

// The keeper `command` as the process runner starts it: from the file its
// first word names, opened here (so that /proc/self/exe is this process's
// executable), and told that file's real path as its name, so that its command
// line says which program it is.
struct KeeperProgram {
  support::UniqueFd file;
  ProcessSpec spec;
};

support::Result<KeeperProgram> keeper_program(const std::vector<std::string>& command,
                                              const std::optional<std::string>& display) {
  if (command.empty()) return Error("no keeper program");
  KeeperProgram keeper;
  keeper.file.reset(::open(command.front().c_str(), O_PATH | O_CLOEXEC));
  if (!keeper.file.valid()) return support::os_error(errno);
  std::error_code ec;
  const auto real = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(keeper.file.get()), ec);
  keeper.spec.program = ec ? std::filesystem::path(command.front()) : real;
  keeper.spec.program_fd = keeper.file.get();
  keeper.spec.args.assign(command.begin() + 1, command.end());
  keeper.spec.environment = environment_with_display(display);
  // It leaves this process's session: a signal to the app's terminal does not reach it.
  keeper.spec.new_session = true;
  keeper.spec.working_dir = "/";
  return keeper;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
}

// Standard input, output and error on /dev/null: the keeper holds nothing of the
// app's (a terminal, a pipe someone reads to its end).
void detach_standard_descriptors() {
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) return;
  for (int fd = 0; fd < 3; ++fd)
    if (null != fd) ::dup2(null, fd);
  if (null > 2) ::close(null);
}

// The display went away: nothing is left to serve.
int display_lost(Display*) { _exit(0); }

// The keeper itself, in a session of its own: takes the selections, answers on
// `answer` (then closed), and serves until another client has taken each of them.
int serve(std::vector<KeptSelection> kept, int answer) {
  ::alarm(kSetUpLimitSeconds);
  XSetIOErrorHandler(display_lost);
  XSelectionOwner owner(std::nullopt);
  std::vector<Selection> taken;
  for (auto& k : kept) {
    const auto since = k.since != 0 ? std::optional<unsigned long>(k.since) : std::nullopt;
    auto claim = owner.own(k.selection, std::move(k.content), since);
    if (claim.ok()) taken.push_back(k.selection);
  }
  kept.clear();
  write_all(answer, answer_for(taken));
  ::close(answer);
  ::alarm(0);
  if (taken.empty()) return 1;
  owner.wait_until_released();
  return 0;
}

// Reads exactly `size` bytes, waiting as long as it takes; false at the end of
// the input (or an error) before that.
bool read_exactly(int fd, char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::read(fd, out, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// The keeper on standby (see StandbyKeeper): holds what it is told on its
// standard input until that ends. Told of the app's own end, it ends; else the
// app has gone some other way, and it takes what it holds. The app starts it
// in a session of its own, in "/", with nothing of the app's but the standard
// input (see keeper_program).
int stand_by() {
  std::optional<KeptSelection> held[2];
  const std::size_t limit = 2 * (kSelectionSizeLimit + (std::size_t{1} << 20));
  for (;;) {
    char kind = 0;
    if (!read_exactly(0, &kind, 1)) break;
    if (kind == kEnd) return 0;
    if (kind == kDrop) {
      std::uint32_t which = 0;
      if (!read_exactly(0, reinterpret_cast<char*>(&which), 4)) break;
      if (which < 2) held[which].reset();
      continue;
    }
    std::uint64_t size = 0;
    // Anything else, or a message cut short (the app died writing it), ends the input.
    if (kind != kHold || !read_exactly(0, reinterpret_cast<char*>(&size), 8) || size > limit) break;
    std::string bytes(size, '\0');
    if (!read_exactly(0, bytes.data(), size)) break;
    auto kept = decode_kept_selections(bytes);
    if (!kept.ok()) continue;
    for (auto& k : *kept) held[k.selection == Selection::Primary ? 1 : 0] = std::move(k);
  }
  std::vector<KeptSelection> kept;
  for (auto& h : held)
    if (h) kept.push_back(std::move(*h));
  if (kept.empty()) return 0;
  XSetIOErrorHandler(display_lost);
  XSelectionOwner owner(std::nullopt);
  bool taken = false;
  for (auto& k : kept) taken = owner.own(k.selection, std::move(k.content), k.since).ok() || taken;
  kept.clear();
  if (!taken) return 0;
  owner.wait_until_released();
  return 0;
}

}  // namespace

std::string encode_kept_selections(const std::vector<KeptSelection>& kept) {
  std::string out(kMagic);
  put_u32(out, static_cast<std::uint32_t>(kept.size()));
  for (const auto& k : kept) {
    put_u32(out, k.selection == Selection::Primary ? 1 : 0);
    put_u64(out, k.since);
    put_u32(out, static_cast<std::uint32_t>(k.content.targets.size()));
    for (const auto& t : k.content.targets) {
      put_bytes(out, t.name);
      put_bytes(out, t.type);
      put_u32(out, static_cast<std::uint32_t>(t.format));
      put_bytes(out, t.data);
    }
  }
  return out;
}

support::Result<std::vector<KeptSelection>> decode_kept_selections(std::string_view bytes, std::size_t size_limit) {
  const Error damaged("the kept selections are damaged");
  if (bytes.substr(0, kMagic.size()) != kMagic) return damaged;
  Reader in(bytes.substr(kMagic.size()));
  std::uint32_t count = 0;
  if (!in.u32(count) || count > 2) return damaged;
  std::vector<KeptSelection> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    KeptSelection k;
    std::uint32_t which = 0, targets = 0;
    std::uint64_t since = 0;
    if (!in.u32(which) || which > 1 || !in.u64(since) || !in.u32(targets)) return damaged;
    k.selection = which == 1 ? Selection::Primary : Selection::Clipboard;
    if (std::any_of(out.begin(), out.end(), [&](const KeptSelection& o) { return o.selection == k.selection; }))
      return damaged;
    k.since = static_cast<unsigned long>(since);
    k.content.owned = true;
    std::size_t used = 0;
    for (std::uint32_t t = 0; t < targets; ++t) {
      SelectionTarget target;
      std::uint32_t format = 0;
      if (!in.bytes(target.name, kNameLimit) || target.name.empty() || !in.bytes(target.type, kNameLimit) ||
          !in.u32(format) || (format != 8 && format != 16 && format != 32) ||
          !in.bytes(target.data, size_limit - used))
        return damaged;
      target.format = static_cast<int>(format);
      if (target.data.size() % (format / 8) != 0) return damaged;
      used += target.data.size();
      k.content.targets.push_back(std::move(target));
    }
    out.push_back(std::move(k));
  }
  if (!in.at_end()) return damaged;
  return out;
}

support::Result<std::vector<Selection>> start_selection_keeper(const std::vector<std::string>& command,
                                                               const std::optional<std::string>& display,
                                                               const std::vector<KeptSelection>& kept,
                                                               std::chrono::milliseconds time_limit) {
  auto keeper = keeper_program(command, display);
  if (!keeper.ok()) return std::move(keeper).error().context("cannot start the selection keeper");
  ProcessSpec& spec = keeper->spec;
  // In this process's group while it hands over: the time limit ends it; the
  // keeper it leaves serving starts a session of its own.
  spec.new_session = false;
  spec.stdin_data = encode_kept_selections(kept);
  spec.capture_output = true;
  spec.time_limit = time_limit;
  spec.output_limit = 4096;
  auto run = run_process(spec);
  if (!run.ok()) return std::move(run).error().context("cannot start the selection keeper");
  if (run->timed_out) return Error("the selection keeper did not answer in time");
  auto taken = parse_answer(run->stdout_text);
  if (!run->success() || !taken || taken->empty()) {
    std::string why = run->stderr_text.substr(0, run->stderr_text.find('\n'));
    return Error("the selection keeper took no selection" + (why.empty() ? std::string() : ": " + why));
  }
  return std::move(*taken);
}

StandbyKeeper::StandbyKeeper(std::vector<std::string> command, std::optional<std::string> display)
    : command_(std::move(command)), display_(std::move(display)) {}

StandbyKeeper::~StandbyKeeper() { end(); }

void StandbyKeeper::reap_if_ended() {
  std::erase_if(ended_, [](int pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
  if (pid_ < 0) return;
  if (::waitpid(pid_, nullptr, WNOHANG) == 0) return;
  input_.reset();
  pid_ = -1;
}

bool StandbyKeeper::start() {
  auto keeper = keeper_program(command_, display_);
  if (!keeper.ok()) return false;
  auto started = start_program(keeper->spec, /*with_input=*/true);
  if (!started.ok()) return false;
  // Never blocking: a keeper that does not read holds nothing up (see send).
  // A smaller pipe than asked for (the system's limit) only means more waiting on it.
  (void)::fcntl(started->input.get(), F_SETPIPE_SZ, kStandbyPipeSize);
  if (::fcntl(started->input.get(), F_SETFL, O_NONBLOCK) != 0) {
    ::kill(started->pid, SIGKILL);
    ended_.push_back(started->pid);
    return false;
  }
  pid_ = started->pid;
  input_ = std::move(started->input);
  return true;
}

void StandbyKeeper::discard() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  input_.reset();
  // A process stopped, or in the middle of a page-in, ends once it runs again.
  const auto give_up = Clock::now() + kReapWait;
  while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (Clock::now() >= give_up) {
      ended_.push_back(pid_);
      break;
    }
    ::usleep(1000);
  }
  pid_ = -1;
}

// Called with the lock held. A keeper that does not take the message in time
// (see write_until) is ended, and the message goes to one started in its place;
// when that one does not take it either, the message is not held.
bool StandbyKeeper::send(const std::string& message, bool may_start) {
  reap_if_ended();
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool fresh = pid_ < 0;
    if (fresh && (!may_start || command_.empty() || !start())) return false;
    const auto deadline = Clock::now() + hand_over_limit(message.size());
    const auto first_stall = fresh ? kStartUpStall : kHandOverStall;
    if ((!fresh || write_until(input_.get(), kStandbyMagic, deadline)) &&
        write_until(input_.get(), message, deadline, first_stall))
      return true;
    // Gone, or not reading: what it got of the message is cut short.
    discard();
  }
  return false;
}

bool StandbyKeeper::hold(const KeptSelection& kept) {
  std::string message(1, kHold);
  const std::string encoded = encode_kept_selections({kept});
  put_u64(message, encoded.size());
  message += encoded;
  std::lock_guard lock(mutex_);
  return send(message, /*may_start=*/true);
}

void StandbyKeeper::drop(Selection selection) {
  std::string message(1, kDrop);
  put_u32(message, selection == Selection::Primary ? 1 : 0);
  std::lock_guard lock(mutex_);
  // With no keeper nothing is held; one that is not told is ended, which drops it too.
  (void)send(message, /*may_start=*/false);
}

void StandbyKeeper::end() {
  std::lock_guard lock(mutex_);
  reap_if_ended();
  if (pid_ < 0) return;
  if (!write_until(input_.get(), std::string_view(&kEnd, 1), Clock::now() + kHandOverStall)) {
    // Ended without taking anything, as it would have on its own.
    discard();
    return;
  }
  input_.reset();
  // It ends at once; one that does not is not waited for longer.
  const auto give_up = Clock::now() + std::chrono::seconds(1);
  while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (Clock::now() >= give_up) {
      discard();
      return;
    }
    ::usleep(1000);
  }
  pid_ = -1;
}

}  // namespace tessaroune::platform::linux_detail

namespace tessaroune::platform {

int run_selection_keeper() {
  using namespace linux_detail;
  ::prctl(PR_SET_NAME, kKeeperProcessName);
  // Only the app hands the keeper its work, through a pipe: typed by hand (a
  // terminal, or anything that is not what the app writes) it says so and ends.
  const auto refuse = [] {
    std::fprintf(stderr, "tessaroune: %.*s is internal: Tessaroune starts it itself to keep the clipboard after it quits\n",
                 static_cast<int>(kSelectionKeeperArgument.size()), kSelectionKeeperArgument.data());
    return 2;
  };
  if (::isatty(0)) return refuse();
  // A reader gone from the answer pipe must not end the keeper before it serves.
  std::signal(SIGPIPE, SIG_IGN);
  // The first line says which keeper this is.
  std::string input;
  for (char c = 0; input.size() < kStandbyMagic.size() && c != '\n';) {
    if (!read_exactly(0, &c, 1)) return refuse();
    input += c;
  }
  if (input == kStandbyMagic) return stand_by();
  const std::size_t limit = 2 * (kSelectionSizeLimit + (std::size_t{1} << 20));
  if (!read_all(0, input, limit, Clock::now() + kInputLimit)) return refuse();
  auto kept = decode_kept_selections(input);
  std::string().swap(input);
  if (!kept.ok() || kept->empty()) return refuse();

  // The app waits for this process to end (and may kill its process group): the
  // keeper is a child of its own, in a session of its own, which tells this
  // process through a pipe what it took.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return 1;
  const pid_t keeper = ::fork();
  if (keeper < 0) return 1;
  if (keeper == 0) {
    ::close(pipe_fds[0]);
    ::setsid();
    if (::chdir("/") != 0) _exit(1);
    detach_standard_descriptors();
    _exit(serve(std::move(*kept), pipe_fds[1]));
  }
  ::close(pipe_fds[1]);
  std::string answer;
  const bool answered = read_all(pipe_fds[0], answer, 4096, Clock::now() + std::chrono::seconds(kSetUpLimitSeconds));
  ::close(pipe_fds[0]);
  if (!answered) ::kill(keeper, SIGKILL);
  write_all(1, answer);
  return parse_answer(answer) && answer != "kept\n" ? 0 : 1;
}

}  // namespace tessaroune::platform
