// Finding the programs the application starts, and the PATH they get: only
// folders nobody but their owner may change are searched, by the application
// and by every program it starts.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fakes/stderr_to_file.h"
#include "fakes/temp_folder.h"
#include "platform/clipboard.h"
#include "platform/linux/helper_program.h"
#include "platform/permissions.h"
#include "platform/process.h"
#include "platform/program_places.h"
#include "platform/scripted_keys.h"
#include "services/transcription.h"
#include "support/error.h"
#include "support/runtime.h"

using namespace tessaroune;
namespace fs = std::filesystem;

extern char** environ;

namespace {

// The user the cases that need an ordinary user run as (the rig runs as root);
// 65534 is the other user whose files are planted.
constexpr uid_t kOrdinaryUser = 65533;
constexpr uid_t kOtherUser = 65534;

std::string replaced(std::string text, const fs::path& folder) {
  for (std::size_t i = text.find('@'); i != std::string::npos; i = text.find('@', i + folder.string().size()))
    text.replace(i, 1, folder.string());
  return text;
}

// A script that leaves `marker` when it runs.
void script(const fs::path& at, const std::string& first_line, const fs::path& marker) {
  fs::create_directories(at.parent_path());
  std::ofstream(at, std::ios::binary) << first_line << "\n/usr/bin/touch '" << marker.string() << "'\n";
  ::chmod(at.c_str(), 0755);
}

// Starts `argv` as the system would without the application: execvp with
// `environment` (its PATH searched as it stands) in `working_dir`, as `uid`
// when given. Waits at most 20 s; gives whether it ended at all.
bool run_plainly(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                 const fs::path& working_dir, std::optional<uid_t> uid = std::nullopt) {
  std::vector<char*> args, envp;
  std::vector<std::string> a = argv, e = environment;
  for (auto& s : a) args.push_back(s.data());
  args.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
    if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(126);
    if (::chdir(working_dir.c_str()) != 0) ::_exit(126);
    // execvp searches the PATH of the environment it runs in.
    environ = envp.data();
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  for (int waited = 0; waited < 2000; ++waited) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    ::poll(nullptr, 0, 10);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

// Runs `body` in a child process as `uid` and gives what it returned (or why
// it could not tell), so that a case sees the file system as that user does.
std::string as_user(uid_t uid, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "<no pipe>";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = "<could not become the user>";
    if (::setgid(uid) == 0 && ::setuid(uid) == 0) out = body();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  pollfd p{fds[0], POLLIN, 0};
  // A case that hangs fails at once with that, rather than never ending.
  while (::poll(&p, 1, 30000) == 1) {
    const ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return out;
}

// The lookup of whisper-cli as the application makes it: a program beside
// the executable at @/app, the PATH the case gives, and what a transcription
// reports. "ok" when the program was taken (the run itself may fail).
services::TranscriptionPlatform lookup_platform(const fs::path& folder, const std::string& path,
                                                const fs::path& working_dir, bool beside_app) {
  services::TranscriptionPlatform p = services::TranscriptionPlatform::system();
  p.get_env = [path](const std::string& name) {
    return name == "PATH" ? std::optional<std::string>(path) : std::nullopt;
  };
  p.environment = [path] { return std::vector<std::string>{"PATH=" + path}; };
  p.executable_path = [folder, beside_app] {
    return beside_app ? std::optional<fs::path>(folder / "app" / "tessaroune") : std::nullopt;
  };
  p.current_dir = [working_dir] { return std::optional<fs::path>(working_dir); };
  p.fixed_paths.clear();
  return p;
}

std::string lookup_and_run(const fs::path& folder, const std::string& path, const fs::path& working_dir,
                           bool beside_app) {
  services::TranscriptionService service(lookup_platform(folder, path, working_dir, beside_app));
  auto found = service.ensure_runtime_available();
  (void)service.transcribe(std::make_shared<support::Runtime>(), {0.1f}, folder / "model.bin");
  return found.ok() ? "ok" : support::format_error_chain(found.error());
}

}  // namespace

// Programs planted where a search of PATH would find them. Each fixture is
// first started plainly, to show what the system itself would run (the planted
// program included); then the application looks the program up and starts it
// as it does: the planted program never runs, and where the lookup refuses,
// it says why.
TEST(ProgramPlaces, PlantedProgramsAreNeverStarted) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's program needs root";
  enum class Start { Whisper, Xclip };
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder, const fs::path& planted)> make;
    std::vector<std::string> plain;  // what the system is asked to start; "@" the case's folder
    std::string path;                // PATH; "@" as above
    std::string working_dir;         // where it all starts; "@" as above
    Start start;
    std::string expected;  // what the lookup says: "ok", or its error; "@" as above
    // Run by an ordinary user, and what leaves the marker is the application's
    // own program, which is to run.
    bool as_ordinary_user = false;
  };
  auto theirs = [](const fs::path& folder) {
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), kOtherUser, kOtherUser), 0);
  };
  auto open_folder = [](const fs::path& folder) {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 01777);
  };
  const fs::path no_marker = "/nonexistent/marker";
  const Case cases[] = {
      {"which in another user's folder",
       [&](const fs::path& d, const fs::path& planted) {
         theirs(d / "theirs");
         script(d / "theirs" / "which", "#!/bin/sh", planted);
       },
       {"which", "whisper-cli"}, "@/theirs:/usr/bin:/bin", "@", Start::Whisper,
       "whisper runtime not found. Run `scripts/fetch-speech-runtime` or set TESSAROUNE_WHISPER_CLI"},
      {"whisper-cli found only in another user's folder",
       [&](const fs::path& d, const fs::path& planted) {
         theirs(d / "theirs");
         script(d / "theirs" / "whisper-cli", "#!/bin/sh", planted);
       },
       {"whisper-cli"}, "@/theirs:/usr/bin:/bin", "@", Start::Whisper,
       "whisper-cli at @/theirs/whisper-cli cannot be run: @/theirs belongs to another user"},
      {"xclip in a folder anyone may write",
       [&](const fs::path& d, const fs::path& planted) {
         open_folder(d / "open");
         script(d / "open" / "xclip", "#!/bin/sh", planted);
       },
       {"xclip", "-version"}, "@/open:/usr/bin:/bin", "@", Start::Xclip, "ok"},
      {"nice finding python3 on the application's PATH",
       [&](const fs::path& d, const fs::path& planted) {
         open_folder(d / "open");
         script(d / "open" / "python3", "#!/bin/sh", planted);
         script(d / "app" / "whisper" / "whisper-cli", "#!/usr/bin/nice python3", no_marker);
       },
       {"@/app/whisper/whisper-cli"}, "@/open:/usr/bin:/bin", "@", Start::Whisper, "ok"},
      {"a renamed env finding python3 on the application's PATH",
       [&](const fs::path& d, const fs::path& planted) {
         open_folder(d / "open");
         script(d / "open" / "python3", "#!/bin/sh", planted);
         fs::create_directories(d / "tools");
         fs::copy_file("/usr/bin/env", d / "tools" / "launch");
         script(d / "app" / "whisper" / "whisper-cli", "#!" + (d / "tools" / "launch").string() + " python3", no_marker);
       },
       {"@/app/whisper/whisper-cli"}, "@/open:/usr/bin:/bin", "@", Start::Whisper, "ok"},
      {"a \".\" entry started from a folder anyone may write",
       [&](const fs::path& d, const fs::path& planted) {
         open_folder(d / "open");
         script(d / "open" / "whisper-cli", "#!/bin/sh", planted);
       },
       {"whisper-cli"}, ".:/usr/bin:/bin", "@/open", Start::Whisper,
       "whisper runtime not found. Run `scripts/fetch-speech-runtime` or set TESSAROUNE_WHISPER_CLI"},
      {"an empty entry started from a folder anyone may write",
       [&](const fs::path& d, const fs::path& planted) {
         open_folder(d / "open");
         script(d / "open" / "whisper-cli", "#!/bin/sh", planted);
       },
       {"whisper-cli"}, ":/usr/bin:/bin", "@/open", Start::Whisper,
       "whisper runtime not found. Run `scripts/fetch-speech-runtime` or set TESSAROUNE_WHISPER_CLI"},
      // Nothing in a folder this user may not enter can be started by this user:
      // a trusted program whose env looks there first is taken.
      {"a root-only folder on PATH",
       [&](const fs::path& d, const fs::path& planted) {
         fs::create_directories(d / "root-only" / "bin");
         ::chmod((d / "root-only").c_str(), 0700);
         script(d / "app" / "whisper" / "whisper-cli",
                "#!/usr/bin/env -S PATH=" + (d / "root-only" / "bin").string() + ":/usr/bin:/bin sh", planted);
       },
       {"@/app/whisper/whisper-cli"}, "/usr/bin:/bin", "@", Start::Whisper, "ok", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tessaroune::testing::TempFolder t;
    const fs::path d = t.path();
    ::chmod(d.c_str(), 0755);
    // Where any user may leave the marker.
    fs::create_directories(d / "marks");
    ::chmod((d / "marks").c_str(), 0777);
    const fs::path planted = d / "marks" / "ran";
    c.make(d, planted);
    const std::string path = replaced(c.path, d);
    const fs::path working_dir = replaced(c.working_dir, d);
    const std::optional<uid_t> user = c.as_ordinary_user ? std::optional<uid_t>(kOrdinaryUser) : std::nullopt;
    std::vector<std::string> plain;
    for (const auto& arg : c.plain) plain.push_back(replaced(arg, d));

    ASSERT_TRUE(run_plainly(plain, {"PATH=" + path}, working_dir, user));
    EXPECT_TRUE(fs::exists(planted)) << "the fixture does not show what the system would run";
    fs::remove(planted);

    std::string said;
    if (c.start == Start::Whisper) {
      const bool beside_app = fs::exists(d / "app" / "whisper" / "whisper-cli");
      auto body = [&] { return lookup_and_run(d, path, working_dir, beside_app); };
      said = user ? as_user(*user, body) : body();
    } else {
      // The clipboard's program as the clipboard finds and starts it, on this PATH.
      const char* saved = std::getenv("PATH");
      const std::string kept = saved ? saved : "";
      ::setenv("PATH", path.c_str(), 1);
      auto program = platform::linux_detail::helper_path("xclip");
      ::setenv("PATH", kept.c_str(), 1);
      if (program.ok()) {
        EXPECT_EQ(program->parent_path(), fs::path("/usr/bin"));
        platform::ProcessSpec spec;
        spec.program = *program;
        spec.args = {"-version"};
        spec.environment = std::vector<std::string>{"PATH=" + path};
        (void)platform::run_process(spec);
        said = "ok";
      } else {
        said = support::format_error_chain(program.error());
      }
    }
    EXPECT_EQ(said, replaced(c.expected, d));
    if (c.as_ordinary_user)
      EXPECT_TRUE(fs::exists(planted)) << "the program taken did not run";
    else
      EXPECT_FALSE(fs::exists(planted)) << "the planted program ran";
  }
}

