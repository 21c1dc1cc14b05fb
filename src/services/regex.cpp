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

namespace {

// Rewrites a pattern for PCRE2, one construct at a time: escapes (the Unicode
// classes and word boundaries), the inside of a character class, groups and
// counted repetitions are each copied by a step of their own.
class PatternTranslator {
 public:
  explicit PatternTranslator(std::string_view pattern) : p_(pattern) { out_.reserve(p_.size() * 4); }

  support::Result<std::string> run() {
    while (i_ < p_.size()) {
      if (p_[i_] == '\\') {
        if (i_ + 1 >= p_.size()) {
          out_ += p_[i_++];  // PCRE2 reports the dangling backslash
          break;
        }
        if (support::Status s = escape(); !s) return std::move(s).error();
      } else if (in_class_) {
        class_item();
      } else {
        outside_class();
      }
    }
    return std::move(out_);
  }

 private:
  // An escape at p_[i_] (a backslash and at least one more character).
  support::Status escape() {
    const char e = p_[i_ + 1];
    const std::size_t escape_start = i_;
    i_ += 2;
    const bool was_after_word = after_word_literal_;
    after_word_literal_ = false;
    switch (e) {
      case 's':
        out_ += in_class_ ? ws_ : "[" + ws_ + "]";
        if (in_class_) keep_hyphen_literal();
        break;
      case 'S':
        out_ += in_class_ ? std::string("\\P{White_Space}") : "[^" + ws_ + "]";
        break;
      case 'w':
        out_ += in_class_ ? std::string(kWordItems) : word_;
        if (in_class_) keep_hyphen_literal();
        break;
      case 'W':
        if (in_class_) {
          return support::Error("\\W inside a character class is not supported (at offset " +
                                std::to_string(escape_start) + ")");
        }
        out_ += "[^" + std::string(kWordItems) + "]";
        break;
      case 'b':
        word_boundary(was_after_word);
        break;
      case 'B':
        out_ += in_class_ ? std::string("\\B") : non_boundary_;
        break;
      case 'Q': {
        const std::size_t end = p_.find("\\E", i_);
        const std::size_t stop = end == std::string_view::npos ? p_.size() : end + 2;
        out_.append(p_.substr(escape_start, stop - escape_start));
        i_ = stop;
        break;
      }
      default:
        copy_escape(e);
        break;
    }
    return {};
  }

  // "\b": where the character before is known to be a word character, or the
  // next one is a literal letter or digit that must match, one half of the
  // boundary test is enough.
  void word_boundary(bool was_after_word) {
    if (in_class_) {
      out_ += "\\b";
    } else if (was_after_word) {
      out_ += "(?!" + word_ + ")";
    } else if (i_ < p_.size() && is_ascii_alnum(p_[i_]) &&
               (i_ + 1 >= p_.size() || (p_[i_ + 1] != '?' && p_[i_ + 1] != '*' && p_[i_ + 1] != '{'))) {
      out_ += "(?<!" + word_ + ")";
    } else {
      out_ += boundary_;
    }
  }

  // Every other escape is copied as it stands, with its argument.
  void copy_escape(char e) {
    out_ += '\\';
    out_ += e;
    switch (e) {
      case 'x':
        if (!copy_delimited(p_, i_, out_)) {
          for (int k = 0; k < 2 && i_ < p_.size() && is_hex_digit(p_[i_]); ++k) out_ += p_[i_++];
        }
        break;
      case 'o':
      case 'N':
      case 'p':
      case 'P':
        if (!copy_delimited(p_, i_, out_) && (e == 'p' || e == 'P') && i_ < p_.size()) out_ += p_[i_++];
        break;
      case 'g':
      case 'k':
        if (!copy_delimited(p_, i_, out_)) {
          if (i_ < p_.size() && (p_[i_] == '+' || p_[i_] == '-')) out_ += p_[i_++];
          copy_digits();
        }
        break;
      case 'c':
        if (i_ < p_.size()) out_ += p_[i_++];
        break;
      default:
        if (e >= '0' && e <= '9') copy_digits();
        break;
    }
  }

  void copy_digits() {
    while (i_ < p_.size() && p_[i_] >= '0' && p_[i_] <= '9') out_ += p_[i_++];
  }

