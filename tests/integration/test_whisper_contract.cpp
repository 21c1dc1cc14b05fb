// The contract with the real whisper-cli that scripts/fetch-speech-runtime
// builds into resources/whisper/: it accepts exactly our command line, works
// from its own folder with our environment, and writes BASE.txt.
//
// No model weights can be had here, so the test writes its own model file: a
// valid GGML whisper header, mel filters and a small vocabulary, and no
// tensors, which whisper-cli loads as an empty model and runs on.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "platform/system_info.h"
#include "services/audio_conversion.h"
#include "services/transcription.h"
#include "support/error.h"
#include "support/files.h"
#include "support/runtime.h"
#include "support/uuid.h"

namespace fs = std::filesystem;
using namespace tessaroune;
using services::TranscriptionService;

namespace {

const fs::path kProgram = fs::path(TESSAROUNE_RESOURCES_DIR) / "whisper" / "whisper-cli";

void put_i32(std::string& out, std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((u >> shift) & 0xff));
}

// The layout whisper.cpp's loader reads: magic, eleven hyper-parameters, the
// mel filter bank (n_mel, n_fft, n_mel * n_fft floats), the vocabulary
// (count, then length-prefixed words), then tensors until the end of the file.
std::string empty_model(const std::vector<std::string>& vocabulary, std::uint32_t magic = 0x67676d6c) {
  std::string m;
  put_i32(m, static_cast<std::int32_t>(magic));
  const std::int32_t n_mels = 80;
  const std::int32_t hparams[] = {
      51864,   // n_vocab (English-only)
      1500,    // n_audio_ctx
      384,     // n_audio_state
      6,       // n_audio_head
      4,       // n_audio_layer
      448,     // n_text_ctx
      384,     // n_text_state
      6,       // n_text_head
      4,       // n_text_layer
      n_mels,  // n_mels
      1,       // ftype: 16-bit floats
  };
  for (std::int32_t v : hparams) put_i32(m, v);
  const std::int32_t n_fft = 201;
  put_i32(m, n_mels);
  put_i32(m, n_fft);
  m.append(static_cast<std::size_t>(n_mels * n_fft) * sizeof(float), '\0');
  put_i32(m, static_cast<std::int32_t>(vocabulary.size()));
  for (const auto& word : vocabulary) {
    put_i32(m, static_cast<std::int32_t>(word.size()));
    m += word;
  }
  return m;
}

class WhisperContract : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram
                                      << " is missing: run scripts/fetch-speech-runtime (scripts/setup runs it)";
    dir_ = fs::temp_directory_path() / ("whisper-contract-" + support::new_uuid_v4());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path model(const std::string& name, const std::string& bytes) {
    fs::path path = dir_ / name;
    EXPECT_TRUE(support::write_file_replacing(path, bytes).ok());
    return path;
  }

  // A service that finds the program through the variable and runs in our own temporary folder.
  TranscriptionService service() {
    services::TranscriptionPlatform p = services::TranscriptionPlatform::system();
    p.get_env = [](const std::string& name) -> std::optional<std::string> {
      if (name == "TESSAROUNE_WHISPER_CLI") return kProgram.string();
      return std::nullopt;
    };
    p.temp_dir = [this] { return dir_ / "tmp"; };
    return TranscriptionService(std::move(p));
  }

  void expect_no_folder_left() {
    if (!fs::exists(dir_ / "tmp")) return;
    for (const auto& entry : fs::directory_iterator(dir_ / "tmp")) ADD_FAILURE() << "left behind: " << entry.path();
  }

  fs::path dir_;
};

const std::vector<std::string> kVocabulary = {" ", " -", " '", "a", " the"};
const std::vector<float> kSilence(16000, 0.0f);  // one second

}  // namespace

