// Locating whisper-cli, choosing backend candidates, and the pure pieces of a
// run: the argument list, the WAV bytes, transcript clean-up and the child's
// library search value.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>

#include "services/audio_conversion.h"
#include "services/dictation_flow.h"
#include "platform/process.h"
#include "services/transcription.h"
#include "support/error.h"
#include "support/events.h"
#include "support/files.h"
#include "support/json_io.h"
#include "support/uuid.h"
#include "fakes/recording_event_sink.h"

namespace fs = std::filesystem;
using namespace tessaroune;
using services::BackendCandidate;
using services::TranscriptionPlatform;
using services::TranscriptionService;

namespace {

const char* kNotFound =
    "whisper runtime not found. Run `scripts/fetch-speech-runtime` or set TESSAROUNE_WHISPER_CLI";

class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("transcription-test-" + support::new_uuid_v4())) {
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A program the lookup accepts: a shell script that may be executed.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  ::chmod(path.c_str(), 0755);
}

// The debug lines a sink received, as "level scope message".
std::vector<std::string> debug_lines(const support::RecordingEventSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.named("debug://log")) {
    auto json = support::parse_json_strict(e.payload);
    out.push_back((*json)["level"].get<std::string>() + " " + (*json)["scope"].get<std::string>() + " " +
                  (*json)["message"].get<std::string>());
  }
  return out;
}

// A platform with nothing in it: no variables (PATH included), no executable
// path, no working folder, no fixed paths.
struct FakeLookup {
  std::map<std::string, std::string> env;
  std::optional<fs::path> exe;
  std::optional<fs::path> cwd;
  std::vector<fs::path> fixed;
  std::optional<std::vector<std::string>> environment;  // nullopt: this process's

  TranscriptionPlatform platform() {
    TranscriptionPlatform p;
    p.get_env = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    p.executable_path = [this] { return exe; };
    p.current_dir = [this] { return cwd; };
    p.fixed_paths = fixed;
    if (environment) p.environment = [this] { return *environment; };
    p.temp_dir = [] { return fs::temp_directory_path(); };
    return p;
  }
};

// After a lookup that failed, nothing of it is kept: a program the user names
// now is the one found (a place remembered from the failure would be judged
// again instead, and fail again).
void expect_nothing_kept(TranscriptionService& service, FakeLookup& f, const fs::path& folder) {
  const fs::path named = folder / "named-afterwards" / "whisper-cli";
  touch(named);
  f.env["TESSAROUNE_WHISPER_CLI"] = named.string();
  auto found = service.ensure_runtime_available();
  ASSERT_TRUE(found.ok()) << support::format_error_chain(found.error());
  EXPECT_EQ(*found, named);
}

}  // namespace

// Every place in its order: each time the winner is deleted, the next one wins
// (the cached path no longer exists, so the search runs again). Programs in the
// working folder are never among them.
TEST(TranscriptionLookup, SearchesEveryPlaceInOrder) {
  TempDir t;
  FakeLookup f;
  const fs::path tree = t.path() / "tree";
  const fs::path exe_dir = tree / "build" / "src";
  f.exe = exe_dir / "tessaroune";
  f.cwd = t.path() / "work";
  f.fixed = {t.path() / "fixed1" / "whisper-cli", t.path() / "fixed2" / "whisper-cli",
             t.path() / "fixed3" / "main", t.path() / "fixed4" / "main"};
  const fs::path from_env = t.path() / "env" / "whisper-cli";
  f.env["TESSAROUNE_WHISPER_CLI"] = from_env.string();
  const fs::path on_path = t.path() / "on-path" / "whisper-cli";
  touch(on_path);
  f.env["PATH"] = on_path.parent_path().string();

  const std::vector<fs::path> order = {
      from_env,
      exe_dir / "whisper" / "whisper-cli",
      exe_dir / ".." / "share" / "tessaroune" / "whisper" / "whisper-cli",
      exe_dir / "resources" / "whisper" / "whisper-cli",
      tree / "resources" / "whisper" / "whisper-cli",
      f.fixed[0],
      f.fixed[1],
      f.fixed[2],
      f.fixed[3],
  };
  fs::create_directories(exe_dir / ".." / "share" / "tessaroune" / "whisper");
  for (const auto& p : order) touch(p);
  for (const fs::path& folder : {tree, tree / "resources", tree / "resources" / "whisper"})
    ::chmod(folder.c_str(), 0755);
  // Planted where the application was started from.
  touch(*f.cwd / "resources" / "whisper" / "whisper-cli");
  touch(*f.cwd / "whisper" / "whisper-cli");

  TranscriptionService service(f.platform());
  for (const auto& expected : order) {
    auto found = service.ensure_runtime_available();
    ASSERT_TRUE(found.ok()) << support::format_error_chain(found.error());
    EXPECT_EQ(*found, expected);
    fs::remove(expected);
  }
  // Only PATH is left.
  auto found = service.ensure_runtime_available();
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, on_path);
}

