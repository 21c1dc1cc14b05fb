#include "commands/args.h"

#include <fmt/format.h>

#include "types/json.h"

namespace tessaroune::commands::args {

using support::Error;
using support::Json;
using support::Result;

namespace {

// The value under `key`, when the arguments are an object holding it. Keys
// match exactly: no other spelling or letter case is the key.
const Json* find(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

std::string missing(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

}  // namespace

Error invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

Result<types::SettingsPatch> patch(const Json& args, std::string_view command) {
  const Json* value = find(args, "patch");
  if (!value) return invalid_args("patch", command, missing(command, "patch"));
  if (!value->is_object())
    return invalid_args("patch", command, fmt::format("invalid type: {}, expected struct SettingsPatch", types::describe_json_value(*value)));
  auto read = types::settings_patch_from_json(*value);
  if (!read) return invalid_args("patch", command, read.error().display());
  return read;
}

Result<std::optional<types::TriggerSource>> trigger(const Json& args, std::string_view command) {
  const Json* value = find(args, "trigger");
  if (!value) return std::optional<types::TriggerSource>();
  auto read = types::trigger_source_from_json(*value);
  if (!read) return invalid_args("trigger", command, read.error().display());
  return read;
}

Result<std::optional<std::uint64_t>> limit(const Json& args, std::string_view command) {
  const Json* value = find(args, "limit");
  if (!value || value->is_null()) return std::optional<std::uint64_t>();
  auto read = types::u64_from_json(*value);
  if (!read) return invalid_args("limit", command, read.error().display());
  return std::optional<std::uint64_t>(*read);
}

Result<std::string> text(const Json& args, std::string_view key, std::string_view command) {
  const Json* value = find(args, key);
  if (!value) return invalid_args(key, command, missing(command, key));
  auto read = types::text_from_json(*value);
  if (!read) return invalid_args(key, command, read.error().display());
  return read;
}

Result<types::PermissionKind> kind(const Json& args, std::string_view command) {
  const Json* value = find(args, "kind");
  if (!value) return invalid_args("kind", command, missing(command, "kind"));
  auto read = types::permission_kind_from_json(*value);
  if (!read) return invalid_args("kind", command, read.error().display());
  return read;
}

}  // namespace tessaroune::commands::args
