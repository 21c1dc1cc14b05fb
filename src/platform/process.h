#pragma once
// Starting outside programs: an explicit argument list (no shell), an explicit
// environment (the parent's is never changed, so several runs can go on at
// once), a working folder, the child's output read through pipes, and an
// optional time limit.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/unique_fd.h"

namespace tessaroune::platform {

struct ProcessSpec {
  std::filesystem::path program;      // an absolute path, or a name looked up in PATH
  std::vector<std::string> args;      // the arguments after the program name
  // The child's whole environment as "NAME=value" entries; nullopt passes this process's own.
  std::optional<std::vector<std::string>> environment;
  std::optional<std::filesystem::path> working_dir;
  std::optional<std::string> stdin_data;  // written to the child's standard input, then closed
  bool capture_output = true;  // false: the child's stdout and stderr go to /dev/null
  // The child is killed (SIGKILL) once this has passed; the result then says timed_out.
  std::optional<std::chrono::milliseconds> time_limit;
  // At most this many bytes of stdout and of stderr are kept; the rest is read
  // and dropped, so a child that prints without end cannot fill this process.
  std::optional<std::size_t> output_limit;
  // An open descriptor (O_PATH will do) of the file to start, in place of
  // looking `program` up: what the caller checked is what runs, whatever is at
  // the path by the time the child starts. `program` is still what the child
  // is told its name is, and what errors speak of. The caller keeps the
  // descriptor open for the run.
  std::optional<int> program_fd;
  // Once the child has ended, the rest of its process group (what it started
  // in the background) is killed too. Off for a helper that leaves a process
  // on purpose (xclip stays to serve the selection it was given).
  bool end_group = false;
  // The child finishes on its own: it is not killed when this process ends,
  // nor by end_running_programs (the time limit still holds while this process
  // lives). For a short run that must never be cut in the middle: xdotool
  // between pressing a key and letting it go would leave the key held in the
  // X server.
  bool finishes_alone = false;
  // The child starts a session of its own (no controlling terminal), not only
  // a process group: a hang-up of this process's terminal does not reach it.
  bool new_session = false;
};

struct ProcessResult {
  // The exit status, or nullopt when the child ended through a signal.
  std::optional<int> exit_code;
  std::optional<int> signal;
  bool timed_out = false;
  std::string stdout_text;  // raw bytes
  std::string stderr_text;
  // Set when output_limit cut the stream.
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  // Set when the child stopped taking its standard input before all of
  // stdin_data was written (its errno, usually EPIPE).
  std::optional<int> stdin_error;
  bool success() const { return exit_code && *exit_code == 0 && !timed_out; }
};

// Fails only when the program cannot be started (its message is the OS error
// text, «No such file or directory (os error 2)»). The child runs in a process
// group of its own and is killed when this process ends, however it ends
// (unless it finishes_alone); its
// group is killed at a time-out, at end_running_programs and, with end_group,
// whenever the child ends.
support::Result<ProcessResult> run_process(const ProcessSpec& spec);

// A program start_program left running.
struct StartedProgram {
  int pid = -1;                // the caller reaps it (waitpid)
  support::UniqueFd input;     // the write end of its standard input, with `with_input`
};

// Starts the program of `spec` as run_process does (the same descriptor and
// signal hygiene) and returns at once, leaving it running. It finishes alone
// whatever `spec` says: nothing here waits for it, ends it or reaps it. Its
// standard output and error go to /dev/null; its standard input is a pipe whose
// write end the caller gets with `with_input`, else /dev/null (stdin_data,
// capture_output, time_limit, output_limit and end_group are for run_process).
// Fails as run_process does when it cannot be started.
support::Result<StartedProgram> start_program(const ProcessSpec& spec, bool with_input = false);

// Kills the process group of every child of run_process still running: for
// the way out of the application, so nothing it started outlives it. The
// runs waiting for those children then end as killed ones do.
void end_running_programs();

// A copy of this process's environment as "NAME=value" entries, less the
// variables set through set_own_environment_default: what a program we run
// starts with.
std::vector<std::string> current_environment();
// Sets NAME=value in this process's environment unless NAME is set already
// (a user's own choice stands). It is meant for this process's libraries and
// the helper processes they start themselves, which inherit it; the programs
// run through this layer do not get it. Returns whether it was set. Only
// before other threads start: the environment is not safe to change under them.
bool set_own_environment_default(const std::string& name, const std::string& value);
// Sets NAME=value in an environment list, replacing an existing entry.
void environment_set(std::vector<std::string>& env, const std::string& name, const std::string& value);
void environment_remove(std::vector<std::string>& env, const std::string& name);
std::optional<std::string> environment_get(const std::vector<std::string>& env, const std::string& name);

// Ignore SIGPIPE for the whole process, so that writing to a closed pipe is
// an error and not the end of the process. Call once at start-up.
void ignore_sigpipe();

}  // namespace tessaroune::platform