// The source tree two folders above the executable's folder is taken only
// while nobody but its owner (this user or root) can change it; otherwise the
// start says which folder or file is to blame.
TEST(TranscriptionLookup, SourceTreeOfTheBuildFolderOnlyWhenItIsPrivate) {
  struct Case {
    const char* name;
    const char* loosened;  // relative to the tree; nullptr: nothing loosened
    mode_t mode;
  };
  const Case cases[] = {
      {"the user's own tree", nullptr, 0},
      {"tree writable by others (a shared /tmp)", ".", 01777},
      {"resources writable by the group", "resources", 0775},
      {"whisper folder writable by others", "resources/whisper", 0757},
      {"program writable by others", "resources/whisper/whisper-cli", 0757},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path tree = t.path() / "tree";
    const fs::path exe_dir = tree / "build" / "src";
    const fs::path program = tree / "resources" / "whisper" / "whisper-cli";
    fs::create_directories(exe_dir);
    touch(program);
    for (const fs::path& folder : {tree, tree / "resources", tree / "resources" / "whisper"})
      ::chmod(folder.c_str(), 0755);
    ::chmod(program.c_str(), 0755);
    if (c.loosened) ::chmod((tree / c.loosened).c_str(), c.mode);
    FakeLookup f;
    f.exe = exe_dir / "tessaroune";
    auto found = TranscriptionService(f.platform()).ensure_runtime_available();
    if (!c.loosened) {
      ASSERT_TRUE(found.ok()) << support::format_error_chain(found.error());
      EXPECT_EQ(*found, program);
    } else {
      ASSERT_FALSE(found.ok()) << *found;
      const fs::path blamed = std::string_view(c.loosened) == "." ? tree : tree / c.loosened;
      EXPECT_EQ(support::format_error_chain(found.error()),
                "whisper-cli at " + program.string() + " cannot be run: " + blamed.string() + " may be changed by others");
    }
    ::chmod((tree / (c.loosened ? c.loosened : ".")).c_str(), 0755);
  }
  // A build folder right under the file system's root has no tree above it.
  FakeLookup f;
  f.exe = fs::path("/src") / "tessaroune";
  auto found = TranscriptionService(f.platform()).ensure_runtime_available();
  ASSERT_FALSE(found.ok()) << *found;
  EXPECT_EQ(support::format_error_chain(found.error()), kNotFound);
}

TEST(TranscriptionLookup, CacheWinsWhileItsFileExists) {
  TempDir t;
  FakeLookup f;
  f.exe = t.path() / "tessaroune";
  touch(t.path() / "whisper" / "whisper-cli");
  TranscriptionService service(f.platform());
  ASSERT_TRUE(service.ensure_runtime_available().ok());

  // A variable set afterwards is ignored while the cached file exists; copies share the cache.
  touch(t.path() / "other" / "whisper-cli");
  f.env["TESSAROUNE_WHISPER_CLI"] = (t.path() / "other" / "whisper-cli").string();
  TranscriptionService copy = service;
  EXPECT_EQ(*copy.ensure_runtime_available(), t.path() / "whisper" / "whisper-cli");

  // Once the cached file is gone, the search runs again and the variable wins.
  fs::remove(t.path() / "whisper" / "whisper-cli");
  EXPECT_EQ(*service.ensure_runtime_available(), t.path() / "other" / "whisper-cli");
}

TEST(TranscriptionLookup, DeletedCachedProgramAndNothingElseGivesNotFound) {
  TempDir t;
  FakeLookup f;
  f.exe = t.path() / "tessaroune";
  const fs::path program = t.path() / "resources" / "whisper" / "whisper-cli";
  touch(program);
  TranscriptionService service(f.platform());
  ASSERT_TRUE(service.ensure_runtime_available().ok());
  fs::remove(program);

  auto found = service.ensure_runtime_available();
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().chain(), std::vector<std::string>{kNotFound});
  // Kept, and tested again next time: once it is back it wins over a program
  // named since, as a remembered place does.
  touch(t.path() / "other" / "whisper-cli");
  f.env["TESSAROUNE_WHISPER_CLI"] = (t.path() / "other" / "whisper-cli").string();
  touch(program);
  EXPECT_EQ(*service.ensure_runtime_available(), program);
}

