// The process runner against real children: how it decides that a child has
// ended, what it reports then, and what the child inherits.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/process.h"

using namespace tessaroune::platform;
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
