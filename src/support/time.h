#pragma once
// RFC 3339 timestamps in UTC.
//
// Written form: 2025-03-01T09:15:02.123456+00:00 -- a fraction only when it is
// not zero (3, 6 or 9 digits, the fewest that show it exactly), the offset
// always "+00:00".

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaroune::support {

// A moment as seconds since 1970-01-01T00:00:00Z plus nanoseconds (0..999999999).
struct UnixTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  auto operator<=>(const UnixTime&) const = default;
};

UnixTime unix_time_from(std::chrono::system_clock::time_point tp);
std::string format_rfc3339_utc(UnixTime t);
std::string format_rfc3339_utc(std::chrono::system_clock::time_point tp);
std::string now_rfc3339_utc();

// Reads an RFC 3339 date and time with an offset ("Z", "z" or +hh:mm / -hh:mm;
// "T", "t" or a space between date and time; any number of fraction digits,
// extra digits past nanoseconds are dropped). Impossible dates (February 30th,
// month 13, hour 24) give nothing. The offset is applied: the result is UTC.
std::optional<UnixTime> parse_rfc3339(std::string_view text);

}  // namespace tessaroune::support
