// A stand-in for whisper-cli for the dictation flow tests: it reads the WAV it
// is given, records what it heard, and answers planned transcripts in order.
//
// Beside the program (copied into a test folder as "whisper-cli"):
//   flow-whisper-plan.json   {"answers": ["hello", null, "  world  "], "default": "text", "gate": false}
//     answers[i] answers the i-th call (0-based); null fails the call (exit 1);
//     calls past the list answer "default" (an empty text when absent).
//     With "gate": true the i-th call waits until the file "release-{i}"
//     (or "release-all") exists before it answers, so a test decides when a
//     transcription ends. With "leave_child": true each call first starts a
//     process that waits for ever in the background (in the call's process
//     group) and appends its id to "flow-whisper-children.txt". With
//     "keep_wavs": true the WAV of call i is kept as "flow-whisper-{i}.wav".
//     With "delays_ms": [25000, 0] the i-th call takes that long (a slow
//     computer or a large model) before it answers.
//   flow-whisper-calls.jsonl one line per call:
//     {"index", "samples", "duration_ms", "peak", "rms", "wav_bytes"}
//     written when the call begins (before any gate).
//   flow-whisper-active-{i}  present while call i is running.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/json_io.h"

namespace fs = std::filesystem;
using tessaroune::support::Json;

namespace {

struct Heard {
  std::size_t samples = 0;
  double peak = 0;
  double rms = 0;
};

Heard read_wav(const std::string& bytes) {
  Heard h;
  if (bytes.size() < 44) return h;
  double sum = 0;
  for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
    auto lo = static_cast<unsigned char>(bytes[i]);
    auto hi = static_cast<unsigned char>(bytes[i + 1]);
    auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    double x = v / 32767.0;
    sum += x * x;
    h.peak = std::max(h.peak, std::fabs(x));
    ++h.samples;
  }
  if (h.samples) h.rms = std::sqrt(sum / static_cast<double>(h.samples));
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path self_dir = fs::absolute(fs::path(argv[0])).parent_path();
  std::string wav, base;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "-f") wav = argv[i + 1];
    if (a == "-of") base = argv[i + 1];
  }
  if (wav.empty() || base.empty()) {
    std::cerr << "error: missing -f or -of\n";
    return 2;
  }

  Json plan = Json::object();
  if (auto text = tessaroune::support::read_file(self_dir / "flow-whisper-plan.json"); text.ok()) {
    plan = Json::parse(*text, nullptr, false);
    if (plan.is_discarded()) plan = Json::object();
  }

  auto wav_bytes = tessaroune::support::read_file(wav);
  const Heard heard = read_wav(wav_bytes.ok() ? *wav_bytes : std::string());

  // Take the next call number and log the call under one lock: calls may overlap.
  std::size_t index = 0;
  {
    const fs::path log_path = self_dir / "flow-whisper-calls.jsonl";
    int fd = ::open(log_path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return 4;
    ::flock(fd, LOCK_EX);
    std::ifstream in(log_path);
    std::string line;
    while (std::getline(in, line)) ++index;
    Json call = {{"index", index},
                 {"samples", heard.samples},
                 {"duration_ms", heard.samples * 1000 / 16000},
                 {"peak", heard.peak},
                 {"rms", heard.rms},
                 {"wav_bytes", wav_bytes.ok() ? wav_bytes->size() : 0}};
    std::string text = tessaroune::support::to_compact_json(call) + "\n";
    if (::write(fd, text.data(), text.size()) < 0) return 4;
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }

  if (plan.value("keep_wavs", false) && wav_bytes.ok()) {
    std::ofstream(self_dir / ("flow-whisper-" + std::to_string(index) + ".wav"), std::ios::binary) << *wav_bytes;
  }
  if (plan.value("leave_child", false)) {
    const pid_t child = ::fork();
    if (child < 0) return 5;
    if (child == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
      for (;;) ::pause();
    }
    std::ofstream(self_dir / "flow-whisper-children.txt", std::ios::app) << child << "\n";
  }
  const fs::path active = self_dir / ("flow-whisper-active-" + std::to_string(index));
  { std::ofstream(active) << "1"; }
  if (plan.value("gate", false)) {
    const fs::path release = self_dir / ("release-" + std::to_string(index));
    const fs::path release_all = self_dir / "release-all";
    for (int i = 0; i < 120000 && !fs::exists(release) && !fs::exists(release_all); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (plan.contains("delays_ms") && plan["delays_ms"].is_array() && index < plan["delays_ms"].size())
    std::this_thread::sleep_for(std::chrono::milliseconds(plan["delays_ms"][index].get<long long>()));
  std::error_code ec;
  fs::remove(active, ec);

  Json answer = plan.value("default", Json(""));
  if (plan.contains("answers") && plan["answers"].is_array() && index < plan["answers"].size()) {
    answer = plan["answers"][index];
  }
  if (answer.is_null()) {
    std::cerr << "planned failure\n";
    return 1;
  }
  std::ofstream(base + ".txt") << answer.get<std::string>();
  return 0;
}
