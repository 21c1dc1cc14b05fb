#include "services/script_line.h"

namespace tessaroune::services::transcription {
namespace {

bool space_or_tab(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<ScriptLine> script_line(std::string_view head) {
  std::string buf(head.substr(0, kScriptHead));
  buf.resize(kScriptHead, '\0');
  if (buf[0] != '#' || buf[1] != '!') return std::nullopt;
  const std::size_t last = kScriptHead - 1;
  auto non_blank = [&](std::size_t from, std::size_t to) -> std::optional<std::size_t> {
    for (; from <= to; ++from)
      if (!space_or_tab(buf[from])) return from;
    return std::nullopt;
  };
  auto terminator = [&](std::size_t from, std::size_t to) -> std::optional<std::size_t> {
    for (; from <= to; ++from)
      if (space_or_tab(buf[from]) || buf[from] == '\0') return from;
    return std::nullopt;
  };
  // The newline is looked for up to the first NUL.
  std::size_t end = buf.find('\n');
  const std::size_t nul = buf.find('\0');
  if (end != std::string::npos && nul != std::string::npos && nul < end) end = std::string::npos;
  if (end == std::string::npos) {
    std::optional<std::size_t> first = non_blank(2, last);
    if (!first || !terminator(*first, last)) return std::nullopt;  // all blank, or a name cut short
    end = last;
  }
  while (space_or_tab(buf[end - 1])) --end;
  std::optional<std::size_t> name = non_blank(2, end);
  if (!name || *name == end) return std::nullopt;
  ScriptLine line;
  std::optional<std::size_t> separator = terminator(*name, end);
  std::optional<std::size_t> argument;
  if (separator && buf[*separator] != '\0') argument = non_blank(*separator, end);
  auto c_string = [&](std::size_t from, std::size_t to) {
    std::string_view text(buf.data() + from, to - from);
    return std::string(text.substr(0, text.find('\0')));
  };
  line.interpreter = c_string(*name, argument ? *separator : end);
  if (argument) line.argument = c_string(*argument, end);
  line.return_in_name = line.interpreter.find('\r') != std::string::npos;
  line.return_in_argument = line.argument && line.argument->find('\r') != std::string::npos;
  return line;
}

}  // namespace tessaroune::services::transcription