TEST(TranscriptionLookup, PassesOverWhatCannotBeUsed) {
  TempDir t;
  const fs::path beside = t.path() / "bin" / "whisper" / "whisper-cli";
  touch(beside);
  struct Case {
    const char* name;
    std::optional<std::string> env;
  };
  const Case cases[] = {
      {"missing file", (t.path() / "missing" / "whisper-cli").string()},
      {"not UTF-8", std::string("/tmp/\xff\xfe/whisper-cli")},
      {"empty", std::string()},
      {"unset", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeLookup f;
    f.exe = t.path() / "bin" / "tessaroune";
    if (c.env) f.env["TESSAROUNE_WHISPER_CLI"] = *c.env;
    auto found = TranscriptionService(f.platform()).ensure_runtime_available();
    ASSERT_TRUE(found.ok()) << c.name;
    EXPECT_EQ(*found, beside) << c.name;
  }
}

// The last place is PATH, searched here as execvp would search it, but only
// through folders nobody but their owner may change: a relative or empty entry
// (the working folder) never is, and a program found only in a folder others
// may change is refused with why, even where a later folder holds one.
TEST(TranscriptionLookup, PathSearch) {
  TempDir t;
  for (const char* folder : {"bin", "later", "open", "work"}) touch(t.path() / folder / "whisper-cli");
  ::chmod((t.path() / "open").c_str(), 0777);
  const std::string d = t.path().string();
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> expected;  // the program found; nullopt: not found
    std::string why;                      // the refusal, when neither
  };
  const Case cases[] = {
      {"the first folder that holds it", d + "/none:" + d + "/bin:" + d + "/later", d + "/bin/whisper-cli", ""},
      {"a relative entry is never searched", "work:bin", std::nullopt, ""},
      {"nor \".\" or an empty entry", ".::" + d + "/none", std::nullopt, ""},
      {"a folder others may change is passed over", d + "/open:" + d + "/later", d + "/later/whisper-cli", ""},
      {"and refused where it alone holds one", d + "/open:" + d + "/none", std::nullopt,
       "whisper-cli at " + d + "/open/whisper-cli cannot be run: " + d + "/open may be changed by others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLookup f;
    f.cwd = t.path() / "work";
    f.env["PATH"] = c.path;
    TranscriptionService service(f.platform());
    auto found = service.ensure_runtime_available();
    if (c.expected) {
      ASSERT_TRUE(found.ok()) << support::format_error_chain(found.error());
      EXPECT_EQ(*found, fs::path(*c.expected));
    } else {
      ASSERT_FALSE(found.ok()) << *found;
      EXPECT_EQ(support::format_error_chain(found.error()), c.why.empty() ? kNotFound : c.why);
    }
  }
  ::chmod((t.path() / "open").c_str(), 0755);
}

// A place beside a copy of the application that someone else could have
// filled ends the lookup with an error that names the program and the folder
// or file to blame, and the program planted there is never run. Folders above
// the application count too, and so does every link on the way (what it leads
// to is judged from the root). A root-owned sticky folder above the
// application (as /tmp is) is no harm: nobody may rename or remove there what
// is this user's.
TEST(TranscriptionLookup, PlacesOthersCanChangeAreRefused) {
  struct Case {
    const char* name;
    const char* program;   // relative to the prefix; the app is prefix/bin/tessaroune
    const char* loosened;  // relative to the prefix ("." the prefix, ".." its parent)
    mode_t mode;           // 0: handed to another user instead
    const char* why;       // what the error says of `loosened`; nullptr: the program is taken
    bool linked = false;   // the program is a link to a copy in prefix/elsewhere
  };
  const Case cases[] = {
      {"beside the app in a folder anyone may write", "bin/whisper/whisper-cli", "bin", 01777,
       "may be changed by others"},
      {"installed layout under a prefix anyone may write", "share/tessaroune/whisper/whisper-cli", ".", 01777,
       "may be changed by others"},
      {"resources folder the group may write", "bin/resources/whisper/whisper-cli", "bin/resources", 0775,
       "may be changed by others"},
      {"whisper folder of another user", "bin/whisper/whisper-cli", "bin/whisper", 0, "belongs to another user"},
      {"program of another user", "bin/whisper/whisper-cli", "bin/whisper/whisper-cli", 0,
       "belongs to another user"},
      {"program others may change", "bin/whisper/whisper-cli", "bin/whisper/whisper-cli", 0757,
       "may be changed by others"},
      {"a folder above the app anyone may write", "bin/whisper/whisper-cli", "..", 0777, "may be changed by others"},
      {"a root-owned sticky folder above the app", "bin/whisper/whisper-cli", "..", 01777, nullptr},
      {"a link to a program in a folder anyone may write", "bin/whisper/whisper-cli", "elsewhere", 0777,
       "may be changed by others", true},
      {"a link to a program of another user", "bin/whisper/whisper-cli", "elsewhere/whisper-cli", 0,
       "belongs to another user", true},
      {"a link to a program in good order", "bin/whisper/whisper-cli", "elsewhere", 0755, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path prefix = t.path() / "shared";
    fs::create_directories(prefix / "bin");
    const fs::path planted = prefix / c.program;
    const fs::path marker = t.path() / "planted-program-ran";
    fs::create_directories(planted.parent_path());
    const fs::path real = c.linked ? prefix / "elsewhere" / "whisper-cli" : planted;
    fs::create_directories(real.parent_path());
    std::ofstream(real) << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
    ::chmod(real.c_str(), 0755);
    if (c.linked) fs::create_symlink(real, planted);
    const std::string_view loosened_name = c.loosened;
    const fs::path loosened = loosened_name == "." ? prefix : loosened_name == ".." ? t.path() : prefix / c.loosened;
    if (::geteuid() != 0 && (c.mode == 0 || !c.why)) GTEST_SKIP() << "handing a file to another user, or to root, needs root";
    if (c.mode != 0) {
      ASSERT_EQ(::chmod(loosened.c_str(), c.mode), 0);
    } else {
      ASSERT_EQ(::chown(loosened.c_str(), 65534, 65534), 0);
    }

    FakeLookup f;
    f.exe = prefix / "bin" / "tessaroune";
    // A program further down the list is not taken instead.
    touch(prefix / "bin" / "resources" / "whisper" / "whisper-cli");
    auto events = std::make_shared<support::RecordingEventSink>();
    TranscriptionService service(f.platform(), events);
    auto found = service.ensure_runtime_available();
    const std::string expected_program =
        std::string(c.program).rfind("share/", 0) == 0 ? (prefix / "bin" / ".." / c.program).string()
                                                        : planted.string();
    if (!c.why) {
      ASSERT_TRUE(found.ok()) << support::format_error_chain(found.error());
      EXPECT_EQ(found->string(), expected_program);
      ::chmod(loosened.c_str(), 0755);
      continue;
    }
    ASSERT_FALSE(found.ok()) << *found;
    EXPECT_EQ(support::format_error_chain(found.error()),
              "whisper-cli at " + expected_program + " cannot be run: " + loosened.string() + " " + c.why);
    EXPECT_FALSE(services::transcription::is_runtime_not_found(found.error()));
    EXPECT_TRUE(debug_lines(*events).empty());
    auto runtime = std::make_shared<support::Runtime>();
    EXPECT_FALSE(service.transcribe(runtime, {0.1f}, t.path() / "model.bin").ok());
    EXPECT_FALSE(fs::exists(marker));
    ::chmod(loosened.c_str(), 0755);
    expect_nothing_kept(service, f, t.path());
  }
}

// The variable, or the first program found, names something that cannot be
// run: the lookup fails with its path and the reason (the system's own words
// for a bad interpreter), caches nothing, and does not go on to a program
// elsewhere.
TEST(TranscriptionLookup, ProgramsThatCannotBeRunStopTheLookup) {
  struct Case {
    const char* name;
    bool by_variable;
    std::function<void(const fs::path&)> make;
    std::string why;
  };
  auto file = [](std::string content, mode_t mode) {
    return [content, mode](const fs::path& p) {
      fs::create_directories(p.parent_path());
      std::ofstream(p) << content;
      ::chmod(p.c_str(), mode);
    };
  };
  const Case cases[] = {
      {"a folder", true, [](const fs::path& p) { fs::create_directories(p); }, "it is a folder"},
      {"no run bit", true, file("#!/bin/sh\n", 0644), "it may not be executed: Permission denied (os error 13)"},
      {"an empty file", true, file("", 0755), "the system cannot start it: Exec format error (os error 8)"},
      {"a bad interpreter", true, file("#!/no/such/interpreter -x\nexit 0\n", 0755),
       "its interpreter /no/such/interpreter cannot be run: No such file or directory (os error 2)"},
      {"an interpreter that is a folder", true, file("#!/tmp\n", 0755),
       "its interpreter /tmp cannot be run: Permission denied (os error 13)"},
      {"a named pipe", true, [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         ::mkfifo(p.c_str(), 0755);
       }, "it is not a regular file"},
      {"a folder beside the app", false, [](const fs::path& p) { fs::create_directories(p); }, "it is a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    FakeLookup f;
    f.exe = t.path() / "app" / "tessaroune";
    const fs::path bad = c.by_variable ? t.path() / "override" / "whisper-cli" : t.path() / "app" / "whisper" / "whisper-cli";
    c.make(bad);
    // A good program further down the list is not taken instead.
    touch(t.path() / "app" / "resources" / "whisper" / "whisper-cli");
    if (c.by_variable) f.env["TESSAROUNE_WHISPER_CLI"] = bad.string();
    TranscriptionService service(f.platform());
    auto found = service.ensure_runtime_available();
    ASSERT_FALSE(found.ok()) << *found;
    const std::string where = c.by_variable ? "TESSAROUNE_WHISPER_CLI names " + bad.string() + ", which cannot be run"
                                            : "whisper-cli at " + bad.string() + " cannot be run";
    EXPECT_EQ(support::format_error_chain(found.error()), where + ": " + c.why);
    EXPECT_FALSE(services::transcription::is_runtime_not_found(found.error()));
    expect_nothing_kept(service, f, t.path());
  }
  EXPECT_TRUE(services::transcription::is_runtime_not_found(support::Error(kNotFound)));
}

// A cached program that can no longer be run is looked for again.
TEST(TranscriptionLookup, CachedProgramThatCanNoLongerRun) {
  TempDir t;
  FakeLookup f;
  f.exe = t.path() / "tessaroune";
  const fs::path program = t.path() / "whisper" / "whisper-cli";
  touch(program);
  TranscriptionService service(f.platform());
  ASSERT_TRUE(service.ensure_runtime_available().ok());
  ::chmod(program.c_str(), 0644);
  auto found = service.ensure_runtime_available();
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(support::format_error_chain(found.error()),
            "whisper-cli at " + program.string() + " cannot be run: it may not be executed: Permission denied (os error 13)");
}

// The remembered place only saves the search: what is there is judged again at
// every call. A change made after the first find, while the application runs,
// is refused at the next dictation, and the program put there never runs.
TEST(TranscriptionLookup, ChangesAfterTheFirstFindAreJudgedAtTheNextCall) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  struct Case {
    const char* name;
    // Changes the place after the first find; gives what the error says.
    std::function<std::string(const fs::path& program, const fs::path& marker)> change;
  };
  auto planted = [](const fs::path& at, const fs::path& marker) {
    std::ofstream(at) << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
    ::chmod(at.c_str(), 0755);
  };
  const Case cases[] = {
      {"the program replaced by another user's",
       [&](const fs::path& program, const fs::path& marker) {
         const fs::path theirs = program.parent_path() / "theirs";
         planted(theirs, marker);
         EXPECT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
         fs::rename(theirs, program);
         return program.string() + " belongs to another user";
       }},
      {"its folder opened to everyone",
       [&](const fs::path& program, const fs::path& marker) {
         planted(program, marker);
         ::chmod(program.parent_path().c_str(), 0777);
         return program.parent_path().string() + " may be changed by others";
       }},
      {"the program turned into a link into a folder anyone may write",
       [&](const fs::path& program, const fs::path& marker) {
         const fs::path open = program.parent_path().parent_path() / "open";
         fs::create_directories(open);
         ::chmod(open.c_str(), 0777);
         planted(open / "whisper-cli", marker);
         fs::remove(program);
         fs::create_symlink(open / "whisper-cli", program);
         return open.string() + " may be changed by others";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    FakeLookup f;
    f.exe = t.path() / "app" / "tessaroune";
    const fs::path program = t.path() / "app" / "whisper" / "whisper-cli";
    touch(program);
    TranscriptionService service(f.platform());
    ASSERT_TRUE(service.ensure_runtime_available().ok());
    const fs::path marker = t.path() / "planted-program-ran";
    const std::string why = c.change(program, marker);
    auto found = service.ensure_runtime_available();
    ASSERT_FALSE(found.ok()) << *found;
    EXPECT_EQ(support::format_error_chain(found.error()), "whisper-cli at " + program.string() + " cannot be run: " + why);
    auto runtime = std::make_shared<support::Runtime>();
    auto text = service.transcribe(runtime, {0.1f}, t.path() / "model.bin");
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), found.error());
    EXPECT_FALSE(fs::exists(marker));
    ::chmod(program.parent_path().c_str(), 0755);
  }
}

// What runs a script beside the application is judged as the script is.
TEST(TranscriptionLookup, InterpreterInAFolderAnyoneMayWriteIsRefused) {
  TempDir t;
  const fs::path open = t.path() / "open";
  fs::create_directories(open);
  fs::copy_file("/bin/sh", open / "sh");
  ::chmod(open.c_str(), 0777);
  const fs::path program = t.path() / "app" / "whisper" / "whisper-cli";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!" << (open / "sh").string() << "\nexit 0\n";
  ::chmod(program.c_str(), 0755);
  FakeLookup f;
  f.exe = t.path() / "app" / "tessaroune";
  auto found = TranscriptionService(f.platform()).ensure_runtime_available();
  ASSERT_FALSE(found.ok()) << *found;
  EXPECT_EQ(support::format_error_chain(found.error()),
            "whisper-cli at " + program.string() + " cannot be run: its interpreter " + (open / "sh").string() +
                " may not be trusted: " + open.string() + " may be changed by others");
  ::chmod(open.c_str(), 0755);
}

// What a start of the program would run is judged whole: each interpreter's
// own interpreter in turn, and the program env would find on the PATH it would
// have. Each case is first started as it stands, to show what the system
// itself would run (its planted program included), then through the lookup
// and a transcription: a chain that is refused runs nothing.
TEST(TranscriptionLookup, WhatTheInterpreterChainRunsIsJudged) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  struct Case {
    const char* name;
    std::string first_line;  // the program's; "@" stands for the case's folder
    std::string path;        // PATH of the application's environment; "@" as above
    // Makes the rest of the case's files in its folder.
    std::function<void(const fs::path& folder)> make;
    std::string why;  // after "… cannot be run: ", "@" as above; empty: the program is taken
    std::optional<bool> system_runs;  // what a plain start runs; nullopt: not started (it would never end)
    bool by_variable = false;
  };
  // A script whose body leaves the marker of the case: whatever of a chain runs, it tells.
  fs::path marker;
  auto script = [&marker](const fs::path& at, const std::string& first_line) {
    fs::create_directories(at.parent_path());
    std::ofstream(at, std::ios::binary) << first_line << "\n/usr/bin/touch '" << marker.string() << "'\n";
    ::chmod(at.c_str(), 0755);
  };
  auto open_folder = [](const fs::path& at) {
    fs::create_directories(at);
    ::chmod(at.c_str(), 0777);
  };
  auto theirs = [](const fs::path& at) { ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0); };
  // A program named sh in a folder anyone may write, and the refusal of an env that would start it.
  auto plant_sh = [&](const fs::path& d) {
    open_folder(d / "open");
    script(d / "open" / "sh", "#!/bin/sh");
  };
  const std::string starts_planted_sh =
      "its interpreter /usr/bin/env cannot be run: it would start @/open/sh, which may not be trusted: @/open may be "
      "changed by others";
  const std::string loop = "Too many levels of symbolic links (os error 40)";
  const Case cases[] = {
      {"env finds sh on a PATH in good order", "#!/usr/bin/env sh", "@/safe:/usr/bin:/bin",
       [&](const fs::path& d) { fs::create_directories(d / "safe"); }, "", true},
      {"env with a folder anyone may write before the match", "#!/usr/bin/env -S PATH=@/open:/usr/bin:/bin sh",
       "/usr/bin:/bin", [&](const fs::path& d) { open_folder(d / "open"); },
       "its interpreter /usr/bin/env cannot be run: it would look for sh in @/open first, which may not be trusted: "
       "@/open may be changed by others",
       true},
      {"env finds a program planted in a folder anyone may write", "#!/usr/bin/env -S PATH=@/open:/usr/bin:/bin sh",
       "/usr/bin:/bin", plant_sh, starts_planted_sh, true},
      {"a copy of env under another name", "#!@/safe/launch -S PATH=@/open:/usr/bin:/bin sh", "/usr/bin:/bin",
       [&](const fs::path& d) {
         fs::create_directories(d / "safe");
         fs::copy_file("/usr/bin/env", d / "safe" / "launch");
         open_folder(d / "open");
       },
       "its interpreter @/safe/launch cannot be run: it would look for sh in @/open first, which may not be trusted: "
       "@/open may be changed by others",
       true},
      // The application's own PATH reaches env with such folders left out.
      {"a folder anyone may write on the application's PATH", "#!/usr/bin/env sh", "@/open:/usr/bin:/bin", plant_sh, "",
       true},
      {"env finds another user's program", "#!/usr/bin/env sh", "@/safe:/usr/bin",
       [&](const fs::path& d) {
         script(d / "safe" / "sh", "#!/bin/sh");
         theirs(d / "safe" / "sh");
       },
       "its interpreter /usr/bin/env cannot be run: it would start @/safe/sh, which may not be trusted: @/safe/sh "
       "belongs to another user",
       true},
      {"a missing PATH folder that others could make", "#!/usr/bin/env -S PATH=@/open/bin:/usr/bin sh", "/usr/bin",
       [&](const fs::path& d) { open_folder(d / "open"); },
       "its interpreter /usr/bin/env cannot be run: it would look for sh in @/open/bin first, which may not be "
       "trusted: @/open may be changed by others",
       true},
      {"a missing PATH folder that only its owner could make", "#!/usr/bin/env sh", "@/safe/bin:/usr/bin",
       [&](const fs::path& d) { fs::create_directories(d / "safe"); }, "", true},
      {"env finds nothing", "#!/usr/bin/env no-such-program", "@/safe",
       [&](const fs::path& d) { fs::create_directories(d / "safe"); },
       "its interpreter /usr/bin/env cannot be run: it would find no no-such-program on its PATH @/safe", false},
      {"env -S with -i and the line's own PATH", "#!/usr/bin/env -S -i PATH=@/open sh -e", "/usr/bin:/bin",
       plant_sh, starts_planted_sh, true},
      {"env -S taking PATH away: the system's own folders are searched", "#!/usr/bin/env -S -u PATH sh -e",
       "@/open:/usr/bin",
       plant_sh, "", true},
      {"env -S with quotes and a variable", "#!/usr/bin/env -S PATH=@/open:/usr/bin \"${SPARE}\"sh '-e'", "/usr/bin",
       [&](const fs::path& d) { open_folder(d / "open"); },
       "its interpreter /usr/bin/env cannot be run: it would look for sh in @/open first, which may not be trusted: "
       "@/open may be changed by others",
       true},
      {"env options without -S", "#!/usr/bin/env -i sh", "/usr/bin:/bin", [](const fs::path&) {},
       "its interpreter /usr/bin/env cannot be run: it would refuse its line: the options and the program of a #! "
       "line need -S to be split",
       false},
      {"a two-level chain in good order", "#!@/safe/first", "/usr/bin:/bin",
       [&](const fs::path& d) { script(d / "safe" / "first", "#!/bin/sh"); }, "", true},
      {"a two-level chain with a second interpreter in a folder anyone may write", "#!@/safe/first", "/usr/bin:/bin",
       [&](const fs::path& d) {
         script(d / "safe" / "first", "#!" + (d / "open" / "sh").string());
         open_folder(d / "open");
         script(d / "open" / "sh", "#!/bin/sh");
       },
       "its interpreter @/safe/first cannot be run: its interpreter @/open/sh may not be trusted: @/open may be "
       "changed by others",
       true},
      {"a two-level chain with another user's second interpreter", "#!@/safe/first", "/usr/bin:/bin",
       [&](const fs::path& d) {
         script(d / "safe" / "first", "#!" + (d / "safe" / "second").string() + " -e");
         script(d / "safe" / "second", "#!/bin/sh");
         theirs(d / "safe" / "second");
       },
       "its interpreter @/safe/first cannot be run: its interpreter @/safe/second may not be trusted: @/safe/second "
       "belongs to another user",
       true},
      {"a two-level chain through env", "#!@/safe/first", "/usr/bin",
       [&](const fs::path& d) {
         script(d / "safe" / "first", "#!/usr/bin/env -S PATH=" + (d / "open").string() + ":/usr/bin sh");
         open_folder(d / "open");
       },
       "its interpreter @/safe/first cannot be run: its interpreter /usr/bin/env cannot be run: it would look for sh "
       "in @/open first, which may not be trusted: @/open may be changed by others",
       true},
      {"a missing second interpreter", "#!@/safe/first", "/usr/bin:/bin",
       [&](const fs::path& d) { script(d / "safe" / "first", "#!" + (d / "safe" / "none").string()); },
       "its interpreter @/safe/first cannot be run: its interpreter @/safe/none cannot be run: No such file or "
       "directory (os error 2)",
       false},
      {"a line with Windows line ends", "#!/bin/sh\r", "/usr/bin:/bin", [](const fs::path&) {},
       "its first line has a carriage return in it (a file saved with Windows line ends), which the system would "
       "take as part of the interpreter's name",
       false},
      {"an interpreter with Windows line ends", "#!@/safe/first", "/usr/bin:/bin",
       [&](const fs::path& d) { script(d / "safe" / "first", "#!/bin/sh -e\r"); },
       "its interpreter @/safe/first cannot be run: its first line has a carriage return in it (a file saved with "
       "Windows line ends), which the system would take as part of the interpreter's argument",
       false},
      {"a loop of interpreters", "#!@/safe/first", "/usr/bin:/bin",
       [&](const fs::path& d) {
         script(d / "safe" / "first", "#!" + (d / "safe" / "second").string());
         script(d / "safe" / "second", "#!" + (d / "safe" / "first").string());
       },
       "its interpreters run in a loop: @/safe/first → @/safe/second → @/safe/first: " + loop, false},
      {"env that starts the program again", "#!/usr/bin/env", "/usr/bin:/bin", [](const fs::path&) {},
       "its interpreters run in a loop: @/app/whisper/whisper-cli → @/app/whisper/whisper-cli: " + loop,
       std::nullopt},
      {"four interpreters that are scripts", "#!@/safe/s4", "/usr/bin:/bin",
       [&](const fs::path& d) {
         script(d / "safe" / "s1", "#!/bin/sh");
         for (int i = 2; i <= 4; ++i)
           script(d / "safe" / ("s" + std::to_string(i)), "#!" + (d / "safe" / ("s" + std::to_string(i - 1))).string());
       },
       "", true},
      {"five interpreters that are scripts", "#!@/safe/s5", "/usr/bin:/bin",
       [&](const fs::path& d) {
         script(d / "safe" / "s1", "#!/bin/sh");
         for (int i = 2; i <= 5; ++i)
           script(d / "safe" / ("s" + std::to_string(i)), "#!" + (d / "safe" / ("s" + std::to_string(i - 1))).string());
       },
       "the system follows at most 4 interpreters that are scripts themselves, and 5 are: @/safe/s5, @/safe/s4, "
       "@/safe/s3, @/safe/s2, @/safe/s1: " + loop,
       false},
      {"the user's own program with env on a folder anyone may write", "#!/usr/bin/env sh", "@/open:/usr/bin",
       [&](const fs::path& d) { open_folder(d / "open"); }, "", true, true},
      {"the user's own program with Windows line ends", "#!/bin/sh\r", "/usr/bin", [](const fs::path&) {},
       "its first line has a carriage return in it (a file saved with Windows line ends), which the system would "
       "take as part of the interpreter's name",
       false, true},
  };
  auto at = [](std::string text, const fs::path& folder) {
    for (std::size_t i = text.find('@'); i != std::string::npos; i = text.find('@', i + folder.string().size()))
      text.replace(i, 1, folder.string());
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path program = t.path() / "app" / "whisper" / "whisper-cli";
    marker = t.path() / "ran";
    script(program, at(c.first_line, t.path()));
    c.make(t.path());
    const std::vector<std::string> environment = {"PATH=" + at(c.path, t.path()), "SPARE="};

    if (c.system_runs) {
      platform::ProcessSpec spec;
      spec.program = program;
      spec.environment = environment;
      spec.working_dir = program.parent_path();
      spec.time_limit = std::chrono::seconds(20);
      (void)platform::run_process(spec);
      EXPECT_EQ(fs::exists(marker), *c.system_runs) << "what the system itself runs";
      fs::remove(marker);
    }

    FakeLookup f;
    f.exe = t.path() / "app" / "tessaroune";
    f.environment = environment;
    if (c.by_variable) {
      f.exe.reset();
      f.env["TESSAROUNE_WHISPER_CLI"] = program.string();
    }
    TranscriptionService service(f.platform());
    auto found = service.ensure_runtime_available();
    auto runtime = std::make_shared<support::Runtime>();
    (void)service.transcribe(runtime, {0.1f}, t.path() / "model.bin");
    if (c.why.empty()) {
      ASSERT_TRUE(found.ok()) << support::format_error_chain(found.error());
      EXPECT_TRUE(fs::exists(marker)) << "the program taken runs";
    } else {
      ASSERT_FALSE(found.ok()) << *found;
      const std::string where = c.by_variable ? "TESSAROUNE_WHISPER_CLI names " + program.string() + ", which cannot be run"
                                              : "whisper-cli at " + program.string() + " cannot be run";
      EXPECT_EQ(support::format_error_chain(found.error()), where + ": " + at(c.why, t.path()));
      EXPECT_FALSE(fs::exists(marker)) << "nothing of a refused chain runs";
    }
  }
}

