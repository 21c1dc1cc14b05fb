#pragma once
// Regular expressions for the transcript rules: a small facade over PCRE2.
//
// Patterns are written in the dialect the rules use:
//   "\s"  any Unicode White_Space character (line feed included, U+180E not),
//   "\b"  a Unicode word boundary, where word characters are Alphabetic, marks (M*),
//         decimal digits (Nd), connector punctuation (Pc) and Join_Control,
//   "\d"  any Unicode decimal digit,
//   "^" / "$" only at the very start / very end of the whole text,
//   "(?i)" Unicode case folding, "(?s)" dot matches line feed, lazy and counted
//   repetition, capturing and non-capturing groups, leftmost-first matching.
// PCRE2's own Unicode classes differ ("\s" takes U+180E; its word characters
// leave out marks and Ⓐ but take ², ½ and ①), so "\s", "\S", "\w", "\W", "\b" and
// "\B" are rewritten into explicit PCRE2 syntax before compiling. Inside a
// character class "\b" keeps its PCRE2 meaning (backspace).
//
// A compiled Regex is immutable and may be shared by any number of threads;
// every thread matches with its own match data and JIT stack.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace tessaroune::services {

// Byte positions [begin, end) in the subject.
struct RegexSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const RegexSpan&) const = default;
};

struct RegexMatch {
  // Index 0 is the whole match, index i capture group i; a group that took
  // no part in the match is empty.
  std::vector<std::optional<RegexSpan>> groups;

  RegexSpan whole() const { return *groups.at(0); }
  // The text of group i in the subject the match came from; empty when the
  // group is unset or does not exist.
  std::string_view group_text(std::string_view subject, std::size_t i) const;
};

// Whether a subject's UTF-8 is checked before matching. `trusted` skips the
// check for a subject the caller has already had checked (for example by an
// earlier call on the same text, edited only at character boundaries); a
// subject that is not valid UTF-8 must then never be passed.
enum class Utf8Check { validate, trusted };

class Regex {
 public:
  // Translates and compiles the pattern (UTF, UCP, "$" only at the end, line
  // feed as the only newline, JIT where available).
  static support::Result<Regex> compile(std::string_view pattern);

  // Every non-overlapping match, scanning left to right and resuming after
  // each match, replaced by `replacement`. In the replacement "$0" to "$9"
  // insert the text of that group (nothing when it is unset or absent); every
  // other character is literal. After an empty match the next match may not
  // be empty at the same position.
  // A pathological subject that trips a match, depth, heap or JIT-stack limit
  // ends the replacement there: what was replaced so far stays, the rest of
  // the text is kept as it is. A subject that is not valid UTF-8 is returned
  // unchanged.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

  // The leftmost match that starts at or after byte `start` (a character
  // boundary; what stands before it still counts for "\b" and lookbehinds),
  // with the positions of its groups; none when nothing matches or a matching
  // limit was reached.
  std::optional<RegexMatch> find(std::string_view subject, std::size_t start = 0,
                                 Utf8Check check = Utf8Check::validate) const;

  // A match that starts exactly at byte `start` (a character boundary), or none.
  std::optional<RegexMatch> match_at(std::string_view subject, std::size_t start,
                                     Utf8Check check = Utf8Check::validate) const;

  std::size_t capture_count() const;
  // The pattern as given to compile (before translation).
  const std::string& pattern() const;

 private:
  struct Code;
  std::optional<RegexMatch> search(std::string_view subject, std::size_t start, Utf8Check check,
                                   bool anchored) const;
  explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
  std::shared_ptr<const Code> code_;
};

// The literal text as a pattern that matches exactly it: every ASCII
// punctuation character is preceded by a backslash.
std::string escape_regex_literal(std::string_view literal);

// The PCRE2 pattern text that `pattern` is compiled to. Fails for constructs
// the translation cannot express ("\W" inside a character class).
support::Result<std::string> translate_regex_pattern(std::string_view pattern);

}  // namespace tessaroune::services
