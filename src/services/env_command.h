#pragma once
// How GNU env reads its arguments, for judging what a "#!/usr/bin/env ..."
// line would start: its options (-S splitting a string into more arguments),
// NAME=value assignments, then the program and its arguments.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace tessaroune::services::transcription {

// env's own arguments end with the whisper-cli arguments of the run, which a
// line that needs them cannot be judged by. No argument holds a NUL.
extern const std::string kRunArguments;

// The arguments that env's -S makes of `text`, split as GNU env splits it
// (quotes, backslash escapes, ${NAME} from `environment`, a comment from a
// "#" that starts an argument); an error where env would refuse it.
support::Result<std::vector<std::string>> split_env_string(std::string_view text,
                                                           const std::vector<std::string>& environment);

// What env would start.
struct EnvCommand {
  std::vector<std::string> environment;  // what the program starts with
  std::optional<std::string> chdir;      // the folder -C names, as given
  std::string command;                   // as given: a name looked up on PATH, or a path
  std::vector<std::string> args;         // after the command, up to kRunArguments included
};

// Reads env's arguments `args` as env, started with `inherited`, would read
// them. The error says why env would start nothing, or why what it starts
// cannot be told: «it would refuse the option -x», «it would take the
// program's own arguments for its options» (an option's value, or the
// program, would be one of the run's arguments).
support::Result<EnvCommand> read_env_command(const std::vector<std::string>& args,
                                             const std::vector<std::string>& inherited);

}  // namespace tessaroune::services::transcription
