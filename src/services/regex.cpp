#include "services/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/uchar.h>
#include <unicode/uset.h>

#include <cstdio>
#include <string>

namespace tessaroune::services {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void append_code_point(std::string& out, UChar32 c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(c));
  out += buf;
}

// The White_Space set as character-class items ("\x{9}-\x{D}\x{20}..."), taken
// from ICU so that it follows the same Unicode data as the rest of the rules.
const std::string& white_space_items() {
  static const std::string items = [] {
    std::string out;
    UErrorCode status = U_ZERO_ERROR;
    USet* set = uset_openEmpty();
    uset_applyIntPropertyValue(set, UCHAR_WHITE_SPACE, 1, &status);
    if (U_SUCCESS(status)) {
      int32_t count = uset_getItemCount(set);
      for (int32_t i = 0; i < count; ++i) {
        UChar32 start = 0, end = 0;
        UErrorCode item_status = U_ZERO_ERROR;
        if (uset_getItem(set, i, &start, &end, nullptr, 0, &item_status) != 0) continue;
        append_code_point(out, start);
        if (end != start) {
          out += '-';
          append_code_point(out, end);
        }
      }
    }
    uset_close(set);
    if (out.empty()) {
      // ICU without property data: the White_Space list of Unicode 15.
      out = "\\x{9}-\\x{D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
            "\\x{202F}\\x{205F}\\x{3000}";
    }
    return out;
  }();
  return items;
}

// Word characters of the Unicode word boundary, as character-class items.
constexpr std::string_view kWordItems = "\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}";

std::string word_class() { return "[" + std::string(kWordItems) + "]"; }

// Copies p[i] up to and including the first of `stops` (or to the end).
void copy_through(std::string_view p, std::size_t& i, std::string_view stops, std::string& out) {
  std::size_t j = p.find_first_of(stops, i);
  std::size_t stop = j == std::string_view::npos ? p.size() : j + 1;
  out.append(p.substr(i, stop - i));
  i = stop;
}

// Copies a delimited argument of an escape ("{...}", "<...>", "'...'") when one starts at p[i].
bool copy_delimited(std::string_view p, std::size_t& i, std::string& out) {
  if (i >= p.size()) return false;
  char open = p[i];
  char close = open == '{' ? '}' : open == '<' ? '>' : open == '\'' ? '\'' : '\0';
  if (close == '\0') return false;
  std::size_t j = p.find(close, i + 1);
  std::size_t stop = j == std::string_view::npos ? p.size() : j + 1;
  out.append(p.substr(i, stop - i));
  i = stop;
  return true;
}

}  // namespace