// The PATH every started program gets: the application's folders that may be
// trusted, in order and each once; relative and empty entries and folders
// others may change are left out, each said once on stderr however often a
// program is started.
TEST(ProgramPlaces, ChildrenGetTheTrustedFoldersOfPath) {
  tessaroune::testing::TempFolder t;
  const fs::path open = t.path() / "open";
  fs::create_directories(open);
  ::chmod(open.c_str(), 0777);
  // A relative entry of its own: what was said before in this process is not said again.
  const std::string relative = t.path().filename().string();
  const std::string path =
      "/usr/bin::" + open.string() + ":.:" + relative + ":/usr/bin:" + t.path().string() + "/missing:/bin";
  std::vector<std::string> first, again;
  std::string said;
  {
    fakes::StderrToFile err;
    first = platform::with_judged_path({"HOME=/home/someone", "PATH=" + path});
    again = platform::with_judged_path({"PATH=" + path});
    said = err.text();
  }
  EXPECT_EQ(first, (std::vector<std::string>{"HOME=/home/someone",
                                             "PATH=/usr/bin:" + t.path().string() + "/missing:/bin"}));
  EXPECT_EQ(again, (std::vector<std::string>{"PATH=/usr/bin:" + t.path().string() + "/missing:/bin"}));
  for (const std::string& line :
       std::vector<std::string>{"PATH: " + relative + " is left out of the PATH of the programs Tessaroune starts: it is "
                                "not an absolute path\n",
        std::string("PATH: ") + open.string() + " is left out of the PATH of the programs Tessaroune starts: " +
            open.string() + " may be changed by others\n"}) {
    const std::size_t at = said.find(line);
    EXPECT_NE(at, std::string::npos) << line << "\n" << said;
    EXPECT_EQ(said.find(line, at + 1), std::string::npos) << "said twice: " << line;
  }
  // Nothing left at all: the system's folders, never the working folder.
  EXPECT_EQ(platform::with_judged_path({"PATH=."}), std::vector<std::string>{"PATH=/usr/bin:/bin"});
  EXPECT_EQ(platform::with_judged_path({"HOME=/"}), std::vector<std::string>{"HOME=/"});
  ::chmod(open.c_str(), 0755);
}