// The build puts a copy beside the program in the build tree, wherever that
// tree is (cmake -B anywhere), and the program finds it there first.
TEST_F(WhisperContract, FoundFromTheBuildTree) {
  if (std::getenv("TESSAROUNE_WHISPER_CLI")) GTEST_SKIP() << "TESSAROUNE_WHISPER_CLI is set";
  const fs::path app = TESSAROUNE_APP_EXECUTABLE;
  services::TranscriptionPlatform p = services::TranscriptionPlatform::system();
  p.executable_path = [app] { return std::optional<fs::path>(app); };
  auto found = TranscriptionService(std::move(p)).ensure_runtime_available();
  ASSERT_TRUE(found.ok()) << support::format_error_chain(found.error());
  EXPECT_EQ(*found, app.parent_path() / "whisper" / "whisper-cli");
  for (const char* file : {"whisper-cli", "LICENSE"}) {
    auto copy = support::read_file(app.parent_path() / "whisper" / file);
    ASSERT_TRUE(copy.ok()) << file;
    EXPECT_EQ(*copy, *support::read_file(kProgram.parent_path() / file)) << file;
  }
}

TEST_F(WhisperContract, AcceptsOurCommandLineAndWritesAnEmptyTranscript) {
  const fs::path model_path = model("ggml-empty.bin", empty_model(kVocabulary));
  const fs::path wav = dir_ / "input.wav";
  ASSERT_TRUE(services::transcription::write_wav_16k_mono(wav, kSilence).ok());

  platform::ProcessSpec spec;
  spec.program = kProgram;
  spec.args = services::transcription::whisper_cli_args(model_path, wav, dir_ / "transcript",
                                                        platform::available_processor_count());
  spec.working_dir = kProgram.parent_path();
  spec.time_limit = std::chrono::minutes(5);
  auto run = platform::run_process(spec);
  ASSERT_TRUE(run.ok()) << support::format_error_chain(run.error());
  ASSERT_TRUE(run->success()) << "exit " << run->exit_code.value_or(-1) << "\n" << run->stderr_text;
  // An unknown argument also exits 0 but writes nothing: the file proves the line was understood.
  ASSERT_TRUE(fs::exists(dir_ / "transcript.txt")) << run->stderr_text;
  EXPECT_EQ(services::transcription::post_process_transcript(*support::read_file(dir_ / "transcript.txt")), "");
}

TEST_F(WhisperContract, TranscribeReportsNoTranscript) {
  const fs::path model_path = model("ggml-empty.bin", empty_model(kVocabulary));
  auto runtime = std::make_shared<support::Runtime>();
  TranscriptionService s = service();
  auto text = s.transcribe(runtime, kSilence, model_path);
  ASSERT_FALSE(text.ok()) << *text;
  EXPECT_EQ(text.error().chain(), std::vector<std::string>{"failed to transcribe audio: no transcript detected"});
  EXPECT_FALSE(s.backend_preference().known);
  expect_no_folder_left();
}

TEST_F(WhisperContract, ProgramFailuresReachTheError) {
  struct Case {
    const char* name;
    std::string model;
    const char* expected_in_error;
  };
  const Case cases[] = {
      // Exit 3 with its reason on standard error.
      {"bad magic", empty_model(kVocabulary, 0x12345678), "failed to initialize whisper context"},
      // Without " " in the vocabulary the program aborts (an end by a signal) after
      // saying why on standard error.
      {"crash", empty_model({" -", " '", "a"}), "terminate called after throwing"},
  };
  auto runtime = std::make_shared<support::Runtime>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TranscriptionService s = service();
    auto text = s.transcribe(runtime, kSilence, model(std::string(c.name) + ".bin", c.model));
    ASSERT_FALSE(text.ok());
    ASSERT_EQ(text.error().chain().size(), 1u);
    const std::string& message = text.error().chain()[0];
    EXPECT_EQ(message.rfind("failed to transcribe audio: ", 0), 0u) << message;
    EXPECT_NE(message.find(c.expected_in_error), std::string::npos) << message;
    expect_no_folder_left();
  }
}
