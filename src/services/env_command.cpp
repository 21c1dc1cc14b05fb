#include "services/env_command.h"

#include <deque>
#include <utility>

#include <fmt/format.h>

#include "platform/process.h"

namespace tessaroune::services::transcription {

using support::Error;
using support::Result;

const std::string kRunArguments("\0run arguments", 14);

Result<std::vector<std::string>> split_env_string(std::string_view text, const std::vector<std::string>& environment) {
  std::vector<std::string> out;
  bool single = false;
  bool double_quoted = false;
  bool separated = true;
  auto begin_argument = [&] {
    if (!separated) return;
    out.emplace_back();
    separated = false;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    char add = text[i];
    switch (text[i]) {
      case '\'':
        if (double_quoted) break;
        single = !single;
        begin_argument();
        ++i;
        continue;
      case '"':
        if (single) break;
        double_quoted = !double_quoted;
        begin_argument();
        ++i;
        continue;
      case ' ':
      case '\t':
      case '\n':
      case '\v':
      case '\f':
        if (single || double_quoted) break;
        separated = true;
        ++i;
        continue;
      case '#':
        if (!separated) break;
        return out;  // the rest is a comment
      case '\\': {
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (single && next != '\\' && next != '\'') break;
        ++i;
        switch (next) {
          case '"':
          case '#':
          case '$':
          case '\'':
          case '\\': add = next; break;
          case '_':
            if (!double_quoted) {
              ++i;
              separated = true;
              continue;
            }
            add = ' ';
            break;
          case 'c':
            if (double_quoted) return Error("'\\c' must not appear in double-quoted -S string");
            return out;
          case 'f': add = '\f'; break;
          case 'n': add = '\n'; break;
          case 'r': add = '\r'; break;
          case 't': add = '\t'; break;
          case 'v': add = '\v'; break;
          case '\0': return Error("invalid backslash at end of string in -S");
          default: return Error(fmt::format("invalid sequence '\\{}' in -S", next));
        }
        break;
      }
      case '$': {
        if (single) break;
        auto name_char = [](char c, bool first) {
          return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (!first && c >= '0' && c <= '9');
        };
        std::size_t end = i + 2;
        if (text.substr(i, 2) == "${" && end < text.size() && name_char(text[end], true)) {
          while (end < text.size() && name_char(text[end], false)) ++end;
        } else {
          end = std::string_view::npos;
        }
        if (end == std::string_view::npos || end >= text.size() || text[end] != '}')
          return Error(fmt::format("only ${{VARNAME}} expansion is supported, error at: {}", text.substr(i)));
        const std::string name(text.substr(i + 2, end - i - 2));
        if (std::optional<std::string> value = platform::environment_get(environment, name)) {
          begin_argument();
          out.back() += *value;
        }
        i = end + 1;
        continue;
      }
      default: break;
    }
    begin_argument();
    out.back() += add;
    ++i;
  }
  if (single || double_quoted) return Error("no terminating quote in -S string");
  return out;
}

Result<EnvCommand> read_env_command(const std::vector<std::string>& args, const std::vector<std::string>& inherited) {
  auto refuse = [](std::string why) { return Error(std::move(why)); };
  const Error unjudged = refuse("it would take the program's own arguments for its options");
  std::deque<std::string> rest(args.begin(), args.end());
  bool ignore_environment = false;
  std::vector<std::string> unset;
  std::optional<std::string> chdir;
  int splits = 0;

  // One option; `value` is what it was given.
  auto apply = [&](char option, const std::string& value) -> std::optional<Error> {
    switch (option) {
      case 'i': ignore_environment = true; break;
      case 'u': unset.push_back(value); break;
      case 'C': chdir = value; break;
      case 'S': {
        if (++splits > 16) return refuse("its -S strings split into more -S strings without end");
        Result<std::vector<std::string>> split = split_env_string(value, inherited);
        if (!split.ok()) return std::move(split).error().context("it would refuse its -S string");
        rest.insert(rest.begin(), split->begin(), split->end());
        break;
      }
      case '0': return refuse("it would start no program with -0 (--null)");
      case 'h': return refuse("it would show its help and start no program");
      case 'V': return refuse("it would show its version and start no program");
      default: break;  // -v and the signal options change nothing that is judged
    }
    return std::nullopt;
  };
  // The value of an option that needs one and was not given it inline.
  auto next_value = [&](std::string& value) -> std::optional<Error> {
    if (rest.empty()) return refuse("an option of its line lacks its value");
    if (rest.front() == kRunArguments) return unjudged;
    value = rest.front();
    rest.pop_front();
    return std::nullopt;
  };

  while (!rest.empty()) {
    const std::string arg = rest.front();
    if (arg == kRunArguments) return unjudged;
    if (arg == "--") {
      rest.pop_front();
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') break;
    rest.pop_front();
    if (arg[1] == '-') {
      struct LongOption {
        std::string_view name;
        char option;
        int value;  // 0: none, 1: needed, 2: optional (after '=' only)
      };
      static constexpr LongOption kLong[] = {
          {"ignore-environment", 'i', 0}, {"null", '0', 0},           {"unset", 'u', 1},
          {"chdir", 'C', 1},              {"split-string", 'S', 1},   {"debug", 'v', 0},
          {"default-signal", 's', 2},     {"ignore-signal", 's', 2},  {"block-signal", 's', 2},
          {"list-signal-handling", 's', 0}, {"help", 'h', 0},         {"version", 'V', 0},
      };
      std::string name = arg.substr(2);
      std::optional<std::string> value;
      if (std::size_t eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      // As getopt does, a name may be shortened to a beginning no other name shares.
      const LongOption* found = nullptr;
      int matches = 0;
      for (const LongOption& option : kLong) {
        if (option.name == name) {
          found = &option;
          matches = 1;
          break;
        }
        if (option.name.substr(0, name.size()) == name) {
          found = &option;
          ++matches;
        }
      }
      if (name.empty() || matches != 1) return refuse(fmt::format("it would refuse the option --{}", name));
      if (found->value == 0 && value) return refuse(fmt::format("it would refuse a value for --{}", found->name));
      if (found->value == 1 && !value) {
        value.emplace();
        if (std::optional<Error> why = next_value(*value)) return *why;
      }
      if (std::optional<Error> why = apply(found->option, value.value_or(""))) return *why;
      continue;
    }
    for (std::size_t i = 1; i < arg.size(); ++i) {
      const char c = arg[i];
      if (c == 'i' || c == '0' || c == 'v') {
        if (std::optional<Error> why = apply(c, {})) return *why;
        continue;
      }
      if (c == 'u' || c == 'C' || c == 'S') {
        std::string value = arg.substr(i + 1);
        if (value.empty())
          if (std::optional<Error> why = next_value(value)) return *why;
        if (std::optional<Error> why = apply(c, value)) return *why;
        break;
      }
      if (c == ' ' || c == '\t')
        return refuse("it would refuse its line: the options and the program of a #! line need -S to be split");
      return refuse(fmt::format("it would refuse the option -{}", c));
    }
  }

  // A lone "-" stands for -i.
  if (!rest.empty() && rest.front() == "-") {
    ignore_environment = true;
    rest.pop_front();
  }
  std::vector<std::string> environment;
  if (!ignore_environment) {
    environment = inherited;
    for (const std::string& name : unset) platform::environment_remove(environment, name);
  }
  while (!rest.empty() && rest.front() != kRunArguments && rest.front().find('=') != std::string::npos) {
    const std::string& assignment = rest.front();
    const std::size_t eq = assignment.find('=');
    platform::environment_set(environment, assignment.substr(0, eq), assignment.substr(eq + 1));
    rest.pop_front();
  }
  if (rest.empty()) return refuse("it would start no program");
  if (rest.front() == kRunArguments) return unjudged;
  EnvCommand read;
  read.command = rest.front();
  rest.pop_front();
  read.environment = std::move(environment);
  read.chdir = std::move(chdir);
  read.args.assign(rest.begin(), rest.end());
  return read;
}

}  // namespace tessaroune::services::transcription
