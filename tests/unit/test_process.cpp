// The process runner against real children: how it decides that a child has
// ended, what it reports then, and what the child inherits.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "fakes/process_state.h"
#include "platform/process.h"

using namespace tessaroune::platform;
namespace support = tessaroune::support;
using namespace std::chrono_literals;

namespace {

ProcessSpec shell(const std::string& script) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  return spec;
}

}  // namespace

// A child that leaves a process behind which still holds its output pipes has
// ended all the same: its status counts, with or without a time limit, and the
// runner returns without waiting for the process it left.
TEST(ProcessEnd, ChildThatLeavesAProcessHoldingItsOutput) {
  for (bool with_limit : {false, true}) {
    SCOPED_TRACE(with_limit ? "with a time limit" : "without a time limit");
    ProcessSpec spec = shell("sleep 60 & echo $!; echo said >&2; exit 4");
    if (with_limit) spec.time_limit = 30s;
    const auto started = std::chrono::steady_clock::now();
    auto r = run_process(spec);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->exit_code, 4);
    EXPECT_EQ(r->stderr_text, "said\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
    const pid_t left = static_cast<pid_t>(std::stol(r->stdout_text));
    ASSERT_GT(left, 0);
    ::kill(left, SIGKILL);
  }
}

// Everything a quick child wrote is read, however the runner learnt of its end.
TEST(ProcessEnd, OutputOfAChildThatExitsAtOnceIsReadWhole) {
  auto r = run_process(shell("head -c 200000 /dev/zero; printf end >&2"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->stdout_text, std::string(200000, '\0'));
  EXPECT_EQ(r->stderr_text, "end");
}

// A child that ends without reading its whole input is reported as such, even
// when it exits with success; one that reads it all is not.
TEST(ProcessInput, ChildThatStopsReadingEarly) {
  ignore_sigpipe();  // as the application does at start-up
  ProcessSpec spec = shell("head -c 10 >/dev/null; exit 0");
  spec.stdin_data = std::string(4 << 20, 'x');
  auto r = run_process(spec);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->stdin_error, EPIPE);

  spec = shell("cat >/dev/null");
  spec.stdin_data = std::string(4 << 20, 'x');
  r = run_process(spec);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_FALSE(r->stdin_error);
}

// When the status cannot be had (SIGCHLD ignored: the system reaps children
// itself), the run does not pass for a success.
TEST(ProcessEnd, LostStatusIsNoSuccess) {
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  struct Restore {
    struct sigaction* previous;
    ~Restore() { ::sigaction(SIGCHLD, previous, nullptr); }
  } restore{&previous};
  for (bool with_limit : {false, true}) {
    SCOPED_TRACE(with_limit ? "with a time limit" : "without a time limit");
    ProcessSpec spec = shell("exit 3");
    if (with_limit) spec.time_limit = 30s;
    auto r = run_process(spec);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->exit_code);
    EXPECT_FALSE(r->timed_out);
    EXPECT_FALSE(r->success());
  }
}

// A descriptor this process opened without close-on-exec (a library may) does
// not reach the child: a long-lived child would keep it open.
TEST(ProcessInheritance, NoDescriptorBeyondTheStandardThree) {
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  auto r = run_process(shell("if [ -e /proc/self/fd/" + std::to_string(fd) + " ]; then echo leaked; else echo closed; fi"));
  ::close(fd);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout_text, "closed\n");
}

// A time limit too large to add to the clock is no limit at all.
TEST(ProcessTimeLimit, HugeLimitIsNoLimit) {
  ProcessSpec spec = shell("echo ok");
  spec.time_limit = std::chrono::milliseconds::max();
  auto r = run_process(spec);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->stdout_text, "ok\n");
}