// A copy of the application whose whisper-cli is a link to a program in a
// folder anyone may write: the dictation's status names the program and the
// folder to blame.
TEST(TranscriptionLookup, StatusOfALinkIntoAFolderAnyoneMayWrite) {
  TempDir t;
  const fs::path app = t.path() / "app" / "tessaroune";
  fs::create_directories(app.parent_path());
  fs::copy_file(fs::path(TESSAROUNE_TEST_TOOLS_DIR).parent_path().parent_path() / "src" / "tessaroune", app);
  const fs::path open = t.path() / "open";
  touch(open / "whisper-cli");
  ::chmod(open.c_str(), 0777);
  fs::create_directories(app.parent_path() / "whisper");
  fs::create_symlink(open / "whisper-cli", app.parent_path() / "whisper" / "whisper-cli");

  TranscriptionPlatform p = TranscriptionPlatform::system();
  p.get_env = [](const std::string&) { return std::optional<std::string>(); };
  p.executable_path = [app] { return std::optional<fs::path>(app); };
  p.fixed_paths.clear();
  auto found = TranscriptionService(std::move(p)).ensure_runtime_available();
  ASSERT_FALSE(found.ok()) << *found;
  EXPECT_EQ(services::dictation_flow::runtime_missing_message(found.error()),
            "Transcription runtime unusable: whisper-cli at " + (app.parent_path() / "whisper" / "whisper-cli").string() +
                " cannot be run: " + open.string() + " may be changed by others");
  ::chmod(open.c_str(), 0755);
}

