#pragma once
// What every part of the app benchmark uses: the programs it starts (paths,
// spawning, stopping) and waiting for a condition.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bench_app {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path build_dir();
fs::path program();
fs::path fake_whisper();

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(50));

// Output of a command run through the shell, or nullopt when it failed.
std::optional<std::string> capture(const std::string& command);

// Starts `args` in a process group of its own, its output appended to `log`.
pid_t spawn(const std::vector<std::string>& args, const fs::path& log);
// Ends the group (SIGTERM, then SIGKILL after 5 s) and reaps its leader.
void stop_group(pid_t pid);

// The last 4000 bytes of a log, for a failure's message.
std::string log_text(const fs::path& log);

double median(std::vector<double> values);

// Writes `seconds` of a quiet room as a real microphone hears it: Gaussian
// noise of standard deviation `sigma` (full scale 1), 48 kHz mono, 16 bits.
bool write_room_noise(const fs::path& path, double seconds, double sigma);

}  // namespace bench_app
