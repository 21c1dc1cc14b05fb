#pragma once
// Reading a command's arguments from its JSON object. Every failure reads
// "invalid args `{key}` for command `{name}`: {reason}".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/json_io.h"
#include "types/records.h"

namespace tessaroune::commands::args {

// The argument failure text.
support::Error invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// "patch": an object read as a settings patch; required.
support::Result<types::SettingsPatch> patch(const support::Json& args, std::string_view command);
// "trigger": one of the four trigger sources, or absent or null.
support::Result<std::optional<types::TriggerSource>> trigger(const support::Json& args, std::string_view command);
// "limit": an unsigned 64-bit integer, or absent or null.
support::Result<std::optional<std::uint64_t>> limit(const support::Json& args, std::string_view command);
// A required text under `key` ("modelId", "id"), used unchanged.
support::Result<std::string> text(const support::Json& args, std::string_view key, std::string_view command);
// "kind": "microphone" or "accessibility"; required.
support::Result<types::PermissionKind> kind(const support::Json& args, std::string_view command);

}  // namespace tessaroune::commands::args
