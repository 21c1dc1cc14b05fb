#include "services/text_rules.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "services/regex.h"
#include "support/utf8.h"

namespace tessaroune::services::text_rules {
namespace {

// Compiles one of the rules' own patterns. They are fixed texts, so a failure
// is a programming error: it is reported with the pattern's failure text and
// the process stops.
Regex must_compile(std::string_view pattern, const char* failure_text) {
  auto compiled = Regex::compile(pattern);
  if (!compiled) {
    std::fprintf(stderr, "%s: %s\n", failure_text, support::format_error_chain(compiled.error()).c_str());
    std::abort();
  }
  return std::move(compiled).value();
}

std::string trimmed(std::string_view text) { return std::string(support::trim_white_space(text)); }

// The pattern of a spoken phrase: its words escaped, joined by runs of white
// space, and held to whole words.
support::Result<Regex> phrase_regex(std::string_view phrase) {
  std::vector<std::string> words;
  std::string word;
  std::size_t pos = 0;
  while (pos < phrase.size()) {
    std::size_t start = pos;
    char32_t c = support::utf8_next(phrase, pos);
    if (support::is_unicode_white_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(phrase.substr(start, pos - start));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  if (words.empty()) return support::Error("a phrase needs at least one word");

  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += "\\s+";
    joined += escape_regex_literal(words[i]);
  }
  return Regex::compile("(?i)\\b" + joined + "\\b").context("valid phrase regex");
}

struct PhraseRule {
  Regex regex;
  std::string_view replacement;
};

std::vector<PhraseRule> compile_phrases(const std::vector<std::pair<std::string_view, std::string_view>>& table) {
  std::vector<PhraseRule> rules;
  for (const auto& [phrase, replacement] : table) {
    auto regex = phrase_regex(phrase);
    if (!regex) {
      std::fprintf(stderr, "valid phrase regex: %s\n", support::format_error_chain(regex.error()).c_str());
      std::abort();
    }
    rules.push_back({std::move(regex).value(), replacement});
  }
  return rules;
}

// Step 1: CRLF and lone CR become LF, then trim.
std::string line_endings(std::string_view text) { return trimmed(support::normalise_line_ends(text)); }

// Step 2: tags the speech-to-text program writes for non-speech sounds.
std::string remove_non_speech_tags(std::string text) {
  static const Regex empty_bracket = must_compile(R"re(\[\s*\])re", "valid empty bracket regex");
  static const Regex underscore_bracket =
      must_compile(R"re((?i)\[\s*_+\s*\])re", "valid underscore bracket regex");
  static const Regex standalone_underscore =
      must_compile(R"re((?i)(^|\s)_+(\s|$))re", "valid standalone underscore regex");
  static const Regex known_noise_tag = must_compile(
      R"re((?i)\[\s*(?:blank[_\s-]*audio|music|noise|laughter|silence|applause|inaudible|background[_\s-]*noise|background[_\s-]*speech)\s*\])re",
      "valid known noise tag regex");
  static const Regex upper_snake_tag =
      must_compile(R"re(\[\s*[A-Z0-9_]{3,}\s*\])re", "valid upper snake tag regex");

  text = empty_bracket.replace_all(text, " ");
  text = underscore_bracket.replace_all(text, " ");
  text = standalone_underscore.replace_all(text, "$1 $2");
  text = known_noise_tag.replace_all(text, " ");
  text = upper_snake_tag.replace_all(text, " ");
  return text;
}

// Step 3: spoken formatting phrases.
std::string spoken_formatting(std::string text) {
  static const std::vector<PhraseRule> rules = compile_phrases({
      {"new paragraph", "\n\n"},
      {"new line", "\n"},
      {"newline", "\n"},
      {"bullet point", "\n- "},
      {"numbered list", "\n1. "},
      {"open bracket", "("},
      {"close bracket", ")"},
  });
  for (const auto& rule : rules) text = rule.regex.replace_all(text, rule.replacement);
  return text;
}

// Step 4: spoken punctuation phrases.
std::string spoken_punctuation(std::string text) {
  static const std::vector<PhraseRule> rules = compile_phrases({
      {"full stop", "."},
      {"period", "."},
      {"question mark", "?"},
      {"comma", ","},
  });
  for (const auto& rule : rules) text = rule.regex.replace_all(text, rule.replacement);
  return text;
}

// Step 6: runs of two or more filler words.
std::string remove_filler_words(std::string text) {
  static const Regex filler = must_compile(R"re((?i)(?:\b(?:um|uh|like)\b[\s,]*){2,})re", "valid filler regex");
  return filler.replace_all(text, " ");
}

// Step 7: dash and dot pauses.
std::string pauses_to_punctuation(std::string text) {
  static const Regex dash_pause = must_compile(R"re(\s+(?:--+|—|–)\s+)re", "valid dash pause regex");
  static const Regex dot_pause = must_compile(R"re(\s*\.\s*\.\s*\.\s*)re", "valid dot pause regex");
  text = dash_pause.replace_all(text, ", ");
  text = dot_pause.replace_all(text, ". ");
  return text;
}

// Step 9: line breaks, bullets and numbered lines, then trim.
std::string line_breaks(std::string text) {
  static const Regex newline = must_compile(R"re([ \t]*\n[ \t]*)re", "valid newline regex");
  static const Regex newline_collapse = must_compile(R"re(\n{3,})re", "valid newline collapse regex");
  static const Regex bullet = must_compile(R"re(\n+\-\s*)re", "valid bullet regex");
  static const Regex numbered = must_compile(R"re(\n1\.\s*)re", "valid numbered regex");
  text = newline.replace_all(text, "\n");
  text = newline_collapse.replace_all(text, "\n\n");
  text = bullet.replace_all(text, "\n- ");
  text = numbered.replace_all(text, "\n1. ");
  return trimmed(text);
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

// The full upper-case mapping in the root locale (never the user's): ß -> SS.
void append_upper(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
    return;
  }
  UChar source[2];
  int32_t source_length = 0;
  U16_APPEND_UNSAFE(source, source_length, static_cast<UChar32>(c));
  UChar upper[16];
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = u_strToUpper(upper, 16, source, source_length, "", &status);
  if (U_FAILURE(status) || length > 16) {
    support::utf8_append(out, c);
    return;
  }
  for (int32_t i = 0; i < length;) {
    UChar32 mapped;
    U16_NEXT(upper, i, length, mapped);
    support::utf8_append(out, static_cast<char32_t>(mapped));
  }
}

// Step 10: the first letter of the text and of each sentence or line upper case.
std::string capitalize_sentence_starts(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  bool capitalize_next = true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = support::utf8_next(text, pos);
    bool alphabetic = is_alphabetic(c);
    if (capitalize_next && alphabetic) {
      append_upper(out, c);
      capitalize_next = false;
      continue;
    }
    out.append(text.substr(start, pos - start));
    if (c == '\n' || c == '.' || c == '!' || c == '?') {
      capitalize_next = true;
    } else if (alphabetic || (c >= '0' && c <= '9')) {
      capitalize_next = false;
    }
  }
  return out;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_folded_equal(char a, char b) { return ascii_lower(a) == ascii_lower(b); }

// Positions found in the ASCII-folded copy of a text are positions in the text
// itself, so the searches below compare folded bytes in place instead of making
// the copy.

// The last occurrence of `needle` in text[0, end), ASCII letters folded.
std::size_t rfind_ascii_folded(std::string_view text, std::size_t end, std::string_view needle) {
  auto hay = text.substr(0, end);
  auto found = std::find_end(hay.begin(), hay.end(), needle.begin(), needle.end(), ascii_folded_equal);
  if (found == hay.end() && !needle.empty()) return std::string_view::npos;
  return static_cast<std::size_t>(found - hay.begin());
}

// Whether the lower-case `needle` stands at text[pos], ASCII letters folded.
bool starts_with_ascii_folded(std::string_view text, std::size_t pos, std::string_view needle) {
  if (text.size() - pos < needle.size()) return false;
  for (std::size_t k = 0; k < needle.size(); ++k) {
    if (ascii_lower(text[pos + k]) != needle[k]) return false;
  }
  return true;
}

// Apostrophes and quotation marks removed from both ends; what lies inside stays.
std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && (text.front() == '\'' || text.front() == '"')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\'' || text.back() == '"')) text.remove_suffix(1);
  return text;
}