// With an output cap each stream keeps its first bytes up to the cap and says
// it was cut; the rest is still read, so the child runs to its end.
TEST(ProcessOutput, CapKeepsTheFirstBytesOfEachStream) {
  struct Case {
    std::size_t limit;
    std::size_t expected_out;
    bool cut;
  };
  const Case cases[] = {{1000, 1000, true}, {300000, 200000, false}, {200000, 200000, false}, {0, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    ProcessSpec spec = shell("head -c 200000 /dev/zero | tr '\\0' a; head -c 5000 /dev/zero >&2; exit 3");
    spec.output_limit = c.limit;
    auto r = run_process(spec);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_EQ(r->stdout_text, std::string(c.expected_out, 'a'));
    EXPECT_EQ(r->stdout_truncated, c.cut);
    EXPECT_EQ(r->stderr_text.size(), std::min<std::size_t>(5000, c.limit));
    EXPECT_EQ(r->stderr_truncated, c.limit < 5000);
  }
}

// A variable this process sets for its own libraries is not handed to the
// programs it runs, while one the user set keeps the user's value, in this
// process and in its children.
TEST(ProcessInheritance, OwnVariablesStayInThisProcess) {
  struct Case {
    const char* name;
    const char* user_value;  // nullptr: the user did not set it
    bool set;
    const char* here;
    const char* child_sees;
  };
  const Case cases[] = {
      {"TESSAROUNE_TEST_OWN_UNSET", nullptr, true, "ours", "unset"},
      {"TESSAROUNE_TEST_OWN_USERS", "theirs", false, "theirs", "theirs"},
      {"TESSAROUNE_TEST_OWN_EMPTY", "", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.user_value != nullptr) ::setenv(c.name, c.user_value, 1);
    EXPECT_EQ(set_own_environment_default(c.name, "ours"), c.set);
    ASSERT_NE(std::getenv(c.name), nullptr);
    EXPECT_STREQ(std::getenv(c.name), c.here);
    auto r = run_process(shell(std::string("printf %s \"${") + c.name + "-unset}\""));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->stdout_text, c.child_sees);
  }
}

namespace {

using tessaroune::fakes::process_gone;

// The number a child wrote into `file`, once it is there.
std::optional<pid_t> pid_in(const std::filesystem::path& file, std::chrono::seconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(file);
    long long pid = 0;
    if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

bool ends_within(pid_t pid, std::chrono::seconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until && !process_gone(pid)) std::this_thread::sleep_for(20ms);
  return process_gone(pid);
}

struct TempFile {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("process-test-" + std::to_string(::getpid()) + "-" +
                                                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

}  // namespace

// The way out of the application ends every running child and what it started.
TEST(ProcessEnd, QuitEndsTheGroupOfEveryRunningChild) {
  TempFile file;
  support::Result<ProcessResult> result = support::Error("not run");
  std::thread runner([&] { result = run_process(shell("sleep 60 & echo $! > '" + file.path.string() + "'; wait")); });
  const std::optional<pid_t> left_behind = pid_in(file.path);
  ASSERT_TRUE(left_behind);
  end_running_programs();
  runner.join();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->signal, SIGKILL);
  EXPECT_TRUE(ends_within(*left_behind));
  end_running_programs();  // nothing left to end: no stranger is signalled
}

// A child dies with the process that started it, also when it was started
// from a thread other than the main one and the process is killed.
TEST(ProcessEnd, ChildDiesWithThisProcess) {
  TempFile file;
  const pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    std::thread([&] { (void)run_process(shell("echo $$ > '" + file.path.string() + "'; exec sleep 60")); }).join();
    _exit(0);
  }
  const std::optional<pid_t> child = pid_in(file.path);
  ASSERT_TRUE(child);
  EXPECT_FALSE(process_gone(*child));
  ::kill(app, SIGKILL);
  int status = 0;
  ::waitpid(app, &status, 0);
  EXPECT_TRUE(ends_within(*child)) << "the child outlived the process that started it";
}

