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

// Appends the shortest decimal that reads back as `value`, laid out as the
// pages' own number printing does: plain decimals from 1e-6 up to 1e21
// (0.000011, 0.25, 250.0, with ".0" after a whole number so a float stays a
// float), otherwise the exponent form without padding (1.5e-7, 1e+21).
void append_shortest_decimal(std::string& out, double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0);
  if (sci.empty()) return;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // sci is "d.ddde-XX" or "de+XX": the significant digits and the power of ten of the first.
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  const bool negative_exponent = exp_text.front() == '-';
  if (exp_text.front() == '-' || exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  if (negative_exponent) exponent = -exponent;

  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // value = 0.digits x 10^n
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += n - 1 < 0 ? "e-" : "e+";
    out += std::to_string(n - 1 < 0 ? 1 - n : n - 1);
  }
}

// The JSON library writes doubles with an algorithm that now and then gives
// 17 digits where 9 read back the same (0.010036723000000001 for a 32-bit
// 0.010036723) and pads small values' exponents (1.1e-05). Every number it
// wrote with a fraction or an exponent is written again here from its exact
// value; strings and integers are left as they are.
std::string rewrite_fractional_numbers(std::string text) {
  auto number_char = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  std::string out;
  std::size_t copied = 0;
  bool changed = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    std::size_t j = i;
    bool fractional = false;
    for (; j < text.size() && number_char(text[j]); ++j)
      if (text[j] == '.' || text[j] == 'e' || text[j] == 'E') fractional = true;
    if (fractional) {
      double value = 0;
      auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + j, value);
      if (ec == std::errc() && ptr == text.data() + j) {
        if (!changed) out.reserve(text.size() + 16);
        out.append(text, copied, i - copied);
        append_shortest_decimal(out, value);
        copied = j;
        changed = true;
      }
    }
    i = j;
  }
  if (!changed) return text;
  out.append(text, copied);
  return out;
}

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
  return rewrite_fractional_numbers(value.dump(2, ' ', false, Json::error_handler_t::replace));
}

std::string to_compact_json(const Json& value) {
  return rewrite_fractional_numbers(value.dump(-1, ' ', false, Json::error_handler_t::replace));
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
