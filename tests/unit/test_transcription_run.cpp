// Running whisper-cli, with the stand-in program of tests/tools in its place:
// the candidate loop, every failure text, the child's command line, working
// folder and environment, and the temporary folder that must never stay behind.

#include <gtest/gtest.h>

#include "fakes/process_state.h"
#include "fakes/recording_event_sink.h"
#include "fakes/wait.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "services/transcription.h"
#include "support/error.h"
#include "support/files.h"
#include "support/events.h"
#include "support/json_io.h"
#include "support/outside_text.h"
#include "support/unique_fd.h"
#include "support/uuid.h"

namespace fs = std::filesystem;
using namespace tessaroune;
using services::BackendCandidate;
using services::TranscriptionPlatform;
using services::TranscriptionService;
using support::Json;

namespace {

const fs::path kFake = fs::path(TESSAROUNE_TEST_TOOLS_DIR) / "fake_whisper_cli";

class TranscriptionRun : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("transcription-run-" + support::new_uuid_v4());
    runtime_ = root_ / "runtime";
    temp_ = root_ / "tmp" / "nested";  // missing parents are created
    fs::create_directories(runtime_);
    fs::create_symlink(kFake, program());
    model_ = root_ / "ggml-test.bin";
    std::ofstream(model_) << "model";
    env_ = {"PATH=/usr/bin:/bin", "HOME=/home/someone"};
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path program() const { return runtime_ / "whisper-cli"; }

  void plan(const Json& steps) { ASSERT_TRUE(support::write_file_replacing(runtime_ / "fake-whisper-plan.json", steps.dump()).ok()); }
  void library(const std::string& name) { std::ofstream(runtime_ / name) << "lib"; }

  TranscriptionPlatform platform() {
    TranscriptionPlatform p = TranscriptionPlatform::system();
    p.get_env = [](const std::string&) { return std::optional<std::string>(); };
    p.environment = [this] { return env_; };
    p.temp_dir = [this] { return temp_; };
    p.current_dir = [this] { return std::optional<fs::path>(root_); };
    p.available_processors = [] { return std::optional<unsigned>(4); };
    p.fixed_paths.clear();
    return p;
  }

  // The program opened and judged as the user's own choice (as TESSAROUNE_WHISPER_CLI names one), then run.
  support::Result<std::string> run(TranscriptionService& service, std::vector<float> samples = {0.1f, -0.2f}) {
    auto opened = services::transcription::open_program({program(), {}, {}}, env_);
    if (!opened.ok()) return std::move(opened).error();
    return services::transcription::whisper_run_task(std::move(opened).value(), std::move(samples), model_, service);
  }

  std::vector<Json> calls() const {
    std::vector<Json> out;
    std::ifstream in(runtime_ / "fake-whisper-calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(*support::parse_json_strict(line));
    return out;
  }

  // No transcription folder may outlive its run.
  void expect_no_folder_left() const {
    if (!fs::exists(temp_)) return;
    for (const auto& entry : fs::directory_iterator(temp_))
      ADD_FAILURE() << "left behind: " << entry.path();
  }

  fs::path root_, runtime_, temp_, model_;
  std::vector<std::string> env_;
};

std::string chain(const support::Error& e) { return support::format_error_chain(e); }

// The most memory this process has held at once (VmHWM), in bytes.
std::size_t peak_memory() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

}  // namespace

