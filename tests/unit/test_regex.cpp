#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <unicode/uchar.h>

#include <cstdint>
#include <vector>

#include "services/regex.h"
#include "support/utf8.h"

using tessaroune::services::escape_regex_literal;
using tessaroune::services::Regex;

namespace {

Regex compiled(const std::string& pattern) {
  auto regex = Regex::compile(pattern);
  EXPECT_TRUE(regex.ok()) << pattern << ": "
                          << (regex.ok() ? "" : tessaroune::support::format_error_chain(regex.error()));
  return std::move(regex).value();
}

std::optional<std::string> first_match(const std::string& pattern, const std::string& subject) {
  auto match = compiled(pattern).find(subject);
  if (!match) return std::nullopt;
  return std::string(match->group_text(subject, 0));
}

}  // namespace

// The rules' dialect where it differs from PCRE2's defaults, and the places where
// the rewriting of "\s" and "\b" could go wrong.
TEST(Regex, EngineSemantics) {
  struct Case {
    const char* pattern;
    const char* subject;
    std::optional<std::string> match;
  };
  const Case cases[] = {
      // "\s" is White_Space: U+180E (Mongolian vowel separator) is not, U+3000 and LF are.
      {R"(\s)", "a\u180Eb", std::nullopt},
      {R"(\s)", "a\u3000b", "\u3000"},
      {R"(\s)", "a\nb", "\n"},
      {R"([\s])", "\u180E", std::nullopt},
      {R"([^\s]+)", "\u180E x", "\u180E"},
      {R"([^\s,]+)", ", \u00A0a", "a"},
      {R"(\S+)", " \u180E ", "\u180E"},
      {R"([_\s-]+)", "x_ -y", "_ -"},
      // "\b": word characters are Alphabetic, marks, Nd, Pc and Join_Control.
      {R"(\bab\b)", "x ab y", "ab"},
      {R"(\bab\b)", "ab\u0301", std::nullopt},  // combining mark after a letter
      {R"(\bab\b)", "\u0301ab", std::nullopt},
      {R"(\bab\b)", "ab\u00B2", "ab"},  // superscript two is no word character
      {R"(\bab\b)", "ab\u00BD", "ab"},  // one half
      {R"(\bab\b)", "ab\u2460", "ab"},  // circled digit one
      {R"(\bab\b)", "ab\u24B6", std::nullopt},  // circled A is Alphabetic
      {R"(\bab\b)", "ab_", std::nullopt},
      {R"(\bab\b)", "ab\u200D", std::nullopt},  // zero-width joiner
      {R"(\bab\b)", "ab\u0663", std::nullopt},  // Arabic-Indic digit three
      {R"(x\b)", "x\u00B2", "x"},
      {R"(\bx)", "\u00B2x", "x"},
      {R"(\ba?)", "\u00B2", std::nullopt},  // no boundary anywhere, even for an empty match
      {R"((?:\b\w+\b\W*){2})", "one two", "one two"},
      {R"(\Bb)", "ab", "b"},
      {R"(\w+)", "ab\u0301c\u00B2", "ab\u0301c"},
      {R"([\w]+)", "\u00B2ab\u0301", "ab\u0301"},
      {R"(\W)", "ab\u00B2", "\u00B2"},
      // "$" only at the very end, "^" only at the very start.
      {R"(a$)", "a\n", std::nullopt},
      {R"(a$)", "ba", "a"},
      {R"(^b)", "a\nb", std::nullopt},
      // Unicode case folding and digits.
      {R"((?i)k)", "\u212A", "\u212A"},  // Kelvin sign
      {R"((?i)\bback\b)", "BAC\u212A", "BAC\u212A"},
      {R"(\d+)", "x\u06634", "\u06634"},
      {R"((?s)a.b)", "a\nb", "a\nb"},
      {R"(a.b)", "a\nb", std::nullopt},
      {R"(a+?)", "aaa", "a"},
      {R"(a{2,})", "aaaa", "aaaa"},
      // Escaped backslashes and other escapes keep their meaning.
      {R"(\\s)", "a\\sb", "\\s"},
      {R"(\\\s)", "\\ x", "\\ "},
      {R"(\\b)", "\\b", "\\b"},
      {R"([\b])", "a\bb", "\b"},  // backspace inside a class
      {R"(\Q\s\b\E)", "x\\s\\b", "\\s\\b"},
      {R"(\x{41}\b)", "A\u0301 A", "A"},
      {R"([[:alpha:]\s]+)", "ab c!", "ab c"},
      {R"([]\s]+)", "x] ]", "] ]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_match(c.pattern, c.subject), c.match) << c.pattern << " on " << c.subject;
  }
}

// "\b" and "\s" against the Unicode properties themselves (through ICU, not
// PCRE2's tables), on strings mixed from characters where the two disagree.
TEST(Regex, BoundaryAndSpaceFollowUnicodeProperties) {
  const char* alphabet[] = {"a", "Z", "5", "_", "\u0301", "\u00B2", "\u00BD", "\u2460", "\u24B6",
                            "\u200D", "\u0663", " ", "-", "\u180E", "\u00A0", "\u00E9", "\u4E2D", "\n"};
  auto is_word = [](char32_t c) {
    auto u = static_cast<UChar32>(c);
    return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_hasBinaryProperty(u, UCHAR_JOIN_CONTROL) ||
           (U_GET_GC_MASK(u) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
  };
  Regex boundary = compiled(R"(\b)");
  Regex space = compiled(R"(\s)");
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  for (int round = 0; round < 300; ++round) {
    std::string subject;
    std::vector<char32_t> chars;
    for (unsigned n = next() % 9; n > 0; --n) {
      const char* piece = alphabet[next() % std::size(alphabet)];
      subject += piece;
      std::size_t pos = 0;
      chars.push_back(tessaroune::support::utf8_next(piece, pos));
    }
    std::string boundaries, spaces;
    std::size_t pos = 0;
    for (std::size_t i = 0; i <= chars.size(); ++i) {
      bool before = i > 0 && is_word(chars[i - 1]);
      bool after = i < chars.size() && is_word(chars[i]);
      if (before != after) boundaries += '|';
      if (i == chars.size()) break;
      std::size_t start = pos;
      tessaroune::support::utf8_next(subject, pos);
      boundaries += subject.substr(start, pos - start);
      spaces += tessaroune::support::is_unicode_white_space(chars[i]) ? std::string("_")
                                                                       : subject.substr(start, pos - start);
    }
    EXPECT_EQ(boundary.replace_all(subject, "|"), boundaries) << subject;
    EXPECT_EQ(space.replace_all(subject, "_"), spaces) << subject;
  }
}

TEST(Regex, FindReportsGroupPositions) {
  Regex regex = compiled(R"((a)|(b)(c)?)");
  auto match = regex.find("xxbz");
  ASSERT_TRUE(match.has_value());
  ASSERT_EQ(match->groups.size(), 4u);
  EXPECT_EQ(match->whole().begin, 2u);
  EXPECT_EQ(match->whole().end, 3u);
  EXPECT_FALSE(match->groups[1].has_value());
  EXPECT_EQ(match->group_text("xxbz", 2), "b");
  EXPECT_FALSE(match->groups[3].has_value());
  EXPECT_EQ(match->group_text("xxbz", 3), "");
  EXPECT_EQ(match->group_text("xxbz", 9), "");
  EXPECT_FALSE(regex.find("xyz").has_value());
}

TEST(Regex, ReplaceAll) {
  struct Case {
    const char* pattern;
    const char* replacement;
    const char* subject;
    const char* expected;
  };
  const Case cases[] = {
      {R"((a)|(b))", "[$1$2]", "abc", "[a][b]c"},  // an unset group inserts nothing
      {R"((a))", "<$2$0>", "xa", "x<a>"},           // an absent group inserts nothing
      {R"((a))", "$$1 $x \\1", "a", "$a $x \\1"},     // anything but $digit is literal
      {R"(x*)", "-", "abc", "-a-b-c-"},             // empty matches
      {R"(x*)", "-", "\u00E9", "-\u00E9-"},         // ... step over whole characters
      {R"(\s+)", " ", "a \u180E\u2003b", "a \u180E b"},
      {R"((?i)(^|\s)_+(\s|$))", "$1 $2", "hi ___ there", "hi   there"},
      {R"(\bcat\b)", "dog", "cat concat cat\u0301 cat", "dog concat cat\u0301 dog"},
      {R"(nothing)", "x", "no match here", "no match here"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compiled(c.pattern).replace_all(c.subject, c.replacement), c.expected) << c.pattern;
  }
}

// A pathological subject ends the replacement where the limit was hit: what was
// replaced stays, the rest of the text is kept, nothing throws.
TEST(Regex, MatchLimitEndsTheReplacement) {
  const std::string subject = "x" + std::string(40, 'a') + "b";
  Regex regex = compiled(R"(x|(a+)+$)");
  EXPECT_EQ(regex.replace_all(subject, "y"), "y" + subject.substr(1));
  EXPECT_FALSE(compiled(R"((a+)+$)").find(subject).has_value());
}

TEST(Regex, InvalidUtf8SubjectIsLeftAlone) {
  const std::string subject = "a\xFF" "a";
  Regex regex = compiled("a");
  EXPECT_EQ(regex.replace_all(subject, "b"), subject);
  EXPECT_FALSE(regex.find(subject).has_value());
}

TEST(Regex, EscapedLiteralMatchesItself) {
  const std::string literals[] = {"a.b*c+d?e", "^$|()[]{}", "\\s\\b\\Q", "/-#&~'\"`,;:!<>=%@",
                                  "n\u00E9e", "x y"};
  for (const auto& literal : literals) {
    Regex regex = compiled(escape_regex_literal(literal));
    const std::string subject = "zz" + literal + "zz";
    auto match = regex.find(subject);
    ASSERT_TRUE(match.has_value()) << literal;
    EXPECT_EQ(match->group_text(subject, 0), literal);
  }
}

TEST(Regex, InvalidPatternsAreErrors) {
  for (const char* pattern : {"(", "a\\", "[a", R"([\W])", "a{2,1}"}) {
    EXPECT_FALSE(Regex::compile(pattern).ok()) << pattern;
  }
}
