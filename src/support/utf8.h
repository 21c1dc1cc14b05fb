#pragma once
// Text helpers: UTF-8 validation, lossy decoding, Unicode white-space trimming
// and line ends.

#include <string>
#include <string_view>

namespace tessaroune::support {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each invalid sequence (the maximal invalid prefix of
// a would-be character) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True for the code points of the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// The text without leading and trailing White_Space characters. Input must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// Decodes the code point at text[pos] (valid UTF-8 expected) and advances pos.
char32_t utf8_next(std::string_view text, std::size_t& pos);
// Appends the UTF-8 form of c.
void utf8_append(std::string& out, char32_t c);

// The text with a-z made A-Z; every other byte stays as it is.
std::string ascii_upper(std::string_view text);

// What normalise_line_ends does with a carriage return not followed by a line feed.
enum class LoneCarriageReturn { ToLineFeed, Keep };
// The text with each CR LF pair made one LF; a lone CR becomes LF as well, or
// stays for a caller that removes control characters itself.
std::string normalise_line_ends(std::string_view text, LoneCarriageReturn lone = LoneCarriageReturn::ToLineFeed);

}  // namespace tessaroune::support