support::Result<std::string> translate_regex_pattern(std::string_view p) {
  const std::string& ws = white_space_items();
  const std::string word = word_class();
  const std::string not_word = "[^" + std::string(kWordItems) + "]";
  const std::string boundary =
      "(?:(?<=" + word + ")(?!" + word + ")|(?<!" + word + ")(?=" + word + "))";
  const std::string non_boundary =
      "(?:(?<=" + word + ")(?=" + word + ")|(?<!" + word + ")(?!" + word + "))";

  std::string out;
  out.reserve(p.size() * 4);
  bool in_class = false;
  std::size_t class_first = 0;  // a ']' here is a literal, not the end of the class
  // True when the last thing copied was an unescaped ASCII letter or digit
  // outside a class: the character before the current position is then
  // certainly a word character, and "\b" needs only its forward half.
  bool after_word_literal = false;
  std::size_t i = 0;

  // A class escape copied into an open class: a hyphen right after it is a
  // literal (it cannot start a range from a class), so keep it literal once
  // the escape has become a list of ranges.
  auto keep_hyphen_literal = [&] {
    if (i < p.size() && p[i] == '-') {
      out += "\\-";
      ++i;
    }
  };

  while (i < p.size()) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) {
        out += c;  // PCRE2 reports the dangling backslash
        ++i;
        break;
      }
      char e = p[i + 1];
      std::size_t escape_start = i;
      i += 2;
      bool was_after_word = after_word_literal;
      after_word_literal = false;
      switch (e) {
        case 's':
          out += in_class ? ws : "[" + ws + "]";
          if (in_class) keep_hyphen_literal();
          break;
        case 'S':
          out += in_class ? std::string("\\P{White_Space}") : "[^" + ws + "]";
          break;
        case 'w':
          out += in_class ? std::string(kWordItems) : word;
          if (in_class) keep_hyphen_literal();
          break;
        case 'W':
          if (in_class) {
            return support::Error("\\W inside a character class is not supported (at offset " +
                                  std::to_string(escape_start) + ")");
          }
          out += not_word;
          break;
        case 'b':
          if (in_class) {
            out += "\\b";
          } else if (was_after_word) {
            out += "(?!" + word + ")";
          } else if (i < p.size() && is_ascii_alnum(p[i]) &&
                     (i + 1 >= p.size() || (p[i + 1] != '?' && p[i + 1] != '*' && p[i + 1] != '{'))) {
            // The next character is a literal letter or digit that must match.
            out += "(?<!" + word + ")";
          } else {
            out += boundary;
          }
          break;
        case 'B':
          out += in_class ? std::string("\\B") : non_boundary;
          break;
        case 'Q': {
          std::size_t end = p.find("\\E", i);
          std::size_t stop = end == std::string_view::npos ? p.size() : end + 2;
          out.append(p.substr(escape_start, stop - escape_start));
          i = stop;
          break;
        }
        case 'x':
          out += "\\x";
          if (!copy_delimited(p, i, out)) {
            for (int k = 0; k < 2 && i < p.size() && is_hex_digit(p[i]); ++k) out += p[i++];
          }
          break;
        case 'o':
        case 'N':
        case 'p':
        case 'P':
          out += '\\';
          out += e;
          if (!copy_delimited(p, i, out) && (e == 'p' || e == 'P') && i < p.size()) out += p[i++];
          break;
        case 'g':
        case 'k':
          out += '\\';
          out += e;
          if (!copy_delimited(p, i, out)) {
            if (i < p.size() && (p[i] == '+' || p[i] == '-')) out += p[i++];
            while (i < p.size() && p[i] >= '0' && p[i] <= '9') out += p[i++];
          }
          break;
        case 'c':
          out += "\\c";
          if (i < p.size()) out += p[i++];
          break;
        default:
          out += '\\';
          out += e;
          if (e >= '0' && e <= '9') {
            while (i < p.size() && p[i] >= '0' && p[i] <= '9') out += p[i++];
          }
          break;
      }
      continue;
    }

    if (in_class) {
      if (c == '[' && i + 1 < p.size() && (p[i + 1] == ':' || p[i + 1] == '.' || p[i + 1] == '=')) {
        // A POSIX class such as [:alpha:]: its closing bracket does not end the class.
        char kind = p[i + 1];
        std::size_t end = p.find(std::string{kind, ']'}, i + 2);
        std::size_t stop = end == std::string_view::npos ? i + 1 : end + 2;
        out.append(p.substr(i, stop - i));
        i = stop;
        continue;
      }
      if (c == ']' && i != class_first) in_class = false;
      out += c;
      ++i;
      continue;
    }

    after_word_literal = false;
    if (c == '[') {
      in_class = true;
      out += c;
      ++i;
      if (i < p.size() && p[i] == '^') out += p[i++];
      class_first = i;
      continue;
    }
    if (c == '(' && i + 1 < p.size() && (p[i + 1] == '?' || p[i + 1] == '*')) {
      if (p[i + 1] == '*') {
        copy_through(p, i, ":)", out);  // (*VERB) or (*alpha_assertion:
        continue;
      }
      if (p.substr(i, 3) == "(?#") {
        copy_through(p, i, ")", out);
        continue;
      }
      if (p.substr(i, 4) == "(?<=" || p.substr(i, 4) == "(?<!") {
        out.append(p.substr(i, 4));
        i += 4;
        continue;
      }
      if (i + 2 < p.size() && (p[i + 2] == '=' || p[i + 2] == '!' || p[i + 2] == ':' ||
                               p[i + 2] == '>' || p[i + 2] == '|')) {
        out.append(p.substr(i, 3));
        i += 3;
        continue;
      }
      if (i + 2 < p.size() && p[i + 2] == '(') {
        // Conditional group: a reference condition is copied whole, an
        // assertion condition is translated like any other group.
        out.append(p.substr(i, 3));
        i += 3;
        if (i < p.size() && p[i] != '?' && p[i] != '*') copy_through(p, i, ")", out);
        continue;
      }
      // Options, named groups, references and recursion: (?i) (?is: (?<name> (?P=name) (?&name) (?1)
      copy_through(p, i, "):>'", out);
      continue;
    }
    if (c == '{') {
      // A counted repetition: its digits are not literals.
      std::size_t end = p.find('}', i);
      std::size_t stop = end == std::string_view::npos ? i + 1 : end + 1;
      out.append(p.substr(i, stop - i));
      i = stop;
      continue;
    }
    after_word_literal = is_ascii_alnum(c);
    out += c;
    ++i;
  }
  return out;
}