TEST_F(TranscriptionRun, SuccessPassesOurCommandLineFolderAndEnvironment) {
  env_.push_back("GGML_BACKEND_PATH=/elsewhere/libggml-cuda.so");  // removed for the candidate none
  plan({{"none", {{"exit", 0}, {"transcript", "\r\n Hello there \r\nsecond\rline\r\n"}}}});
  TranscriptionService service(platform());
  auto text = run(service, std::vector<float>(1600, 0.25f));
  ASSERT_TRUE(text.ok()) << chain(text.error());
  EXPECT_EQ(*text, "Hello there \nsecond\nline");

  auto recorded = calls();
  ASSERT_EQ(recorded.size(), 1u);
  const Json& call = recorded[0];
  const std::string folder = call["argv"][3].get<std::string>().substr(0, temp_.string().size() + 48);
  EXPECT_EQ(fs::path(folder).parent_path(), temp_);
  EXPECT_EQ(fs::path(folder).filename().string().rfind("tessaroune-", 0), 0u);
  EXPECT_EQ(fs::path(folder).filename().string().size(), 11u + 36u);
  const std::vector<std::string> expected = {"-m", model_.string(), "-f", folder + "/input.wav", "-l", "en", "-otxt",
                                             "-of", folder + "/transcript", "-nt", "-np", "-nf", "-t", "4"};
  EXPECT_EQ(call["argv"].get<std::vector<std::string>>(), expected);
  EXPECT_EQ(call["cwd"], runtime_.string());
  EXPECT_EQ(call["LD_LIBRARY_PATH"], runtime_.string());
  EXPECT_TRUE(call["GGML_BACKEND_PATH"].is_null());
  EXPECT_EQ(call["wav_bytes"], 44 + 2 * 1600);
  EXPECT_EQ(call["wav_dir_mode"], 0700);  // the folder holds the user's speech
  EXPECT_EQ(service.backend_preference(), (services::BackendPreference{std::nullopt, true}));
  expect_no_folder_left();
}

TEST_F(TranscriptionRun, FirstCandidateFailsSecondSucceedsAndIsRemembered) {
  library("libggml-blas.so");
  library("libggml-cpu-haswell.so");
  plan({{"libggml-cpu-haswell.so", {{"exit", 1}, {"stderr", "illegal instruction"}}},
        {"libggml-blas.so", {{"exit", 0}, {"transcript", "from blas"}}},
        {"none", {{"exit", 0}, {"transcript", "from none"}}}});
  TranscriptionService service(platform());
  auto text = run(service);
  ASSERT_TRUE(text.ok()) << chain(text.error());
  EXPECT_EQ(*text, "from blas");
  auto recorded = calls();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0]["GGML_BACKEND_PATH"], (runtime_ / "libggml-cpu-haswell.so").string());
  EXPECT_EQ(recorded[1]["GGML_BACKEND_PATH"], (runtime_ / "libggml-blas.so").string());
  EXPECT_EQ(service.backend_preference(),
            (services::BackendPreference{runtime_ / "libggml-blas.so", true}));

  // The next transcription tries the remembered library alone.
  ASSERT_TRUE(run(service).ok());
  recorded = calls();
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[2]["GGML_BACKEND_PATH"], (runtime_ / "libggml-blas.so").string());
  expect_no_folder_left();
}

TEST_F(TranscriptionRun, FailureTexts) {
  struct Case {
    const char* name;
    bool two_candidates;
    Json first;   // the BLAS candidate, when there are two
    Json last;    // the candidate none
    std::string error;
  };
  const Json no_file = {{"exit", 0}, {"transcript", nullptr}};
  const Case cases[] = {
      {"stderr trimmed", false, {}, {{"exit", 1}, {"stderr", "\n  model is broken \n"}, {"stdout", "ignored"}},
       "failed to transcribe audio: model is broken"},
      {"stdout when stderr is blank", false, {}, {{"exit", 2}, {"stderr", " \n"}, {"stdout", " usage \n"}},
       "failed to transcribe audio: usage"},
      {"nothing printed", false, {}, {{"exit", 3}}, "failed to transcribe audio: unknown whisper-cli error"},
      {"ended by a signal", false, {}, {{"signal", 6}}, "failed to transcribe audio: whisper-cli was ended by signal 6 (SIGABRT)"},
      {"ended by a signal after its own words", false, {}, {{"signal", 11}, {"stderr", "loading model\n"}},
       "failed to transcribe audio: whisper-cli was ended by signal 11 (SIGSEGV): loading model"},
      {"no transcript file", false, {}, no_file,
       "failed to transcribe audio: whisper-cli finished without transcript output"},
      {"blank transcript", false, {}, {{"exit", 0}, {"transcript", " \r\n\t"}},
       "failed to transcribe audio: no transcript detected"},
      {"only the last text survives", true, {{"exit", 1}, {"stderr", "first failure"}}, no_file,
       "failed to transcribe audio: whisper-cli finished without transcript output"},
      // A failed attempt's transcript must not pass for the output of the next attempt.
      {"stale transcript of a failed attempt", true,
       {{"exit", 1}, {"stderr", "crashed"}, {"transcript", "half a sentence"}}, no_file,
       "failed to transcribe audio: whisper-cli finished without transcript output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(runtime_ / "libggml-blas.so");
    fs::remove(runtime_ / "fake-whisper-calls.jsonl");
    if (c.two_candidates) library("libggml-blas.so");
    plan({{"libggml-blas.so", c.first}, {"none", c.last}});
    TranscriptionService service(platform());
    auto text = run(service);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().chain(), std::vector<std::string>{c.error});
    EXPECT_EQ(calls().size(), c.two_candidates ? 2u : 1u);
    EXPECT_FALSE(service.backend_preference().known);
    expect_no_folder_left();
  }
}