TEST(TranscriptionLookup, RelativeVariableIsMadeAbsolute) {
  TempDir t;
  touch(t.path() / "tools" / "whisper-cli");
  FakeLookup f;
  f.cwd = t.path();
  f.env["TESSAROUNE_WHISPER_CLI"] = "tools/whisper-cli";
  EXPECT_EQ(*TranscriptionService(f.platform()).ensure_runtime_available(), t.path() / "tools" / "whisper-cli");
}

TEST(TranscriptionLookup, RealSystemLooksBesideItsOwnExecutable) {
  TranscriptionPlatform p = TranscriptionPlatform::system();
  ASSERT_TRUE(p.executable_path());
  EXPECT_EQ(p.executable_path()->filename(), "unit_test_transcription");
}

TEST(TranscriptionBackends, CandidatesFromTheRuntimeFolder) {
  TempDir t;
  TranscriptionService service{FakeLookup{}.platform()};
  EXPECT_EQ(service.resolve_backend_candidates(t.path()), std::vector<BackendCandidate>{std::nullopt});

  touch(t.path() / "libggml-blas.so");
  touch(t.path() / "libggml-cpu-haswell.so");
  touch(t.path() / "libggml-cpu-apple_m1.so");  // not one of a Linux build
  const std::vector<BackendCandidate> both = {t.path() / "libggml-cpu-haswell.so", t.path() / "libggml-blas.so",
                                              std::nullopt};
  EXPECT_EQ(service.resolve_backend_candidates(t.path()), both);

  for (const char* name : {"libggml-cpu-x64.so", "libggml-cpu-skylakex.so", "libggml-cpu-sandybridge.so",
                           "libggml-cpu-icelake.so"})
    touch(t.path() / name);
  const std::vector<BackendCandidate> all = {
      t.path() / "libggml-cpu-icelake.so",     t.path() / "libggml-cpu-skylakex.so", t.path() / "libggml-cpu-haswell.so",
      t.path() / "libggml-cpu-sandybridge.so", t.path() / "libggml-cpu-x64.so",      t.path() / "libggml-blas.so",
      std::nullopt};
  EXPECT_EQ(service.resolve_backend_candidates(t.path()), all);
}

