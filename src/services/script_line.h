#pragma once
// The "#!" line of a script, read as the Linux kernel reads it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessaroune::services::transcription {

// The kernel reads this much of a program to find its "#!" line.
inline constexpr std::size_t kScriptHead = 256;

// A script's first line as the kernel reads it: the interpreter's name, and
// everything after it as one argument.
struct ScriptLine {
  std::string interpreter;
  std::optional<std::string> argument;
  // Where a carriage return stands, which the kernel keeps as a character of
  // the name or the argument (a file saved with Windows line ends).
  bool return_in_name = false;
  bool return_in_argument = false;
};

// The "#!" line of a program's first bytes, read as the kernel reads it: up
// to the first newline of the first 256 bytes; without one, the name must end
// within them. nullopt where the kernel would not run it (ENOEXEC).
std::optional<ScriptLine> script_line(std::string_view head);

}  // namespace tessaroune::services::transcription