// Moves pos back to the start of the UTF-8 character it falls in.
std::size_t char_start(std::string_view text, std::size_t pos) {
  while (pos > 0 && pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

// The most bytes that "replace" and the white-space character after it take.
constexpr std::size_t kReplaceHead = 7 + 4;

std::string apply_replace_commands(std::string text) {
  static const Regex replace_command =
      must_compile(R"re((?is)\breplace\s+(.+?)\s+with\s+([^\n.!?]+))re", "valid regex");
  // Every pass looks for the leftmost command in the whole current text. The
  // search may skip what lies more than "replace" and one white-space
  // character before the first changed byte: had a command started there, it
  // would have been the leftmost match of the previous pass, since it could
  // have run on to that pass's "with".
  std::size_t search_from = 0;
  // The first search checks the UTF-8; every edit after it cuts and inserts
  // whole characters, so the text stays valid.
  Utf8Check check = Utf8Check::validate;
  for (;;) {
    auto match = replace_command.find(text, search_from, check);
    if (!match) return text;
    check = Utf8Check::trusted;
    RegexSpan whole = match->whole();
    std::string old_text(strip_quotes(support::trim_white_space(match->group_text(text, 1))));
    std::string new_text(strip_quotes(support::trim_white_space(match->group_text(text, 2))));
    std::size_t first_change = whole.begin;
    text.erase(whole.begin, whole.end - whole.begin);
    if (!old_text.empty() && !new_text.empty()) {
      std::size_t at = rfind_ascii_folded(text, whole.begin, old_text);
      if (at != std::string_view::npos) {
        text.replace(at, old_text.size(), new_text);
        first_change = at;
      }
    }
    search_from = char_start(text, first_change > kReplaceHead ? first_change - kReplaceHead : 0);
  }
}

bool is_removal_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string apply_delete_commands(std::string text) {
  static constexpr std::string_view kDelete = "delete that";
  static constexpr std::string_view kScratch = "scratch that";
  // Text before the removal is unchanged, so an occurrence can only begin
  // where a phrase could reach across the joint.
  std::size_t search_from = 0;
  for (;;) {
    // The earliest occurrence of either phrase: the one that starts first.
    std::size_t phrase_start = std::string::npos, phrase_end = 0;
    for (std::size_t i = search_from; i < text.size(); ++i) {
      char c = ascii_lower(text[i]);
      if (c == 'd' && starts_with_ascii_folded(text, i, kDelete)) {
        phrase_start = i;
        phrase_end = i + kDelete.size();
        break;
      }
      if (c == 's' && starts_with_ascii_folded(text, i, kScratch)) {
        phrase_start = i;
        phrase_end = i + kScratch.size();
        break;
      }
    }
    if (phrase_start == std::string::npos) return text;
    std::size_t start = 0;
    for (std::size_t i = phrase_start; i > 0; --i) {
      char c = text[i - 1];
      if (c == '\n' || c == '.' || c == '!' || c == '?') {
        start = i;
        break;
      }
    }
    while (start < phrase_start && is_removal_space(text[start])) ++start;
    std::size_t end = phrase_end;
    while (end < text.size() && (is_removal_space(text[end]) || text[end] == ',' || text[end] == '.' ||
                                 text[end] == '!' || text[end] == '?')) {
      ++end;
    }
    text.erase(start, end - start);
    search_from = start > kScratch.size() ? start - kScratch.size() : 0;
  }
}

}  // namespace

std::string replace_phrase_ci(std::string text, std::string_view phrase, std::string_view replacement) {
  auto regex = phrase_regex(phrase);
  if (!regex) return text;
  return regex->replace_all(text, replacement);
}

std::string normalize_spaces(std::string text) {
  static const Regex spaces = must_compile(R"re([ \t]{2,})re", "valid spaces regex");
  static const Regex space_before_mark =
      must_compile(R"re([ \t]+([,.;:!?]))re", "valid punctuation spacing regex");
  static const Regex mark_before_char =
      must_compile(R"re(([,.;:!?])([^\s\n]))re", "valid punctuation spacing regex");
  text = spaces.replace_all(text, " ");
  text = space_before_mark.replace_all(text, "$1");
  text = mark_before_char.replace_all(text, "$1 $2");
  return trimmed(text);
}

namespace {

constexpr std::string_view kActually = "actually";

// The code point that ends just before byte `pos`, and where it starts.
char32_t char_before(std::string_view text, std::size_t pos, std::size_t& start) {
  start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t next = start;
  return support::utf8_next(text, next);
}

// A character of the words around a dashed correction: anything but white space and , . ; ! ?
bool is_correction_word_char(char32_t c) {
  return !support::is_unicode_white_space(c) && c != ',' && c != '.' && c != ';' && c != '!' && c != '?';
}

bool is_correction_dash(char32_t c) { return c == U'\u2014' || c == U'\u2013' || c == U'-'; }

// Where a dashed correction that uses the "actually" at byte `at` would have to
// start: the first byte of the run of word characters before the dash. None
// when no dash stands before this "actually" in the form the pattern needs.
std::optional<std::size_t> dashed_run_start(std::string_view text, std::size_t at) {
  std::size_t pos = at, start = 0;
  while (pos > 0 && support::is_unicode_white_space(char_before(text, pos, start))) pos = start;
  if (pos == 0 || !is_correction_dash(char_before(text, pos, start))) return std::nullopt;
  pos = start;
  while (pos > 0 && support::is_unicode_white_space(char_before(text, pos, start))) pos = start;
  if (pos == 0 || !is_correction_word_char(char_before(text, pos, start))) return std::nullopt;
  while (pos > 0 && is_correction_word_char(char_before(text, pos, start))) pos = start;
  return pos;
}

// Byte positions of every "actually", in any case, followed by a White_Space
// character. None of its letters has a case-folding partner outside ASCII, so
// the folded byte search finds exactly what the patterns' "(?i)actually\s" finds.
std::vector<std::size_t> spoken_actually_positions(std::string_view text) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i + kActually.size() < text.size(); ++i) {
    if (ascii_lower(text[i]) != 'a' || !starts_with_ascii_folded(text, i, kActually)) continue;
    std::size_t pos = i + kActually.size();
    if (support::is_unicode_white_space(support::utf8_next(text, pos))) found.push_back(i);
  }
  return found;
}