TEST(TranscriptionBackends, RememberedChoiceIsTheOnlyCandidate) {
  TempDir t;
  touch(t.path() / "libggml-blas.so");
  touch(t.path() / "libggml-cpu-haswell.so");
  TranscriptionService service{FakeLookup{}.platform()};
  EXPECT_EQ(service.backend_preference(), (services::BackendPreference{std::nullopt, false}));

  service.remember_backend(std::nullopt);
  EXPECT_EQ(service.resolve_backend_candidates(t.path()), std::vector<BackendCandidate>{std::nullopt});

  const fs::path blas = t.path() / "libggml-blas.so";
  TranscriptionService copy = service;
  copy.remember_backend(blas);
  EXPECT_EQ(service.backend_preference(), (services::BackendPreference{blas, true}));
  EXPECT_EQ(service.resolve_backend_candidates(t.path()), std::vector<BackendCandidate>{blas});

  // A remembered library that disappeared is forgotten, and the full scan comes back.
  fs::remove(blas);
  const std::vector<BackendCandidate> scan = {t.path() / "libggml-cpu-haswell.so", std::nullopt};
  EXPECT_EQ(service.resolve_backend_candidates(t.path()), scan);
  EXPECT_EQ(service.backend_preference(), (services::BackendPreference{std::nullopt, false}));
}

