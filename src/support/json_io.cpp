#include "support/json_io.h"

#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

namespace tessaroune::support {
namespace {

// A SAX handler that builds an ordered_json and refuses repeated keys.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) {
    stack_.push_back(Frame{Json::object(), {}});
    return true;
  }
  bool key(string_t& k) {
    Frame& top = stack_.back();
    if (top.value.contains(k)) return fail("duplicate field `" + k + "`");
    top.pending_key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    stack_.push_back(Frame{Json::array(), {}});
    return true;
  }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) {
      std::string what = ex.what();
      // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> keep the useful tail.
      auto pos = what.find("parse error");
      error_ = pos == std::string::npos ? what : what.substr(pos);
      (void)position;
    }
    return false;
  }

  const std::string& error() const { return error_; }
  Json take() { return std::move(result_); }

 private:
  struct Frame {
    Json value;
    std::string pending_key;
  };

  bool put(Json v) {
    if (stack_.empty()) {
      result_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.value.is_object()) {
      top.value[top.pending_key] = std::move(v);
    } else {
      top.value.push_back(std::move(v));
    }
    return true;
  }
  bool close() {
    Json v = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(v));
  }
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  std::vector<Frame> stack_;
  Json result_;
  std::string error_;
};

}  // namespace

Result<Json> parse_json_strict(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return Error("unexpected byte-order mark at the start of the JSON text");
  }
  StrictBuilder builder;
  bool ok = false;
  try {
    // strict = true: anything but white space after the value is an error.
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& ex) {
    return Error(ex.what());
  }
  if (!ok) return Error(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.take();
}

std::string to_pretty_json(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string to_compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::uint64_t> json_get_u64(const Json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

Json json_from_f32(float value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return Json(static_cast<double>(value));
  std::string text(buf, end);
  return Json(std::strtod(text.c_str(), nullptr));
}

std::string json_type_description(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a floating point number";
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    default: return "a value";
  }
}

}  // namespace tessaroune::support