TEST_F(TranscriptionRun, UnreadableTranscriptEndsTheRun) {
  library("libggml-blas.so");
  plan({{"default", {{"exit", 0}, {"transcript_hex", "48e9ff0a"}}}});  // not UTF-8
  TranscriptionService service(platform());
  auto text = run(service);
  ASSERT_FALSE(text.ok());
  ASSERT_EQ(text.error().chain().size(), 2u);
  const std::string& top = text.error().chain()[0];
  EXPECT_EQ(top.rfind("failed to read " + temp_.string() + "/tessaroune-", 0), 0u) << top;
  EXPECT_EQ(fs::path(top).filename(), "transcript.txt");
  EXPECT_EQ(calls().size(), 1u);  // the candidate none is not tried
  expect_no_folder_left();
}

// The transcript file is read only up to its limit: past it (a sparse file of
// 40 GB included) the run ends with an error at once and costs no memory; a
// named pipe in its place cannot hold the run up.
TEST_F(TranscriptionRun, TranscriptPastItsLimitFails) {
  struct Case {
    const char* name;
    Json step;
    std::optional<std::string> cause;  // nullopt: the run succeeds
  };
  const long long limit = static_cast<long long>(services::kTranscriptLimit);
  const Case cases[] = {
      {"exactly the limit", {{"transcript_size", limit}}, std::nullopt},
      {"one byte more", {{"transcript_size", limit + 1}}, "the transcript is larger than 1 MiB"},
      {"a sparse file of 40 GB", {{"transcript_sparse", 40LL << 30}}, "the transcript is larger than 1 MiB"},
      {"a named pipe", {{"transcript_fifo", true}}, "the transcript is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(runtime_ / "fake-whisper-calls.jsonl");
    library("libggml-blas.so");
    plan({{"default", c.step}});
    const std::size_t before = peak_memory();
    TranscriptionService service(platform());
    auto text = run(service);
    if (!c.cause) {
      ASSERT_TRUE(text.ok()) << chain(text.error());
      EXPECT_EQ(text->size(), services::kTranscriptLimit);
    } else {
      ASSERT_FALSE(text.ok());
      ASSERT_EQ(text.error().chain().size(), 2u);
      EXPECT_EQ(text.error().chain()[0].rfind("failed to read " + temp_.string() + "/tessaroune-", 0), 0u);
      EXPECT_EQ(text.error().chain()[1], *c.cause);
      EXPECT_EQ(calls().size(), 1u);  // no other candidate is tried
    }
    EXPECT_LT(peak_memory() - before, 64u << 20);
    expect_no_folder_left();
    fs::remove(runtime_ / "libggml-blas.so");
  }
}

// Megabytes on standard error become an error text of a few KiB that ends as
// the output did.
TEST_F(TranscriptionRun, LongFailureTextIsCut) {
  const std::string reason = "error: failed to allocate the compute buffer";
  plan({{"none", {{"exit", 1}, {"stderr", std::string(3 << 20, 'x') + "\n" + reason + "\n"}}}});
  TranscriptionService service(platform());
  auto text = run(service);
  ASSERT_FALSE(text.ok());
  ASSERT_EQ(text.error().chain().size(), 1u);
  const std::string& message = text.error().chain()[0];
  EXPECT_LE(message.size(), support::kOutsideTextLimit + 64);
  EXPECT_EQ(message.rfind("failed to transcribe audio: [\u2026 ", 0), 0u) << message.substr(0, 80);
  EXPECT_EQ(message.substr(message.size() - reason.size()), reason);
}

// A program in a folder that others may change gets no libraries from it:
// neither the library search path nor a backend library named from there.
TEST_F(TranscriptionRun, NoLibrariesFromAFolderOthersCanChange) {
  library("libggml-blas.so");
  plan({{"default", {{"exit", 0}, {"transcript", "ok"}}}});
  ASSERT_EQ(::chmod(runtime_.c_str(), 0777), 0);
  auto events = std::make_shared<support::RecordingEventSink>();
  TranscriptionService service(platform(), events);
  auto text = run(service);
  ASSERT_TRUE(text.ok()) << chain(text.error());
  auto recorded = calls();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(recorded[0]["LD_LIBRARY_PATH"].is_null());
  EXPECT_TRUE(recorded[0]["GGML_BACKEND_PATH"].is_null());
  auto lines = events->named("debug://log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].payload.find("no libraries for whisper-cli from " + runtime_.string() + ": " + runtime_.string() +
                                  " may be changed by others"),
            std::string::npos)
      << lines[0].payload;
  ::chmod(runtime_.c_str(), 0755);
}