std::string escape_regex_literal(std::string_view literal) {
  std::string out;
  out.reserve(literal.size() * 2);
  for (char c : literal) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !is_ascii_alnum(c) && u > 0x20 && u != 0x7F) out += '\\';
    out += c;
  }
  return out;
}

std::string_view RegexMatch::group_text(std::string_view subject, std::size_t i) const {
  if (i >= groups.size() || !groups[i]) return {};
  return subject.substr(groups[i]->begin, groups[i]->end - groups[i]->begin);
}

struct Regex::Code {
  std::string pattern;
  pcre2_code* code = nullptr;
  std::uint32_t capture_count = 0;
  ~Code() { pcre2_code_free(code); }
};

namespace {

// Per-thread matching resources: dictations may run their rules concurrently,
// and a match data block or JIT stack must not be shared between threads.
struct ThreadMatchState {
  pcre2_match_data* data = nullptr;
  std::uint32_t pairs = 0;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;

  ThreadMatchState() {
    context = pcre2_match_context_create(nullptr);
    jit_stack = pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
    if (context && jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
  }
  ~ThreadMatchState() {
    pcre2_match_data_free(data);
    pcre2_jit_stack_free(jit_stack);
    pcre2_match_context_free(context);
  }
  ThreadMatchState(const ThreadMatchState&) = delete;
  ThreadMatchState& operator=(const ThreadMatchState&) = delete;

  pcre2_match_data* data_for(std::uint32_t capture_count) {
    std::uint32_t needed = capture_count + 1;
    if (!data || pairs < needed) {
      pcre2_match_data_free(data);
      pairs = needed < 16 ? 16 : needed;
      data = pcre2_match_data_create(pairs, nullptr);
    }
    return data;
  }
};

ThreadMatchState& thread_match_state() {
  thread_local ThreadMatchState state;
  return state;
}

std::size_t next_char_boundary(std::string_view s, std::size_t pos) {
  ++pos;
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

// A replacement text cut into literal runs and group references.
struct ReplacementPiece {
  std::string_view literal;
  int group = -1;
};

std::vector<ReplacementPiece> parse_replacement(std::string_view replacement) {
  std::vector<ReplacementPiece> pieces;
  std::size_t run = 0;
  for (std::size_t i = 0; i < replacement.size(); ++i) {
    if (replacement[i] == '$' && i + 1 < replacement.size() && replacement[i + 1] >= '0' &&
        replacement[i + 1] <= '9') {
      if (i > run) pieces.push_back({replacement.substr(run, i - run), -1});
      pieces.push_back({{}, replacement[i + 1] - '0'});
      ++i;
      run = i + 1;
    }
  }
  if (run < replacement.size()) pieces.push_back({replacement.substr(run), -1});
  return pieces;
}

}  // namespace

support::Result<Regex> Regex::compile(std::string_view pattern) {
  auto translated = translate_regex_pattern(pattern);
  if (!translated) return std::move(translated).error().context("invalid regular expression");
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  if (!context) return support::Error("out of memory while compiling a regular expression");
  pcre2_set_newline(context, PCRE2_NEWLINE_LF);
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated->data()), translated->size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error_code,
                                   &error_offset, context);
  pcre2_compile_context_free(context);
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error_code, message, sizeof message);
    return support::Error("invalid regular expression `" + std::string(pattern) + "`: " +
                          reinterpret_cast<const char*>(message) + " (at offset " +
                          std::to_string(error_offset) + " of the translated pattern)");
  }
  // Without JIT support the interpreter matches the same way, only slower.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  auto compiled = std::make_shared<Code>();
  compiled->pattern = std::string(pattern);
  compiled->code = code;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &compiled->capture_count);
  return Regex(std::move(compiled));
}

