#pragma once
// Comparing a selection's bytes without printing them: a failed EXPECT_EQ on
// an image target prints every byte of both sides, escaped (megabytes of log
// for one check). same_bytes says instead how long each side is, a hash of
// each, and where they first differ, with a few bytes from there.
//
//   EXPECT_TRUE(same_bytes(read_target("image/png"), image));

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace tessaroune::fakes {

// "<size> bytes, FNV-1a <hash>"; the hash tells two sides of one size apart
// at a glance.
inline std::string describe_bytes(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) hash = (hash ^ c) * 0x100000001b3ULL;
  char text[64];
  std::snprintf(text, sizeof text, "%zu bytes, FNV-1a %016llx", bytes.size(), static_cast<unsigned long long>(hash));
  return text;
}

// Up to `count` bytes of `bytes` from `at`, in hex.
inline std::string hex_at(std::string_view bytes, std::size_t at, std::size_t count = 16) {
  std::string out;
  for (std::size_t i = at; i < bytes.size() && i < at + count; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02x ", static_cast<unsigned char>(bytes[i]));
    out += byte;
  }
  return out.empty() ? "(end)" : out.substr(0, out.size() - 1);
}

inline ::testing::AssertionResult same_bytes(const std::optional<std::string>& actual, std::string_view expected) {
  if (!actual) return ::testing::AssertionFailure() << "nothing was read; expected " << describe_bytes(expected);
  if (*actual == expected) return ::testing::AssertionSuccess();
  const auto differ = std::mismatch(actual->begin(), actual->end(), expected.begin(), expected.end());
  const auto at = static_cast<std::size_t>(differ.first - actual->begin());
  return ::testing::AssertionFailure() << "read " << describe_bytes(*actual) << ", expected "
                                       << describe_bytes(expected) << "; first difference at byte " << at
                                       << ": read " << hex_at(*actual, at) << ", expected " << hex_at(expected, at);
}

}  // namespace tessaroune::fakes