TEST_F(TranscriptionRun, ProgramThatCannotBeStarted) {
  library("libggml-blas.so");
  fs::remove(program());
  fs::copy_file(kFake, program());
  auto opened = services::transcription::open_program({program(), {}, {}}, env_);
  ASSERT_TRUE(opened.ok()) << chain(opened.error());
  // Judged while it could be run; no longer so when the run starts it.
  fs::permissions(program(), fs::perms::owner_read | fs::perms::owner_write);
  TranscriptionService service(platform());
  auto text = services::transcription::whisper_run_task(*opened, {0.1f}, model_, service);
  ASSERT_FALSE(text.ok());
  ASSERT_EQ(text.error().chain().size(), 2u);
  EXPECT_EQ(text.error().chain()[0], "failed to start whisper-cli at " + program().string());
  EXPECT_EQ(text.error().chain()[1], "Permission denied (os error 13)");
  expect_no_folder_left();
}

TEST_F(TranscriptionRun, ChildEnvironment) {
  struct Case {
    std::optional<std::string> library_path;
    std::string expected;
  };
  const Case cases[] = {
      {"/opt/lib", runtime_.string() + ":/opt/lib"},
      {"   ", runtime_.string()},
      {std::nullopt, runtime_.string()},
  };
  library("libggml-blas.so");
  plan({{"default", {{"exit", 0}, {"transcript", "ok"}}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library_path.value_or("(unset)"));
    fs::remove(runtime_ / "fake-whisper-calls.jsonl");
    env_ = {"PATH=/usr/bin", "GGML_BACKEND_PATH=/elsewhere/lib.so"};
    if (c.library_path) env_.push_back("LD_LIBRARY_PATH=" + *c.library_path);
    TranscriptionService service(platform());
    ASSERT_TRUE(run(service).ok());
    auto recorded = calls();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0]["LD_LIBRARY_PATH"], c.expected);
    EXPECT_EQ(recorded[0]["GGML_BACKEND_PATH"], (runtime_ / "libggml-blas.so").string());
  }
}

TEST_F(TranscriptionRun, RelativeProgramPathIsMadeAbsoluteBeforeTheChildChangesFolder) {
  plan({{"none", {{"exit", 0}, {"transcript", "relative works"}}}});
  TranscriptionPlatform p = platform();
  // Relative to the working folder root_.
  p.get_env = [](const std::string& name) {
    return name == "TESSAROUNE_WHISPER_CLI" ? std::optional<std::string>("runtime/whisper-cli") : std::nullopt;
  };
  TranscriptionService service(std::move(p));
  auto text = service.transcribe(std::make_shared<support::Runtime>(), {0.0f}, model_);
  ASSERT_TRUE(text.ok()) << chain(text.error());
  EXPECT_EQ(*text, "relative works");
  EXPECT_EQ(calls().at(0)["cwd"], runtime_.string());
}