// A helper program found only where it may not be trusted is missing, with
// the reason, to the permissions view, and is not started by the clipboard
// or the typing tier, which fail with the same reason; one in a trusted folder
// is found and taken.
TEST(ProgramPlaces, HelpersFoundOnlyWhereOthersMayChangeThemAreMissing) {
  tessaroune::testing::TempFolder t;
  const fs::path open = t.path() / "open", safe = t.path() / "safe";
  const fs::path marker = t.path() / "ran";
  for (const fs::path& folder : {open, safe}) fs::create_directories(folder);
  ::chmod(t.path().c_str(), 0755);
  ::chmod(open.c_str(), 0777);
  script(open / "tessaroune-helper", "#!/bin/sh", marker);
  const char* saved = std::getenv("PATH");
  const std::string kept = saved ? saved : "/usr/bin:/bin";
  ::setenv("PATH", (open.string() + ":" + safe.string()).c_str(), 1);
  const std::string why = "tessaroune-helper at " + (open / "tessaroune-helper").string() +
                          " may not be used: " + open.string() + " may be changed by others";
  // No display: XTEST is missing too, named first.
  auto permissions = platform::make_linux_permissions({":9999", {}, {"tessaroune-helper"}});
  const auto missing = permissions->accessibility_missing();
  auto clipboard = platform::make_x11_clipboard({"tessaroune-helper", ":9999"});
  auto written = clipboard->write_text(platform::Selection::Clipboard, "text");
  auto keys = platform::make_xdotool_scripted_keys({"tessaroune-helper", ":9999"});
  auto typed = keys->type_text("text");
  // In a folder of root's own, the same name is taken.
  script(safe / "tessaroune-helper", "#!/bin/sh", marker);
  auto found = platform::linux_detail::helper_path("tessaroune-helper");
  ::setenv("PATH", kept.c_str(), 1);

  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[1], why);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().display(), why);
  ASSERT_FALSE(typed.ok());
  EXPECT_EQ(typed.error().display(), why);
  EXPECT_FALSE(fs::exists(marker)) << "the helper in the open folder ran";
  ASSERT_TRUE(found.ok()) << found.error().display();
  EXPECT_EQ(*found, safe / "tessaroune-helper");
  ::chmod(open.c_str(), 0755);
}