TEST(TranscriptionArgs, CommandLineAndThreadCount) {
  const std::vector<std::string> base = {"-m", "/m/ggml-base.en.bin", "-f", "/t/input.wav", "-l", "en", "-otxt",
                                         "-of", "/t/transcript", "-nt", "-np", "-nf"};
  struct Case {
    std::optional<unsigned> processors;
    std::vector<std::string> tail;
  };
  const Case cases[] = {
      {std::nullopt, {}}, {1u, {"-t", "2"}}, {2u, {"-t", "2"}}, {3u, {"-t", "3"}},
      {4u, {"-t", "4"}},  {8u, {"-t", "8"}}, {12u, {"-t", "8"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> expected = base;
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(services::transcription::whisper_cli_args("/m/ggml-base.en.bin", "/t/input.wav", "/t/transcript",
                                                         c.processors),
              expected)
        << c.processors.value_or(0);
  }
  // Paths travel in their display form: invalid UTF-8 is replaced.
  auto args = services::transcription::whisper_cli_args("/m/\xff.bin", "/w", "/o", std::nullopt);
  EXPECT_EQ(args[1], "/m/\xEF\xBF\xBD.bin");
}

TEST(TranscriptionWav, SampleConversion) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    std::int16_t out;
  };
  const Case cases[] = {
      {1.0f, 32767},   {-1.0f, -32767},  {0.5f, 16383},  {-0.5f, -16383}, {2.0f, 32767},
      {-2.0f, -32767}, {inf, 32767},     {-inf, -32767}, {0.0f, 0},       {-0.0f, 0},
      {std::nanf(""), 0}, {-std::nanf(""), 0}, {1e-6f, 0}, {0.99999f, 32766},
  };
  for (const auto& c : cases) EXPECT_EQ(services::transcription::wav_sample_from_float(c.in), c.out) << c.in;
}

