#pragma once
// The one place where JSON is read and written.
//
// Reading is strict: a repeated key, a leading byte-order mark or anything but
// white space after the value is an error. Key order is kept (ordered_json).
// Files are written pretty (two-space indent, no final newline); commands and
// events travel compact. Non-ASCII characters are written as they are; control
// characters are escaped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace tessaroune::support {

using Json = nlohmann::ordered_json;

// Parses one JSON value. The error message names what went wrong
// (for example "duplicate field `shortcut`").
Result<Json> parse_json_strict(std::string_view text);

std::string to_pretty_json(const Json& value);
std::string to_compact_json(const Json& value);

// The value as an unsigned 64-bit integer, only when the parser read it as one
// (a non-negative integer literal); negative numbers, fractions and other types give nothing.
std::optional<std::uint64_t> json_get_u64(const Json& value);

// A 32-bit float as a JSON number written with its shortest decimal form:
// 0.1f -> 0.1, 1.0f -> 1.0, 1.1e-5f -> 0.000011, 1.5e-7f -> 1.5e-7. (Both
// writers give every fractional number its shortest form in this layout.)
Json json_from_f32(float value);

// A short description of a JSON value's type for error messages
// ("a string", "an integer", "null", ...).
std::string json_type_description(const Json& value);

}  // namespace tessaroune::support