std::size_t Regex::capture_count() const { return code_->capture_count; }
const std::string& Regex::pattern() const { return code_->pattern; }

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  ThreadMatchState& state = thread_match_state();
  pcre2_match_data* data = state.data_for(code_->capture_count);
  if (!data) return std::string(subject);
  const auto* bytes = reinterpret_cast<PCRE2_SPTR>(subject.data());
  const std::vector<ReplacementPiece> pieces = parse_replacement(replacement);

  std::string out;
  std::size_t copied = 0;  // subject bytes before this are already in out
  std::size_t pos = 0;
  std::uint32_t retry_options = 0;  // set after an empty match
  bool checked = false;             // the subject's UTF-8 is checked on the first call only
  while (pos <= subject.size()) {
    std::uint32_t options = retry_options | (checked ? PCRE2_NO_UTF_CHECK : 0);
    int rc = pcre2_match(code_->code, bytes, subject.size(), pos, options, data, state.context);
    checked = true;
    if (rc == PCRE2_ERROR_NOMATCH && retry_options != 0) {
      // No non-empty match at the place of the empty one: move on by one character.
      retry_options = 0;
      if (pos >= subject.size()) break;
      pos = next_char_boundary(subject, pos);
      continue;
    }
    if (rc < 0) break;  // no further match, or a limit was reached: stop here
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    std::size_t start = ovector[0], end = ovector[1];
    if (out.empty()) out.reserve(subject.size() + 16);
    out.append(subject.substr(copied, start - copied));
    for (const auto& piece : pieces) {
      if (piece.group < 0) {
        out.append(piece.literal);
      } else if (static_cast<std::uint32_t>(piece.group) <= code_->capture_count &&
                 ovector[2 * piece.group] != PCRE2_UNSET) {
        out.append(subject.substr(ovector[2 * piece.group],
                                  ovector[2 * piece.group + 1] - ovector[2 * piece.group]));
      }
    }
    copied = end;
    pos = end;
    retry_options = start == end ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
  }
  if (copied == 0 && out.empty()) return std::string(subject);
  out.append(subject.substr(copied));
  return out;
}

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t start, Utf8Check check,
                                        bool anchored) const {
  if (start > subject.size()) return std::nullopt;
  ThreadMatchState& state = thread_match_state();
  pcre2_match_data* data = state.data_for(code_->capture_count);
  if (!data) return std::nullopt;
  std::uint32_t options = (check == Utf8Check::trusted ? PCRE2_NO_UTF_CHECK : 0) | (anchored ? PCRE2_ANCHORED : 0);
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                       options, data, state.context);
  if (rc < 0) return std::nullopt;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  RegexMatch match;
  match.groups.resize(code_->capture_count + 1);
  for (std::uint32_t g = 0; g <= code_->capture_count; ++g) {
    if (ovector[2 * g] != PCRE2_UNSET) match.groups[g] = RegexSpan{ovector[2 * g], ovector[2 * g + 1]};
  }
  return match;
}

std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t start, Utf8Check check) const {
  return search(subject, start, check, false);
}

std::optional<RegexMatch> Regex::match_at(std::string_view subject, std::size_t start, Utf8Check check) const {
  return search(subject, start, check, true);
}

}  // namespace tessaroune::services