// Replace-all of the dashed correction, without letting the engine try every
// start inside a long token.
//
// A match is: a run of word characters, white space, a dash, white space,
// "actually", white space, a word. Walking back from its "actually" over that
// shape leads to a single run of word characters, the only run in which the
// match can start, and the first word of the match always ends where that walk
// stopped. Within the run, a later start can only take a shorter first word
// with the same ending, so if the first start with a word boundary fails, the
// whole run fails. So each "actually" costs one boundary search and one
// anchored match, instead of a failed attempt at every character before it.
std::string replace_dashed_corrections(const std::string& text, const std::vector<std::size_t>& actually) {
  static const Regex dashed = must_compile(
      R"re((?i)\b([^\s,.;!?]+)\s*(?:—|–|-)\s*actually\s+([^\s,.;!?]+)\b)re", "valid dashed-actually regex");
  static const Regex boundary = must_compile(R"re(\b)re", "valid dashed-actually regex");
  std::string out;
  std::size_t copied = 0;  // text before this is in out
  std::size_t pos = 0;     // no match may start before this
  Utf8Check check = Utf8Check::validate;
  for (std::size_t at : actually) {
    if (at <= pos) continue;  // its first word would have to start before pos
    auto run_start = dashed_run_start(text, at);
    if (!run_start) continue;
    auto first_boundary = boundary.find(text, std::max(*run_start, pos), check);
    if (!first_boundary) break;  // no boundary anywhere further on: no match can start
    check = Utf8Check::trusted;
    std::size_t start = first_boundary->whole().begin;
    if (start >= at) continue;
    auto match = dashed.match_at(text, start, check);
    if (!match) continue;
    RegexSpan whole = match->whole();
    out.append(text, copied, whole.begin - copied);
    out.append(match->group_text(text, 2));
    copied = pos = whole.end;
  }
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace

std::string apply_self_corrections(std::string text) {
  static const Regex numeric = must_compile(
      R"re((?i)\b(\d{1,2}(?::\d{2})?)\s+actually\s+(\d{1,2}(?::\d{2})?)\b)re", "valid numeric-actually regex");
  // Both "actually" corrections need a spoken "actually"; most dictations have none.
  std::vector<std::size_t> actually = spoken_actually_positions(text);
  if (!actually.empty()) {
    text = replace_dashed_corrections(text, actually);
    text = numeric.replace_all(text, "$2");
  }
  text = apply_replace_commands(std::move(text));
  return apply_delete_commands(std::move(text));
}

std::string apply_transcript_rules(std::string_view raw, const types::RulesConfig& rules) {
  std::string text = line_endings(raw);
  if (text.empty()) return text;
  text = remove_non_speech_tags(std::move(text));
  if (rules.spoken_formatting_rules) text = spoken_formatting(std::move(text));
  if (rules.detect_spoken_punctuation) text = spoken_punctuation(std::move(text));
  if (rules.self_correction_rules) text = apply_self_corrections(std::move(text));
  if (rules.remove_filler_words) text = remove_filler_words(std::move(text));
  if (rules.convert_pauses_to_punctuation) text = pauses_to_punctuation(std::move(text));
  const bool normalize = rules.normalize_spaces;
  if (normalize) text = normalize_spaces(std::move(text));
  if (rules.smart_newline_handling) text = line_breaks(std::move(text));
  if (rules.capitalize_sentence_starts) text = capitalize_sentence_starts(text);
  if (normalize) text = normalize_spaces(std::move(text));
  return trimmed(text);
}

}  // namespace tessaroune::services::text_rules
