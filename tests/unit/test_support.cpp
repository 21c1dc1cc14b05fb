#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process.h"
#include "support/error.h"
#include "support/files.h"
#include "support/json_io.h"
#include "support/outside_text.h"
#include "support/runtime.h"
#include "support/time.h"
#include "support/utf8.h"
#include "support/uuid.h"
#include "fakes/manual_clock.h"

using namespace tessaroune::support;
namespace fs = std::filesystem;

TEST(ErrorChain, JoinsOutermostFirst) {
  EXPECT_EQ(format_error_chain(Error()), "unknown error");
  Error e = Error("disk full").context("failed to write history");
  EXPECT_EQ(format_error_chain(e), "failed to write history: disk full");
  EXPECT_EQ(e.display(), "failed to write history");
  EXPECT_EQ(format_error_chain(Error::from_chain({"", "x"})), ": x");
}

TEST(JsonIo, StrictParsing) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"a":1})", true},
      {R"({"a":1,"a":2})", false},
      {"\xEF\xBB\xBF{}", false},
      {"{} x", false},
      {"{}  \n", true},
      {R"({"a":{"b":1,"b":2}})", false},
      {R"([{"b":1},{"b":2}])", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_json_strict(c.text).ok(), c.ok) << c.text;
  auto dup = parse_json_strict(R"({"k":1,"k":2})");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().display(), "duplicate field `k`");
}

TEST(JsonIo, KeepsKeyOrderAndWritesPrettyWithoutFinalNewline) {
  auto v = parse_json_strict(R"({"z":1,"a":[true,null],"e":{},"l":[]})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(to_compact_json(*v), R"({"z":1,"a":[true,null],"e":{},"l":[]})");
  EXPECT_EQ(to_pretty_json(*v), "{\n  \"z\": 1,\n  \"a\": [\n    true,\n    null\n  ],\n  \"e\": {},\n  \"l\": []\n}");
  EXPECT_EQ(to_compact_json(Json("\x01\t\"é😀\x7f")), "\"\\u0001\\t\\\"é😀\x7f\"");
}

TEST(JsonIo, NumbersAndFloats) {
  EXPECT_EQ(json_get_u64(*parse_json_strict("18446744073709551615")), 18446744073709551615ull);
  EXPECT_FALSE(json_get_u64(*parse_json_strict("-1")));
  EXPECT_FALSE(json_get_u64(*parse_json_strict("1.0")));
  EXPECT_FALSE(json_get_u64(*parse_json_strict("\"1\"")));
}

TEST(JsonIo, FloatsAsTheirShortestDecimal) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {0.25f, "0.25"},
      {1.0f / 3.0f, "0.33333334"},
      // the JSON library's own double writer gives 0.010036723000000001 here
      {0.010036723f, "0.010036723"},
      {0.0001f, "0.0001"},
      // small levels and early progress: plain decimals down to 1e-6, no padded exponent
      {1.1e-5f, "0.000011"},
      {3.2e-5f, "0.000032"},
      {1e-6f, "0.000001"},
      {1.5e-7f, "1.5e-7"},
      {1e-7f, "1e-7"},
      {-2.5e-8f, "-2.5e-8"},
      {250.0f, "250.0"},
      {1e21f, "1e+21"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_compact_json(json_from_f32(c.value)), c.text) << c.text;

  // Nested values, pretty output, and numbers inside strings left alone.
  Json j = Json::object();
  j["levels"] = Json::array({json_from_f32(1.1e-5f), json_from_f32(0.5f)});
  j["note"] = "1.1e-05 stays";
  j["count"] = 7;
  EXPECT_EQ(to_compact_json(j), R"({"levels":[0.000011,0.5],"note":"1.1e-05 stays","count":7})");
  EXPECT_EQ(to_pretty_json(j), "{\n  \"levels\": [\n    0.000011,\n    0.5\n  ],\n  \"note\": \"1.1e-05 stays\",\n  \"count\": 7\n}");
}

