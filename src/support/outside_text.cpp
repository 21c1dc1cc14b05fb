#include "support/outside_text.h"

#include <fmt/format.h>

namespace tessaroune::support {

std::string cut_outside_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t start = text.size() - limit;
  // A continuation byte is no place to begin: the kept part starts at the next character.
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return fmt::format("[\u2026 {} bytes cut] {}", start, text.substr(start));
}

}  // namespace tessaroune::support