TEST(TranscriptionWav, FileBytes) {
  TempDir t;
  const fs::path wav = t.path() / "input.wav";
  ASSERT_TRUE(services::transcription::write_wav_16k_mono(wav, {0.5f, -1.0f, std::nanf(""), 2.0f}).ok());
  auto bytes = support::read_file(wav);
  ASSERT_TRUE(bytes.ok());
  const std::string expected_header =
      std::string("RIFF") + std::string("\x2c\x00\x00\x00", 4) + "WAVEfmt " + std::string("\x10\x00\x00\x00", 4) +
      std::string("\x01\x00\x01\x00", 4) + std::string("\x80\x3e\x00\x00", 4) +  // PCM, mono, 16000 Hz
      std::string("\x00\x7d\x00\x00", 4) + std::string("\x02\x00\x10\x00", 4) +  // 32000 B/s, 2 B/frame, 16 bit
      "data" + std::string("\x08\x00\x00\x00", 4);
  const std::string expected_data("\xff\x3f\x01\x80\x00\x00\xff\x7f", 8);
  EXPECT_EQ(*bytes, expected_header + expected_data);

  ASSERT_TRUE(services::transcription::write_wav_16k_mono(wav, {}).ok());
  EXPECT_EQ(support::read_file(wav)->size(), 44u);
  // A second of audio: 16000 samples of two octets.
  ASSERT_TRUE(services::transcription::write_wav_16k_mono(wav, std::vector<float>(16000, 0.25f)).ok());
  EXPECT_EQ(fs::file_size(wav), 44u + 32000u);
}

TEST(TranscriptionWav, WriteFailures) {
  struct Case {
    fs::path path;
    std::size_t samples;
    const char* context;
  };
  const Case cases[] = {
      {"/nonexistent-folder/input.wav", 10, "failed to create temp wav file"},
      {"/dev/full", 200000, "failed while writing wav sample"},  // fails once the buffer spills
      {"/dev/full", 10, "failed to finalize wav writer"},        // fails only at the final flush
  };
  for (const auto& c : cases) {
    auto written = services::transcription::write_wav_16k_mono(c.path, std::vector<float>(c.samples, 0.1f));
    ASSERT_FALSE(written.ok()) << c.context;
    ASSERT_EQ(written.error().chain().size(), 2u);
    EXPECT_EQ(written.error().chain()[0], c.context);
  }
}

TEST(TranscriptionText, PostProcessing) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      // Only the ends are trimmed: the blank before a line break stays.
      {"\r\n Hello there \r\nsecond\rline\r\n", "Hello there \nsecond\nline"},
      {"a\r\r\nb", "a\n\nb"},
      {"\xc2\xa0 text\xe2\x80\x83", "text"},  // Unicode white space trimmed too
      {"\r\n \r", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(services::transcription::post_process_transcript(c.in), c.out) << c.in;
}

TEST(TranscriptionEnvironment, LibrarySearchValue) {
  struct Case {
    std::optional<std::string> current;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "/rt"},
      {"/opt/lib", "/rt:/opt/lib"},
      {"/a: /b", "/rt:/a: /b"},  // kept unchanged
      {"   ", "/rt"},
      {"", "/rt"},
      {"/opt/\xff", "/rt"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(services::transcription::library_search_path_value("/rt", c.current), c.expected)
        << c.current.value_or("(unset)");
}
