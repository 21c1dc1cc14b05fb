// A stand-in for whisper-cli that honours its command line and files but
// follows a plan instead of recognising speech.
//
// Tests link (or copy) this program into a runtime folder as "whisper-cli",
// next to a plan file "fake-whisper-plan.json":
//
//   {"none": {"exit": 0, "transcript": "hello"},
//    "libggml-blas.so": {"exit": 1, "stderr": "no blas"},
//    "default": {...}}
//
// The step is chosen by the file name of GGML_BACKEND_PATH ("none" when the
// variable is unset), falling back to "default", then to a plain success.
// A step has "exit" (status), "signal" (raise it instead of exiting),
// "stdout", "stderr", "transcript" (text for BASE.txt; null writes no file)
// and "transcript_hex" (raw bytes for BASE.txt); "transcript_size" writes
// that many bytes of "a", "transcript_sparse" a file of that size holding
// nothing (a hole), "transcript_fifo": true a named pipe. "flood" (a byte count, -1 for
// no end) prints that much to stdout and to stderr first; "hang": true then
// waits for ever without writing a transcript. "leave_child": true first starts
// a process that waits for ever in the background (in the program's process
// group, its output on /dev/null) and appends its id to
// "fake-whisper-children.txt" beside the program.
//
// Every call appends one JSON line to "fake-whisper-calls.jsonl" beside the
// program: its arguments, working folder, LD_LIBRARY_PATH, GGML_BACKEND_PATH,
// the size of the WAV file it was given and its process id.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/json_io.h"

namespace fs = std::filesystem;
using tessaroune::support::Json;

namespace {

Json env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? Json(std::string(v)) : Json(nullptr);
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

int fail(const std::string& message, int status) {
  std::cerr << message << "\n";
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path self_dir = fs::path(argv[0]).parent_path();
  std::vector<std::string> args(argv + 1, argv + argc);

  std::string cwd;
  {
    std::error_code ec;
    cwd = fs::current_path(ec).string();
  }
  const char* backend = std::getenv("GGML_BACKEND_PATH");
  const std::string key = backend ? fs::path(backend).filename().string() : "none";

  // Parse the way whisper-cli does: options with a value, plain switches, nothing else.
  static const std::set<std::string> with_value = {"-m", "-f", "-l", "-of", "-t"};
  static const std::set<std::string> switches = {"-otxt", "-nt", "-np", "-nf"};
  std::string model, wav, language, output_base, threads, unknown;
  bool output_txt = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (with_value.count(a)) {
      if (i + 1 >= args.size()) {
        unknown = a;
        break;
      }
      const std::string& v = args[++i];
      if (a == "-m") model = v;
      if (a == "-f") wav = v;
      if (a == "-l") language = v;
      if (a == "-of") output_base = v;
      if (a == "-t") threads = v;
    } else if (switches.count(a)) {
      if (a == "-otxt") output_txt = true;
    } else if (unknown.empty()) {
      unknown = a;
    }
  }

  std::error_code ec;
  const auto wav_size = wav.empty() ? std::uintmax_t(0) : fs::file_size(wav, ec);
  Json call = {{"argv", args},
               {"cwd", cwd},
               {"LD_LIBRARY_PATH", env_value("LD_LIBRARY_PATH")},
               {"GGML_BACKEND_PATH", env_value("GGML_BACKEND_PATH")},
               {"wav_bytes", ec ? Json(nullptr) : Json(wav_size)},
               {"wav_dir_mode", Json(nullptr)},
               {"pid", static_cast<long long>(::getpid())}};
  if (!wav.empty()) {
    struct stat st {};
    if (::stat(fs::path(wav).parent_path().c_str(), &st) == 0) call["wav_dir_mode"] = st.st_mode & 07777;
  }
  {
    std::ofstream log(self_dir / "fake-whisper-calls.jsonl", std::ios::app);
    log << tessaroune::support::to_compact_json(call) << "\n";
  }

  if (!unknown.empty()) return fail("error: unknown argument: " + unknown, 2);
  if (model.empty() || wav.empty()) return fail("error: missing -m or -f", 2);
  if (!fs::exists(model)) return fail("error: failed to initialize whisper context", 3);
  auto wav_bytes = tessaroune::support::read_file(wav);
  if (!wav_bytes.ok() || wav_bytes->size() < 44 || wav_bytes->compare(0, 4, "RIFF") != 0 ||
      wav_bytes->compare(8, 4, "WAVE") != 0)
    return fail("error: failed to read audio file '" + wav + "'", 4);

  Json plan = Json::object();
  if (auto text = tessaroune::support::read_file(self_dir / "fake-whisper-plan.json"); text.ok()) {
    auto parsed = tessaroune::support::parse_json_strict(*text);
    if (!parsed.ok()) return fail("fake whisper-cli: unreadable plan", 97);
    plan = *parsed;
  }
  Json step = plan.contains(key) ? plan[key] : plan.contains("default") ? plan["default"] : Json::object();

  if (step.value("leave_child", false)) {
    const pid_t child = ::fork();
    if (child < 0) return fail("fake whisper-cli: fork failed", 96);
    if (child == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
      for (;;) ::pause();
    }
    std::ofstream(self_dir / "fake-whisper-children.txt", std::ios::app) << child << "\n";
  }

  if (step.contains("flood")) {
    const long long total = step["flood"].get<long long>();
    const std::string block(64 * 1024, 'y');
    for (long long written = 0; total < 0 || written < total; written += static_cast<long long>(block.size())) {
      if (::write(1, block.data(), block.size()) < 0 || ::write(2, block.data(), block.size()) < 0) return 99;
    }
  }
  const std::string transcript_path = output_base + ".txt";
  if (step.contains("transcript_size")) {
    std::ofstream(transcript_path, std::ios::binary) << std::string(step["transcript_size"].get<std::size_t>(), 'a');
    return 0;
  }
  if (step.contains("transcript_sparse")) {
    std::ofstream(transcript_path, std::ios::binary).close();
    return ::truncate(transcript_path.c_str(), step["transcript_sparse"].get<long long>()) == 0 ? 0 : 98;
  }
  if (step.value("transcript_fifo", false)) return ::mkfifo(transcript_path.c_str(), 0600) == 0 ? 0 : 98;
  if (step.value("hang", false)) {
    for (;;) ::pause();
  }

  std::cout << step.value("stdout", std::string());
  std::cerr << step.value("stderr", std::string());
  std::cout.flush();
  std::cerr.flush();

  if (output_txt && !output_base.empty()) {
    std::string content;
    bool write = true;
    if (step.contains("transcript_hex")) {
      content = from_hex(step["transcript_hex"].get<std::string>());
    } else if (!step.contains("transcript")) {
      write = step.value("exit", 0) == 0 && !step.contains("signal");
      content = " fake transcript\n";
    } else if (step["transcript"].is_null()) {
      write = false;
    } else {
      content = step["transcript"].get<std::string>();
    }
    if (write) {
      std::ofstream out(output_base + ".txt", std::ios::binary);
      out << content;
    }
  }

  if (step.contains("signal")) {
    std::signal(step["signal"].get<int>(), SIG_DFL);
    std::raise(step["signal"].get<int>());
  }
  return step.value("exit", 0);
}