  // A class escape copied into an open class: a hyphen right after it is a
  // literal (it cannot start a range from a class), so keep it literal once
  // the escape has become a list of ranges.
  void keep_hyphen_literal() {
    if (i_ < p_.size() && p_[i_] == '-') {
      out_ += "\\-";
      ++i_;
    }
  }

  // One character inside a class, or a POSIX class such as [:alpha:], whose
  // closing bracket does not end the class.
  void class_item() {
    const char c = p_[i_];
    if (c == '[' && i_ + 1 < p_.size() && (p_[i_ + 1] == ':' || p_[i_ + 1] == '.' || p_[i_ + 1] == '=')) {
      const char kind = p_[i_ + 1];
      const std::size_t end = p_.find(std::string{kind, ']'}, i_ + 2);
      const std::size_t stop = end == std::string_view::npos ? i_ + 1 : end + 2;
      out_.append(p_.substr(i_, stop - i_));
      i_ = stop;
      return;
    }
    if (c == ']' && i_ != class_first_) in_class_ = false;
    out_ += c;
    ++i_;
  }

  void outside_class() {
    const char c = p_[i_];
    after_word_literal_ = false;
    if (c == '[') {
      in_class_ = true;
      out_ += p_[i_++];
      if (i_ < p_.size() && p_[i_] == '^') out_ += p_[i_++];
      class_first_ = i_;
    } else if (c == '(' && i_ + 1 < p_.size() && (p_[i_ + 1] == '?' || p_[i_ + 1] == '*')) {
      group_start();
    } else if (c == '{') {
      // A counted repetition: its digits are not literals.
      const std::size_t end = p_.find('}', i_);
      const std::size_t stop = end == std::string_view::npos ? i_ + 1 : end + 1;
      out_.append(p_.substr(i_, stop - i_));
      i_ = stop;
    } else {
      after_word_literal_ = is_ascii_alnum(c);
      out_ += c;
      ++i_;
    }
  }

  // The opening of a group with a "(?" or "(*" prefix, copied as one piece.
  void group_start() {
    if (p_[i_ + 1] == '*') {
      copy_through(p_, i_, ":)", out_);  // (*VERB) or (*alpha_assertion:
      return;
    }
    if (p_.substr(i_, 3) == "(?#") {
      copy_through(p_, i_, ")", out_);
      return;
    }
    if (p_.substr(i_, 4) == "(?<=" || p_.substr(i_, 4) == "(?<!") {
      out_.append(p_.substr(i_, 4));
      i_ += 4;
      return;
    }
    const char third = i_ + 2 < p_.size() ? p_[i_ + 2] : '\0';
    if (third == '=' || third == '!' || third == ':' || third == '>' || third == '|') {
      out_.append(p_.substr(i_, 3));
      i_ += 3;
      return;
    }
    if (third == '(') {
      // Conditional group: a reference condition is copied whole, an
      // assertion condition is translated like any other group.
      out_.append(p_.substr(i_, 3));
      i_ += 3;
      if (i_ < p_.size() && p_[i_] != '?' && p_[i_] != '*') copy_through(p_, i_, ")", out_);
      return;
    }
    // Options, named groups, references and recursion: (?i) (?is: (?<name> (?P=name) (?&name) (?1)
    copy_through(p_, i_, "):>'", out_);
  }

  std::string_view p_;
  std::string out_;
  std::size_t i_ = 0;
  const std::string& ws_ = white_space_items();
  const std::string word_ = word_class();
  const std::string boundary_ = "(?:(?<=" + word_ + ")(?!" + word_ + ")|(?<!" + word_ + ")(?=" + word_ + "))";
  const std::string non_boundary_ = "(?:(?<=" + word_ + ")(?=" + word_ + ")|(?<!" + word_ + ")(?!" + word_ + "))";
  bool in_class_ = false;
  std::size_t class_first_ = 0;  // a ']' here is a literal, not the end of the class
  // True when the last thing copied was an unescaped ASCII letter or digit
  // outside a class: the character before the current position is then
  // certainly a word character, and "\b" needs only its forward half.
  bool after_word_literal_ = false;
};

}  // namespace

support::Result<std::string> translate_regex_pattern(std::string_view p) { return PatternTranslator(p).run(); }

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