TEST_F(TranscriptionRun, ProgramPathWithoutParentFolder) {
  struct Case {
    const char* name;
    fs::path program;
    bool working_folder_known;
  };
  const Case cases[] = {
      {"the root folder", "/", true},
      {"a bare name and no working folder", "whisper-cli", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TranscriptionPlatform p = platform();
    if (!c.working_folder_known) p.current_dir = [] { return std::optional<fs::path>(); };
    TranscriptionService service(std::move(p));
    support::UniqueFd file(::open(program().c_str(), O_PATH | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    auto text = services::transcription::whisper_run_task(
        {c.program, std::make_shared<const support::UniqueFd>(std::move(file))}, {0.1f}, model_, service);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().chain(), std::vector<std::string>{"invalid whisper-cli path"});
    EXPECT_TRUE(calls().empty());
    expect_no_folder_left();
  }
}

TEST_F(TranscriptionRun, TemporaryFolderThatCannotBeCreated) {
  std::ofstream(root_ / "tmp-file") << "not a folder";
  TranscriptionPlatform p = platform();
  p.temp_dir = [this] { return root_ / "tmp-file"; };
  TranscriptionService service(std::move(p));
  auto text = run(service);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().chain().at(0), "failed to create temp transcription dir");
  EXPECT_TRUE(calls().empty());
}

TEST_F(TranscriptionRun, TranscribeFindsTheProgramAndRunsOnTheBlockingPool) {
  auto runtime = std::make_shared<support::Runtime>();
  plan({{"none", {{"exit", 0}, {"transcript", "through the service"}}}});
  TranscriptionPlatform p = platform();
  p.get_env = [this](const std::string& name) {
    return name == "TESSAROUNE_WHISPER_CLI" ? std::optional<std::string>(program().string()) : std::nullopt;
  };
  TranscriptionService service(std::move(p));

  // Several transcriptions at once, each in a folder of its own.
  std::vector<std::thread> threads;
  std::vector<support::Result<std::string>> results(4, support::Error("not run"));
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = service.transcribe(runtime, {0.3f, 0.1f}, model_); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok()) << chain(r.error());
    EXPECT_EQ(*r, "through the service");
  }
  expect_no_folder_left();
}