// What a child starts with, and what a start that fails says.
TEST(ProcessStart, StateOfTheChildAndStartErrors) {
  // No signal blocked, SIGPIPE at its default, although this process ignores it.
  ::signal(SIGPIPE, SIG_IGN);
  auto r = run_process(shell("grep -E '^Sig(Blk|Ign)' /proc/self/status"));
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->stdout_text.find("SigBlk:\t0000000000000000"), std::string::npos) << r->stdout_text;
  const auto ignored = r->stdout_text.substr(r->stdout_text.find("SigIgn:\t") + 8, 16);
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << r->stdout_text;

  struct Case {
    const char* name;
    ProcessSpec spec;
    std::optional<std::string> error;  // nullopt: starts
  };
  ProcessSpec bare;
  bare.program = "sh";
  bare.args = {"-c", "exit 0"};
  ProcessSpec missing_name = bare;
  missing_name.program = "tessaroune-no-such-program";
  ProcessSpec missing_path = bare;
  missing_path.program = "/no/such/program";
  ProcessSpec no_folder = bare;
  no_folder.working_dir = "/no/such/folder";
  ProcessSpec folder = bare;
  folder.program = "/tmp";
  const Case cases[] = {
      {"a bare name found on PATH", bare, std::nullopt},
      {"a bare name found nowhere", missing_name, "No such file or directory (os error 2)"},
      {"a missing path", missing_path, "No such file or directory (os error 2)"},
      {"a missing working folder", no_folder, "No such file or directory (os error 2)"},
      {"a folder", folder, "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = run_process(c.spec);
    if (!c.error) {
      ASSERT_TRUE(started.ok()) << support::format_error_chain(started.error());
      EXPECT_TRUE(started->success());
    } else {
      ASSERT_FALSE(started.ok());
      EXPECT_EQ(support::format_error_chain(started.error()), *c.error);
    }
  }
}

// With end_group, whatever the child left running in its group ends with the
// child, however the child ended; without it (a helper that leaves a server
// on purpose) it stays.
TEST(ProcessEnd, EndGroupTakesWhatTheChildLeft) {
  struct Case {
    const char* name;
    std::string script;
    bool end_group;
    std::optional<std::chrono::milliseconds> time_limit;
    bool left_ends;
  };
  const Case cases[] = {
      {"success", "sleep 300 & echo $!", true, std::nullopt, true},
      {"failure", "sleep 300 & echo $!; exit 3", true, std::nullopt, true},
      {"killed by a signal", "sleep 300 & echo $!; kill -9 $$", true, std::nullopt, true},
      {"time limit", "sleep 300 & echo $!; exec sleep 300", true, 300ms, true},
      {"left on purpose", "sleep 300 & echo $!", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessSpec spec = shell(c.script);
    spec.end_group = c.end_group;
    spec.time_limit = c.time_limit;
    auto r = run_process(spec);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->timed_out, c.time_limit.has_value());
    const pid_t left = static_cast<pid_t>(std::stol(r->stdout_text));
    ASSERT_GT(left, 0);
    if (c.left_ends) {
      EXPECT_TRUE(ends_within(left));
    } else {
      EXPECT_FALSE(process_gone(left));
      ::kill(left, SIGKILL);
    }
  }
}

// A program started from its open file is that file, whatever is put at its
// path after it was opened: an executable and a script (whose interpreter
// reads it through the descriptor) alike. A descriptor of nothing startable
// fails as a start by path does.
TEST(ProcessStart, OpenProgramIsWhatRuns) {
  namespace fs = std::filesystem;
  TempFile folder;
  fs::create_directories(folder.path);
  auto write_script = [](const fs::path& path, const std::string& text) {
    std::ofstream(path) << "#!/bin/sh\necho " << text << " \"$1\"\n";
    ::chmod(path.c_str(), 0755);
  };
  const fs::path program = folder.path / "program";
  const fs::path swapped_in = folder.path / "swapped-in";
  struct Case {
    const char* name;
    bool script;
    std::string expected;
  };
  const Case cases[] = {
      {"an executable", false, "first\n"},
      {"a script", true, "opened first\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(program);
    if (c.script) {
      write_script(program, "opened");
    } else {
      fs::copy_file("/bin/echo", program);
    }
    const int fd = ::open(program.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    write_script(swapped_in, "swapped");
    fs::rename(swapped_in, program);
    ProcessSpec spec;
    spec.program = program;
    spec.program_fd = fd;
    spec.args = {"first"};
    auto r = run_process(spec);
    ::close(fd);
    ASSERT_TRUE(r.ok()) << support::format_error_chain(r.error());
    EXPECT_TRUE(r->success());
    EXPECT_EQ(r->stdout_text, c.expected);
  }

  std::ofstream(folder.path / "data") << "no program";
  const int data = ::open((folder.path / "data").c_str(), O_PATH | O_CLOEXEC);
  ProcessSpec spec;
  spec.program = folder.path / "data";
  spec.program_fd = data;
  auto r = run_process(spec);
  ::close(data);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(support::format_error_chain(r.error()), "Permission denied (os error 13)");
  fs::remove_all(folder.path);
}