TEST(JsonIo, EveryFloatReadsBackFromTheFewestDigits) {
  // A sweep over 32-bit floats from 1e-9 to 1: the text reads back as the
  // same float and has no more significant digits than the shortest form.
  auto significant_digits = [](std::string_view text) {
    std::string digits;
    for (char c : text.substr(0, text.find('e')))
      if (c >= '0' && c <= '9') digits += c;
    auto first = digits.find_first_not_of('0');
    if (first == std::string::npos) return std::size_t{1};
    auto last = digits.find_last_not_of('0');
    return last - first + 1;
  };
  std::uint32_t lo, hi;
  const float lo_f = 1e-9f, hi_f = 1.0f;
  std::memcpy(&lo, &lo_f, sizeof lo);
  std::memcpy(&hi, &hi_f, sizeof hi);
  int failures = 0;
  for (std::uint32_t bits = lo; bits <= hi && failures < 5; bits += 997) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    std::string text = to_compact_json(json_from_f32(f));
    char shortest[32];
    auto end = std::to_chars(shortest, shortest + sizeof shortest, f, std::chars_format::scientific).ptr;
    bool ok = std::strtof(text.c_str(), nullptr) == f &&
              significant_digits(text) <= significant_digits(std::string_view(shortest, end - shortest));
    if (!ok) {
      ++failures;
      ADD_FAILURE() << text << " for " << std::string_view(shortest, end - shortest);
    }
  }
}

TEST(Utf8, ValidationLossyAndTrim) {
  EXPECT_TRUE(is_valid_utf8("héllo 😀"));
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");  // one truncated character, one replacement
  EXPECT_EQ(utf8_lossy("\xE2\x82x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(trim_white_space("\u3000 \t hi there\u00A0\n"), "hi there");
  EXPECT_EQ(trim_white_space("\u180Ex\u180E"), "\u180Ex\u180E");  // not White_Space
  EXPECT_EQ(trim_white_space("   "), "");
}

// Another program's output in an error text: its end is kept, after a mark of
// how much went, and a character is never split.
TEST(OutsideText, KeepsTheEndAfterAMark) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"short text unchanged", "model is broken", 64, "model is broken"},
      {"exactly the limit", std::string(8, 'x'), 8, std::string(8, 'x')},
      {"the end kept", "0123456789", 4, "[\u2026 6 bytes cut] 6789"},
      // "é" is two bytes: a cut in its middle moves on to the next character.
      {"no split character", "ab\u00e9cd", 3, "[\u2026 4 bytes cut] cd"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_outside_text(c.text, c.limit), c.expected) << c.name;
  // Four MiB of output becomes a few KiB of text that ends as the output did.
  std::string flood(4 << 20, 'y');
  flood += "error: out of memory";
  const std::string cut = cut_outside_text(flood);
  EXPECT_LE(cut.size(), kOutsideTextLimit + 40);
  EXPECT_EQ(cut.rfind("[\u2026 ", 0), 0u);
  EXPECT_EQ(cut.substr(cut.size() - 20), "error: out of memory");
}

TEST(LineEnds, PairsAndLoneCarriageReturns) {
  struct Case {
    std::string_view text, to_line_feed, kept;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a\r\nb", "a\nb", "a\nb"},
           {"a\rb", "a\nb", "a\rb"},
           {"a\r\r\nb", "a\n\nb", "a\r\nb"},
           {"a\n\rb\r", "a\n\nb\n", "a\n\rb\r"},
           {"\r\n\r\n", "\n\n", "\n\n"},
           {"", "", ""},
       }) {
    EXPECT_EQ(normalise_line_ends(c.text), c.to_line_feed) << c.text;
    EXPECT_EQ(normalise_line_ends(c.text, LoneCarriageReturn::Keep), c.kept) << c.text;
  }
}

TEST(Rfc3339, FormatsTheFewestFractionDigits) {
  struct Case {
    std::uint32_t nanos;
    const char* text;
  };
  const Case cases[] = {
      {0, "2025-03-01T09:15:02+00:00"},
      {250'000'000, "2025-03-01T09:15:02.250+00:00"},
      {123'456'000, "2025-03-01T09:15:02.123456+00:00"},
      {1, "2025-03-01T09:15:02.000000001+00:00"},
  };
  for (const auto& c : cases) {
    UnixTime t{1740820502, c.nanos};
    EXPECT_EQ(format_rfc3339_utc(t), c.text);
    EXPECT_EQ(parse_rfc3339(c.text), t);
  }
  EXPECT_EQ(format_rfc3339_utc(UnixTime{0, 0}), "1970-01-01T00:00:00+00:00");
}