TEST_F(TranscriptionRun, TranscribeErrors) {
  auto runtime = std::make_shared<support::Runtime>();
  TranscriptionPlatform nothing = platform();
  nothing.executable_path = [] { return std::optional<fs::path>(); };
  nothing.current_dir = [] { return std::optional<fs::path>(); };
  auto missing = TranscriptionService(nothing).transcribe(runtime, {0.1f}, model_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().chain(),
            std::vector<std::string>{
                "whisper runtime not found. Run `scripts/fetch-speech-runtime` or set TESSAROUNE_WHISPER_CLI"});

  // A task that fails outside its own error handling.
  TranscriptionPlatform throwing = platform();
  throwing.get_env = [this](const std::string&) { return std::optional<std::string>(program().string()); };
  throwing.run_process = [](const platform::ProcessSpec&) -> support::Result<platform::ProcessResult> {
    throw std::runtime_error("worker lost");
  };
  auto failed = TranscriptionService(throwing).transcribe(runtime, {0.1f}, model_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().chain(), (std::vector<std::string>{"transcription task join failed", "worker lost"}));

  // A pool that cannot start a thread fails this transcription only.
  auto no_threads = std::make_shared<support::Runtime>();
  no_threads->set_thread_starter([](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  auto refused = TranscriptionService(throwing).transcribe(no_threads, {0.1f}, model_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().chain().front(), "transcription task join failed");
  expect_no_folder_left();
}

// A whisper-cli that prints without end, or that never ends, is stopped at the
// run's time limit: the run ends at once with the error (no further candidate
// is tried), keeps at most the output cap of what it printed, and leaves no
// folder behind. One that prints a lot and then succeeds still gives its text.
TEST_F(TranscriptionRun, RunawayProgramIsCutOffAndItsOutputCapped) {
  struct Case {
    const char* name;
    Json step;
    bool succeeds;
  };
  const Case cases[] = {
      {"prints without end", {{"flood", -1}}, false},
      {"never ends", {{"stderr", "loading model"}, {"hang", true}}, false},
      {"prints a lot, then succeeds", {{"flood", 3 * static_cast<long long>(services::kWhisperOutputLimit)},
                                       {"exit", 0}, {"transcript", "done at last"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(runtime_ / "fake-whisper-calls.jsonl");
    library("libggml-blas.so");
    plan({{"libggml-blas.so", c.step}, {"none", {{"exit", 0}, {"transcript", "never asked"}}}});
    TranscriptionPlatform p = platform();
    std::chrono::milliseconds asked_for{-1};
    p.run_time_limit = [&](std::chrono::milliseconds audio) {
      asked_for = audio;
      return std::chrono::milliseconds(c.succeeds ? 120000 : 1500);
    };
    const std::size_t before = peak_memory();
    TranscriptionService service(p);
    auto text = run(service, std::vector<float>(32000, 0.1f));
    EXPECT_EQ(asked_for, std::chrono::seconds(2));  // 32 000 samples at 16 kHz
    if (c.succeeds) {
      ASSERT_TRUE(text.ok()) << chain(text.error());
      EXPECT_EQ(*text, "done at last");
    } else {
      ASSERT_FALSE(text.ok());
      EXPECT_EQ(text.error().chain(),
                std::vector<std::string>{"failed to transcribe audio: whisper-cli did not finish within 2 s and was stopped"});
      EXPECT_EQ(calls().size(), 1u);
    }
    // Both streams kept in full would be gigabytes after a second of flooding.
    EXPECT_LT(peak_memory() - before, 4 * services::kWhisperOutputLimit + (32u << 20));
    expect_no_folder_left();
    fs::remove(runtime_ / "libggml-blas.so");
  }
}

TEST(TranscriptionTimeLimit, GrowsWithTheAudio) {
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Case {
    milliseconds audio;
    milliseconds limit;
  };
  const Case cases[] = {
      {milliseconds(0), minutes(2)},
      {milliseconds(-5), minutes(2)},
      {seconds(1), minutes(2) + seconds(10)},
      {minutes(10), minutes(102)},
      {std::chrono::hours(24 * 365 * 10), std::chrono::hours(24 * 365)},  // no overflow
  };
  for (const auto& c : cases)
    EXPECT_EQ(services::transcription::whisper_time_limit(c.audio), c.limit) << c.audio.count() << " ms";
}

namespace {

using fakes::process_gone;

using fakes::wait_until;

}  // namespace

// A process killed during a transcription: its whisper-cli dies with it, and
// the folder it left (the user's speech) is removed by the next start, while
// the folder of a run still going on, other names and other users' folders stay.
TEST_F(TranscriptionRun, KilledRunLeavesNoProgramAndItsFolderGoesAtTheNextStart) {
  plan({{"none", {{"hang", true}}}});
  fs::create_directories(temp_);
  pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    // The run starts from a thread other than the main one, as on the blocking pool.
    std::thread([this] {
      TranscriptionService service(platform());
      (void)run(service);
    }).join();
    _exit(0);
  }
  ASSERT_TRUE(wait_until([&] { return !calls().empty(); }));
  const pid_t whisper = static_cast<pid_t>(calls()[0]["pid"].get<long long>());
  ASSERT_FALSE(process_gone(whisper));
  ::kill(app, SIGKILL);
  int status = 0;
  ::waitpid(app, &status, 0);
  EXPECT_TRUE(wait_until([&] { return process_gone(whisper); })) << "whisper-cli outlived the process that ran it";

  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(temp_)) left.push_back(entry.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(fs::exists(left[0] / "input.wav"));

  // What must stay: a run going on now, other names, a file, a link, another user's folder.
  fs::remove(runtime_ / "fake-whisper-calls.jsonl");
  plan({{"none", {{"hang", true}}}});
  TranscriptionPlatform p = platform();
  p.run_time_limit = [](std::chrono::milliseconds) { return std::chrono::milliseconds(5000); };
  std::thread live([&] {
    TranscriptionService service(p);
    (void)run(service);
  });
  ASSERT_TRUE(wait_until([&] { return !calls().empty(); }));
  const fs::path other_name = temp_ / "tessaroune-test-abc123";
  const fs::path a_file = temp_ / "tessaroune-00000000-0000-4000-8000-000000000001";
  const fs::path a_link = temp_ / "tessaroune-00000000-0000-4000-8000-000000000002";
  const fs::path foreign = temp_ / "tessaroune-00000000-0000-4000-8000-000000000003";
  fs::create_directories(other_name);
  std::ofstream(a_file) << "x";
  fs::create_directories(root_ / "linked");
  fs::create_directory_symlink(root_ / "linked", a_link);
  fs::create_directories(foreign);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }

  TranscriptionService next_start(platform());
  EXPECT_EQ(next_start.remove_stale_run_folders(), root ? 1u : 2u);
  EXPECT_FALSE(fs::exists(left[0]));
  std::size_t live_folders = 0;
  for (const auto& entry : fs::directory_iterator(temp_)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == 11 + 36 && entry.path() != a_file && entry.path() != a_link && entry.path() != foreign)
      ++live_folders;
  }
  EXPECT_EQ(live_folders, 1u);
  for (const fs::path& kept : {other_name, a_file, a_link}) {
    EXPECT_NE(fs::symlink_status(kept).type(), fs::file_type::not_found) << kept;
  }
  EXPECT_TRUE(fs::exists(root_ / "linked"));
  EXPECT_EQ(fs::exists(foreign), root);
  live.join();
  fs::remove_all(other_name);
  fs::remove(a_file);
  fs::remove(a_link);
  fs::remove_all(foreign);
  expect_no_folder_left();
}

// Whatever whisper-cli leaves running in the background ends with its run:
// after a transcript, a failure, the time limit, and the way out of the
// application while it runs.
TEST_F(TranscriptionRun, LeavesNoProcessBehind) {
  struct Case {
    const char* name;
    Json step;
    bool quit;
    std::optional<std::string> error;  // nullopt: the transcript comes back
  };
  const Case cases[] = {
      {"transcript", {{"leave_child", true}, {"transcript", "done"}}, false, std::nullopt},
      {"failure", {{"leave_child", true}, {"exit", 1}, {"stderr", "broken"}}, false,
       "failed to transcribe audio: broken"},
      {"time limit", {{"leave_child", true}, {"hang", true}}, false,
       "failed to transcribe audio: whisper-cli did not finish within 2 s and was stopped"},
      {"quit", {{"leave_child", true}, {"hang", true}}, true,
       "failed to transcribe audio: whisper-cli was ended by signal 9 (SIGKILL)"},
  };
  const fs::path children = runtime_ / "fake-whisper-children.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(children);
    plan({{"none", c.step}});
    TranscriptionPlatform p = platform();
    p.run_time_limit = [&](std::chrono::milliseconds) { return std::chrono::milliseconds(c.quit ? 120000 : 1500); };
    TranscriptionService service(p);
    support::Result<std::string> text = support::Error("not run");
    std::thread runner([&] { text = run(service); });
    auto left = [&] {
      std::vector<pid_t> pids;
      std::ifstream in(children);
      for (long long pid = 0; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
      return pids;
    };
    if (c.quit) {
      ASSERT_TRUE(wait_until([&] { return !left().empty(); }));
      platform::end_running_programs();
    }
    runner.join();
    if (c.error) {
      ASSERT_FALSE(text.ok());
      EXPECT_EQ(chain(text.error()), *c.error);
    } else {
      ASSERT_TRUE(text.ok()) << chain(text.error());
      EXPECT_EQ(*text, "done");
    }
    const std::vector<pid_t> pids = left();
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(wait_until([&] { return process_gone(pids[0]); })) << "the process whisper-cli left outlived its run";
    if (!process_gone(pids[0])) ::kill(pids[0], SIGKILL);
    expect_no_folder_left();
  }
}

// What was judged is what runs: a program swapped in at the path after the
// lookup opened and judged the one there is never started.
TEST_F(TranscriptionRun, WhatWasJudgedIsWhatRuns) {
  plan({{"none", {{"exit", 0}, {"transcript", "the judged program"}}}});
  fs::remove(program());
  fs::copy_file(kFake, program());
  auto opened = services::transcription::open_program({program(), runtime_, "whisper-cli"});
  ASSERT_TRUE(opened.ok()) << chain(opened.error());
  const fs::path marker = root_ / "swapped-program-ran";
  const fs::path swapped = runtime_ / "swapped";
  std::ofstream(swapped) << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
  ::chmod(swapped.c_str(), 0755);
  fs::rename(swapped, program());
  TranscriptionService service(platform());
  auto text = services::transcription::whisper_run_task(*opened, {0.1f}, model_, service);
  ASSERT_TRUE(text.ok()) << chain(text.error());
  EXPECT_EQ(*text, "the judged program");
  EXPECT_FALSE(fs::exists(marker));
}
