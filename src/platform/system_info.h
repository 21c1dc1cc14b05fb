#pragma once
// Facts about the running process that the core needs from the operating system.

#include <filesystem>
#include <optional>

namespace tessaroune::platform {

// The variable through which the dynamic loader finds a child program's shared
// libraries ("LD_LIBRARY_PATH" on Linux).
inline constexpr const char* kLibrarySearchPathVariable = "LD_LIBRARY_PATH";

// The path of the running executable as the system reports it (/proc/self/exe),
// or nullopt when it cannot be read.
std::optional<std::filesystem::path> executable_path();

// The number of processors this process may run on (its CPU affinity), or
// nullopt when the system does not report it.
std::optional<unsigned> available_processor_count();

}  // namespace tessaroune::platform