TEST(Rfc3339, Parsing) {
  EXPECT_EQ(parse_rfc3339("2025-03-01T10:15:02+01:00"), (UnixTime{1740820502, 0}));
  EXPECT_EQ(parse_rfc3339("2025-03-01t09:15:02Z"), (UnixTime{1740820502, 0}));
  EXPECT_EQ(parse_rfc3339("2025-03-01 09:15:02.1234567891z"), (UnixTime{1740820502, 123456789}));
  EXPECT_EQ(parse_rfc3339("2024-02-29T00:00:00Z")->seconds, 1709164800);
  for (const char* bad : {"2025-02-29T00:00:00Z", "2025-13-01T00:00:00Z", "2025-01-01T24:00:00Z",
                          "2025-01-01T00:00:00", "2025-01-01T00:00:00.Z", "not a date", "",
                          "2025-01-01T00:00:00+0100", "2025-01-01T00:00:00Zx", "9999-99-99T99:99:99Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

TEST(Uuid, RandomVersion4) {
  auto a = new_uuid_v4(), b = new_uuid_v4();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  for (char c : a) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tessaroune-unit-" + new_uuid_v4());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

using WriteFileReplacing = TempDir;

TEST_F(WriteFileReplacing, ReplacesWholeAndLeavesNoTemporary) {
  auto target = dir / "settings.json";
  ASSERT_TRUE(write_file_replacing(target, "first version, longer").ok());
  ASSERT_TRUE(write_file_replacing(target, "second").ok());
  EXPECT_EQ(*read_file(target), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(WriteFileReplacing, FailsOnAFolderInPlaceOrAMissingFolder) {
  fs::create_directory(dir / "history.json");
  auto r = write_file_replacing(dir / "history.json", "[]");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Is a directory (os error 21)");
  EXPECT_FALSE(write_file_replacing(dir / "missing" / "x.json", "[]").ok());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_FALSE(read_file(dir / "nothing").ok());
}

TEST(Runtime, GrowsWhenEveryThreadSleeps) {
  Runtime rt;
  std::atomic<int> done{0};
  // Ten tasks that each wait for all others to have started: only a growing pool finishes.
  std::atomic<int> started{0};
  for (int i = 0; i < 10; ++i) {
    rt.spawn([&] {
      started++;
      while (started.load() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      done++;
    });
  }
  rt.wait_idle();
  EXPECT_EQ(done.load(), 10);
  EXPECT_EQ(rt.spawn_blocking([] { return 42; }).get(), 42);
}

TEST(ManualClock, SleepersWakeOnlyWhenTimeHasPassed) {
  auto clock = std::make_shared<ManualClock>();
  Runtime rt(clock);
  std::atomic<bool> woke{false};
  rt.spawn([&] {
    rt.sleep_for(std::chrono::milliseconds(100));
    woke = true;
  });
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(std::chrono::milliseconds(99));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(woke.load());
  clock->advance(std::chrono::milliseconds(1));
  rt.wait_idle();
  EXPECT_TRUE(woke.load());
}

TEST(Process, RunsWithExplicitEnvironmentAndFolder) {
  using namespace tessaroune::platform;
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "echo \"$GREETING\"; pwd; echo oops >&2; exit 3"};
  spec.environment = std::vector<std::string>{"GREETING=hello there"};
  spec.working_dir = "/tmp";
  auto r = run_process(spec);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->stdout_text, "hello there\n/tmp\n");
  EXPECT_EQ(r->stderr_text, "oops\n");

  spec.args = {"-c", "cat"};
  spec.stdin_data = std::string(300000, 'x');
  r = run_process(spec);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout_text.size(), 300000u);

  spec.stdin_data.reset();
  spec.args = {"-c", "sleep 5"};
  spec.time_limit = std::chrono::milliseconds(100);
  r = run_process(spec);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->success());

  spec.program = "/nonexistent/program";
  r = run_process(spec);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "No such file or directory (os error 2)");
}

TEST(Process, EnvironmentEdits) {
  using namespace tessaroune::platform;
  std::vector<std::string> env{"A=1", "AB=2", "B=x=y"};
  environment_set(env, "A", "3");
  environment_remove(env, "AB");
  EXPECT_EQ(environment_get(env, "A"), "3");
  EXPECT_EQ(environment_get(env, "B"), "x=y");
  EXPECT_FALSE(environment_get(env, "AB"));
}
