#include "services/speech_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/process.h"
#include "services/transcription.h"
#include "support/files.h"
#include "support/utf8.h"

namespace fs = std::filesystem;

namespace tessaroune::services {

using support::Error;
using support::Result;
using support::UniqueFd;

namespace transcription {

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string display_path(const fs::path& path) { return support::utf8_lossy(path.native()); }

Error not_found_error() {
  return Error(fmt::format("whisper runtime not found. Run `{}` or set {}", kFetchSpeechRuntimeCommand,
                           kWhisperCliVariable));
}

fs::path absolute_from(const std::optional<fs::path>& current_dir, const fs::path& path) {
  if (path.is_absolute() || !current_dir) return path;
  return *current_dir / path;
}

bool is_runtime_not_found(const Error& lookup_error) { return lookup_error == not_found_error(); }

namespace {

// Links followed on one walk before it counts as a loop, as the kernel counts.
constexpr int kMostLinks = 40;

bool trusted_owner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// One name still to walk through. `strict`: no folder writable by others
// here, not even a sticky one (`base` and what is below it).
struct Step {
  std::string name;
  bool strict;
};

// Where a walk ended: the last entry, open without following it, or why the
// place may not be trusted.
struct Walk {
  std::optional<std::string> why;
  UniqueFd file;
  // The walk stopped at a name that is not there: whether another user could
  // put it there (the folder that lacks it is theirs, or open to them).
  bool missing = false;
  std::optional<std::string> others_may_create;
};

Walk refused(std::string why) {
  Walk walk;
  walk.why = std::move(why);
  return walk;
}

Walk reached(UniqueFd file) {
  Walk walk;
  walk.file = std::move(file);
  return walk;
}

std::string cannot_look(const fs::path& at, int err) {
  return fmt::format("{} cannot be looked at: {}", display_path(at), support::os_error_text(err));
}

// Why the entry `at` may not be trusted. A root-owned sticky folder that
// others may write passes where `strict` is false: nobody may remove or
// rename there what is this user's or root's, which the next entry must be.
std::optional<std::string> entry_why(const fs::path& at, const struct stat& st, bool strict) {
  if (!trusted_owner(st.st_uid)) return fmt::format("{} belongs to another user", display_path(at));
  // A link's own mode means nothing.
  if (S_ISLNK(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return std::nullopt;
  if (!strict && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0) return std::nullopt;
  return fmt::format("{} may be changed by others", display_path(at));
}

// The target of the link open as `link`.
std::optional<std::string> read_link(const UniqueFd& link) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t got = ::readlinkat(link.get(), "", target.data(), target.size());
    if (got < 0) return std::nullopt;
    if (static_cast<std::size_t>(got) < target.size()) {
      target.resize(static_cast<std::size_t>(got));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// Walks from the root to base / relative one name at a time, never letting
// the system follow a link: each link is judged and read, and the walk goes
// on through what it names, so every folder that leads to the last entry is
// judged, whichever way it is reached.
Walk walk_judged(const fs::path& base, const fs::path& relative) {
  if (!base.is_absolute()) return refused(fmt::format("{} is not an absolute path", display_path(base)));
  std::deque<Step> steps;
  for (const auto& part : base.relative_path()) steps.push_back({part.native(), false});
  // The base itself, and everything below it, is the application's own place.
  if (!steps.empty()) steps.back().strict = true;
  for (const auto& part : relative) steps.push_back({part.native(), true});

  fs::path at;
  UniqueFd folder;
  // Goes back to the root, and judges it; it is the last entry when no step is left.
  auto from_root = [&]() -> std::optional<std::string> {
    at = "/";
    folder.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!folder.valid() || ::fstat(folder.get(), &st) != 0) return cannot_look(at, errno);
    return entry_why(at, st, steps.empty());
  };
  if (auto why = from_root()) return refused(*why);
  if (steps.empty()) return reached(std::move(folder));

  int links = 0;
  while (!steps.empty()) {
    const Step step = std::move(steps.front());
    steps.pop_front();
    const bool here = step.name.empty() || step.name == ".";
    if (here && !steps.empty()) continue;
    const fs::path next_at = here ? at : step.name == ".." ? at.parent_path() : at / step.name;
    UniqueFd next(::openat(folder.get(), here ? "." : step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      const int err = errno;
      Walk stopped = refused(cannot_look(next_at, err));
      struct stat in {};
      if (err == ENOENT && ::fstat(folder.get(), &in) == 0) {
        stopped.missing = true;
        // Even a sticky folder lets anyone make a new name in it.
        stopped.others_may_create = entry_why(at, in, /*strict=*/true);
      }
      return stopped;
    }
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return refused(cannot_look(next_at, errno));

    if (S_ISLNK(st.st_mode)) {
      if (auto why = entry_why(next_at, st, step.strict)) return refused(*why);
      if (++links > kMostLinks) return refused(cannot_look(next_at, ELOOP));
      std::optional<std::string> target = read_link(next);
      if (!target) return refused(cannot_look(next_at, errno));
      const fs::path target_path(*target);
      std::vector<Step> more;
      for (const auto& part : target_path.relative_path()) more.push_back({part.native(), false});
      // What the link stands for is judged as the link's own place would be.
      if (!more.empty()) more.back().strict = step.strict;
      steps.insert(steps.begin(), more.begin(), more.end());
      if (target_path.is_absolute()) {
        if (auto why = from_root()) return refused(*why);
        if (steps.empty()) return reached(std::move(folder));
      }
      continue;
    }

    if (steps.empty()) {
      if (auto why = entry_why(next_at, st, true)) return refused(*why);
      return reached(std::move(next));
    }
    if (!S_ISDIR(st.st_mode)) return refused(fmt::format("{} is not a folder", display_path(next_at)));
    if (auto why = entry_why(next_at, st, step.strict)) return refused(*why);
    folder = std::move(next);
    at = next_at;
  }
  return refused(cannot_look(at, ENOENT));
}

// Whether this process may execute the file open as `fd`.
bool executable_by_me(int fd) {
  if (::faccessat(fd, "", X_OK, AT_EACCESS | AT_EMPTY_PATH) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  return ::faccessat(AT_FDCWD, proc.c_str(), X_OK, AT_EACCESS) == 0;
}

bool executable_by_me(const fs::path& path) { return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0; }

// The interpreters that are scripts themselves which one start follows, as
// the kernel does (a deeper chain fails with ELOOP).
constexpr int kMostScriptInterpreters = 4;
// Programs that start one another through env before the judging gives up.
constexpr int kMostStarts = 8;
// The kernel reads this much of a program to find its "#!" line.
constexpr std::size_t kScriptHead = 256;

// A script's first line as the kernel reads it: the interpreter's name, and
// everything after it as one argument.
struct ScriptLine {
  std::string interpreter;
  std::optional<std::string> argument;
  // Where a carriage return stands, which the kernel keeps as a character of
  // the name or the argument (a file saved with Windows line ends).
  bool return_in_name = false;
  bool return_in_argument = false;
};

bool space_or_tab(char c) { return c == ' ' || c == '\t'; }

// The "#!" line of a program's first bytes, read as the kernel reads it: up
// to the first newline of the first 256 bytes; without one, the name must end
// within them. nullopt where the kernel would not run it (ENOEXEC).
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

// env's own arguments end with the whisper-cli arguments of the run, which a
// line that needs them cannot be judged by. No argument holds a NUL.
const std::string kRunArguments("\0run arguments", 14);

// The arguments that env's -S makes of `text`, split as GNU env splits it
// (quotes, backslash escapes, ${NAME} from `environment`, a comment from a
// "#" that starts an argument); an error where env would refuse it.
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

// A failure, and whether it already says all about the chain (a loop, a chain
// too deep): the levels above do not add their interpreter to it then.
struct Failure {
  Error error;
  bool whole = false;
};

// What starting a program would run: the program, each interpreter in turn as
// the kernel follows the "#!" lines, and what env would start. With `trust`
// every file that would run must be in a place that may be trusted
// (untrusted_place), and every folder env would look in before it.
class ChainJudge {
 public:
  ChainJudge(bool trust, std::vector<std::string> environment) : trust_(trust), environment_(std::move(environment)) {}

  // The program open as `fd`, found at `program`, started in `working_dir`.
  std::optional<Error> program(int fd, const fs::path& program, const fs::path& working_dir) {
    std::optional<Failure> failure = start(fd, program, {environment_, working_dir}, {kRunArguments}, false);
    if (!failure) return std::nullopt;
    return std::move(failure->error);
  }

 private:
  // What a start happens in.
  struct Setting {
    std::vector<std::string> environment;
    fs::path working_dir;
  };

  // One start of the file open as `fd`: the first of its chain, with the
  // arguments that follow its path. `by_env`: started by env, whose library
  // has a file the system cannot start run by /bin/sh.
  std::optional<Failure> start(int fd, const fs::path& path, const Setting& setting, std::vector<std::string> args,
                               bool by_env) {
    if (++starts_ > kMostStarts)
      return Failure{support::os_error(ELOOP).context(
                         fmt::format("its programs start one another more than {} times", kMostStarts)),
                     true};
    const std::size_t chain_begin = scripts_.size();
    return file(fd, path, setting, std::move(args), by_env, chain_begin);
  }

  // The file open as `fd` at `path`, one link of a chain.
  std::optional<Failure> file(int fd, const fs::path& path, const Setting& setting, std::vector<std::string> args,
                              bool by_env, std::size_t chain_begin) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Failure{support::os_error(errno).context("it cannot be found")};
    if (S_ISDIR(st.st_mode)) return Failure{Error("it is a folder")};
    if (!S_ISREG(st.st_mode)) return Failure{Error("it is not a regular file")};
    if (!executable_by_me(fd)) return Failure{support::os_error(errno).context("it may not be executed")};

    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    UniqueFd readable(::open(proc.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!readable.valid()) return std::nullopt;  // a program that may be run but not read: starting it will tell
    char buf[kScriptHead];
    ssize_t got = ::read(readable.get(), buf, sizeof buf);
    if (got < 0) return std::nullopt;
    const std::string_view head(buf, static_cast<std::size_t>(got));
    if (head.substr(0, 4) == "\x7f" "ELF") {
      if (is_env(path)) return env(setting, std::move(args));
      return std::nullopt;
    }
    std::optional<ScriptLine> line = script_line(head);
    if (!line) {
      // What env's library (execvp) does with a file the system cannot start.
      if (!by_env) return Failure{support::os_error(ENOEXEC).context("the system cannot start it")};
      line = ScriptLine{"/bin/sh", std::nullopt};
    }
    if (line->return_in_name || line->return_in_argument)
      return Failure{Error(fmt::format(
          "its first line has a carriage return in it (a file saved with Windows line ends), which the system "
          "would take as part of {}",
          line->return_in_name ? "the interpreter's name" : "the interpreter's argument"))};

    // This file is a script: one more of the chain, which may not come back to itself.
    for (std::size_t i = 0; i < scripts_.size(); ++i) {
      if (scripts_[i].device != st.st_dev || scripts_[i].inode != st.st_ino) continue;
      std::string trail;
      for (std::size_t j = i; j < scripts_.size(); ++j) trail += display_path(scripts_[j].path) + " → ";
      return Failure{support::os_error(ELOOP).context(
                         fmt::format("its interpreters run in a loop: {}{}", trail, display_path(path))),
                     true};
    }
    scripts_.push_back({st.st_dev, st.st_ino, path});
    const std::size_t scripts_here = scripts_.size() - chain_begin;
    if (scripts_here > kMostScriptInterpreters + 1) {
      std::string trail;
      for (std::size_t j = chain_begin + 1; j < scripts_.size(); ++j)
        trail += (j > chain_begin + 1 ? ", " : "") + display_path(scripts_[j].path);
      return Failure{support::os_error(ELOOP).context(fmt::format(
                         "the system follows at most {} interpreters that are scripts themselves, and {} are: {}",
                         kMostScriptInterpreters, scripts_here - 1, trail)),
                     true};
    }

    // A relative interpreter is looked for from the working folder.
    const fs::path interpreter = absolute_from(setting.working_dir, fs::path(line->interpreter));
    const std::string named = fmt::format("its interpreter {}", display_path(line->interpreter));
    std::vector<std::string> next_args;
    if (line->argument) next_args.push_back(*line->argument);
    next_args.push_back(path.native());
    next_args.insert(next_args.end(), args.begin(), args.end());

    UniqueFd next;
    if (std::optional<PlaceFailure> why = place(interpreter, next))
      return Failure{std::move(why->error).context(named + (why->untrusted ? " may not be trusted" : " cannot be run"))};
    std::optional<Failure> inner = file(next.get(), interpreter, setting, std::move(next_args), false, chain_begin);
    if (inner && !inner->whole) inner->error.context(named + " cannot be run");
    return inner;
  }

  struct PlaceFailure {
    Error error;
    bool untrusted = false;
  };

  // Opens what a start would run at `path` (a link followed) and judges it: a
  // regular file this process may execute, in a place that may be trusted.
  std::optional<PlaceFailure> place(const fs::path& path, UniqueFd& opened) const {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return PlaceFailure{support::os_error(errno)};
    if (!S_ISREG(st.st_mode)) return PlaceFailure{support::os_error(EACCES)};
    if (!executable_by_me(path)) return PlaceFailure{support::os_error(errno)};
    if (trust_) {
      const fs::path absolute = path.lexically_normal();
      Walk walk = walk_judged(absolute.parent_path(), absolute.filename());
      if (walk.why) return PlaceFailure{Error(*walk.why), true};
      opened = std::move(walk.file);
    } else {
      opened.reset(::open(path.c_str(), O_PATH | O_CLOEXEC));
      if (!opened.valid()) return PlaceFailure{support::os_error(errno)};
    }
    return std::nullopt;
  }

  // Why another user could put a program in `folder` before env finds its
  // own: the folder is theirs or open to them, or it is missing where they
  // could make it. nullopt when nobody but its owner can.
  static std::optional<std::string> open_to_others(const fs::path& folder) {
    Walk walk = walk_judged(folder, {});
    if (!walk.why) return std::nullopt;
    if (walk.missing) return walk.others_may_create;
    return walk.why;
  }

  static bool is_env(const fs::path& path) {
    if (path.filename() == "env") return true;
    std::error_code ec;
    return fs::canonical(path, ec).filename() == "env";
  }

  // What env, started with `args`, would start, read as GNU env reads its
  // arguments: options (-S splitting its string into more), NAME=value
  // assignments, then the program, looked for on the PATH it would have then.
  std::optional<Failure> env(const Setting& setting, std::vector<std::string> args) {
    auto refuse = [](std::string why) { return Failure{Error(std::move(why))}; };
    const Failure unjudged = refuse("it would take the program's own arguments for its options");
    std::deque<std::string> rest(args.begin(), args.end());
    bool ignore_environment = false;
    std::vector<std::string> unset;
    std::optional<std::string> chdir;
    int splits = 0;

    // One option; `value` is what it was given.
    auto apply = [&](char option, const std::string& value) -> std::optional<Failure> {
      switch (option) {
        case 'i': ignore_environment = true; break;
        case 'u': unset.push_back(value); break;
        case 'C': chdir = value; break;
        case 'S': {
          if (++splits > 16) return refuse("its -S strings split into more -S strings without end");
          Result<std::vector<std::string>> split = split_env_string(value, setting.environment);
          if (!split.ok()) return Failure{std::move(split).error().context("it would refuse its -S string")};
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
    auto next_value = [&](std::string& value) -> std::optional<Failure> {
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
          if (std::optional<Failure> why = next_value(*value)) return why;
        }
        if (std::optional<Failure> why = apply(found->option, value.value_or(""))) return why;
        continue;
      }
      for (std::size_t i = 1; i < arg.size(); ++i) {
        const char c = arg[i];
        if (c == 'i' || c == '0' || c == 'v') {
          if (std::optional<Failure> why = apply(c, {})) return why;
          continue;
        }
        if (c == 'u' || c == 'C' || c == 'S') {
          std::string value = arg.substr(i + 1);
          if (value.empty())
            if (std::optional<Failure> why = next_value(value)) return why;
          if (std::optional<Failure> why = apply(c, value)) return why;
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
      environment = setting.environment;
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
    const std::string command = rest.front();
    rest.pop_front();
    Setting next{std::move(environment),
                 chdir ? absolute_from(setting.working_dir, fs::path(*chdir)) : setting.working_dir};
    std::vector<std::string> next_args(rest.begin(), rest.end());
    if (command.empty()) return Failure{support::os_error(ENOENT).context("it would start a program with no name")};
    if (command.find('/') != std::string::npos)
      return started(absolute_from(next.working_dir, fs::path(command)), next, std::move(next_args));

    // The folders of PATH in turn, as execvp looks: a file there that is not a
    // regular file this process may execute is passed over.
    const std::string folders = platform::environment_get(next.environment, "PATH").value_or("/bin:/usr/bin");
    std::string_view left = folders;
    for (;;) {
      const std::size_t colon = left.find(':');
      const std::string entry(left.substr(0, colon));
      const fs::path folder = entry.empty() ? next.working_dir : absolute_from(next.working_dir, fs::path(entry));
      const fs::path candidate = folder / command;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode) && executable_by_me(candidate)) return started(candidate, next, std::move(next_args));
      } else if (errno != ENOENT && errno != ENOTDIR && errno != EACCES && errno != ESTALE && errno != ENODEV &&
                 errno != ETIMEDOUT) {
        return Failure{support::os_error(errno).context(fmt::format("it would fail to start {}", display_path(candidate)))};
      }
      // Someone who may put a program here before the next start would have it run.
      if (trust_)
        if (std::optional<std::string> why = open_to_others(folder))
          return Failure{Error(*why).context(fmt::format("it would look for {} in {} first, which may not be trusted",
                                                         display_path(command), display_path(folder)))};
      if (colon == std::string_view::npos) break;
      left.remove_prefix(colon + 1);
    }
    return refuse(fmt::format("it would find no {} on its PATH {}", display_path(command), display_path(folders)));
  }

  // What env starts at `target`, judged as a start of its own.
  std::optional<Failure> started(const fs::path& target, const Setting& setting, std::vector<std::string> args) {
    const std::string named = fmt::format("it would start {}", display_path(target));
    UniqueFd opened;
    if (std::optional<PlaceFailure> why = place(target, opened))
      return Failure{std::move(why->error).context(named + (why->untrusted ? ", which may not be trusted" : ", which cannot be run"))};
    std::optional<Failure> inner = start(opened.get(), target, setting, std::move(args), true);
    if (inner && !inner->whole) inner->error.context(named + ", which cannot be run");
    return inner;
  }

  struct Script {
    dev_t device;
    ino_t inode;
    fs::path path;
  };

  const bool trust_;
  const std::vector<std::string> environment_;
  std::vector<Script> scripts_;  // every script of the judging so far, in order
  int starts_ = 0;
};

}  // namespace

Result<OpenProgram> open_program(const ProgramPlace& place) {
  return open_program(place, platform::current_environment());
}

Result<OpenProgram> open_program(const ProgramPlace& place, const std::vector<std::string>& environment) {
  const std::string where =
      place.user_choice()
          ? fmt::format("{} names {}, which cannot be run", kWhisperCliVariable, display_path(place.path))
          : fmt::format("whisper-cli at {} cannot be run", display_path(place.path));
  UniqueFd file;
  if (place.user_choice()) {
    file.reset(::open(place.path.c_str(), O_PATH | O_CLOEXEC));
    if (!file.valid()) return support::os_error(errno).context("it cannot be found").context(where);
  } else {
    Walk walk = walk_judged(place.base, place.relative);
    if (walk.why) return Error(*walk.why).context(where);
    file = std::move(walk.file);
  }
  // The program the user named is taken as it is, and so is what it runs;
  // it must still be something the system can start.
  ChainJudge judge(!place.user_choice(), environment);
  if (std::optional<Error> why = judge.program(file.get(), place.path, place.path.parent_path()))
    return std::move(*why).context(where);
  return OpenProgram{place.path, std::make_shared<const UniqueFd>(std::move(file))};
}

std::optional<std::string> untrusted_place(const fs::path& base, const fs::path& relative) {
  return walk_judged(base, relative).why;
}

}  // namespace transcription

using transcription::absolute_from;
using transcription::display_path;
using transcription::not_found_error;
using transcription::path_exists;
using transcription::ProgramPlace;

Result<fs::path> TranscriptionService::ensure_runtime_available() const {
  Result<transcription::OpenProgram> program = open_runtime();
  if (!program.ok()) return std::move(program).error();
  return program->path;
}

Result<transcription::OpenProgram> TranscriptionService::open_runtime() const {
  // The remembered place saves the search only: the program there is judged
  // again, as it is now, for every run.
  std::optional<ProgramPlace> cached;
  {
    std::lock_guard lock(cached_->mutex);
    cached = cached_->place;
  }
  const TranscriptionPlatform& p = *platform_;
  // What the program will start with, which decides what env would run.
  const std::vector<std::string> environment = p.environment ? p.environment() : platform::current_environment();
  if (cached && path_exists(cached->path)) return transcription::open_program(*cached, environment);

  const std::optional<fs::path> cwd = p.current_dir ? p.current_dir() : std::nullopt;

  // The first place that holds something, in the order of the search.
  auto search = [&]() -> std::optional<ProgramPlace> {
    if (p.get_env) {
      std::optional<std::string> value = p.get_env(kWhisperCliVariable);
      if (value && !value->empty() && support::is_valid_utf8(*value)) {
        fs::path candidate = absolute_from(cwd, fs::path(*value));
        if (path_exists(candidate)) return ProgramPlace{candidate, {}, {}};
      }
    }

    // Places beside the application: the program's path, and the folder from
    // which down everything is the application's.
    std::vector<ProgramPlace> places;
    std::optional<fs::path> exe = p.executable_path ? p.executable_path() : std::nullopt;
    if (exe && exe->has_parent_path() && exe->has_relative_path()) {
      const fs::path dir = absolute_from(cwd, exe->parent_path());
      places.push_back({dir / "whisper" / "whisper-cli", dir, fs::path("whisper") / "whisper-cli"});
      // An installed layout: prefix/bin/tessaroune with its data in prefix/share/tessaroune.
      const fs::path share = fs::path("share") / "tessaroune" / "whisper" / "whisper-cli";
      places.push_back({dir / ".." / share, dir.parent_path(), share});
      // A folder of resources shipped beside the executable.
      const fs::path resources = fs::path("resources") / "whisper" / "whisper-cli";
      places.push_back({dir / resources, dir, resources});
      // The source tree of the build folder, where scripts/fetch-speech-runtime installs.
      const fs::path tree = dir.parent_path().parent_path();
      if (!tree.empty() && tree != dir.parent_path()) places.push_back({tree / resources, tree, resources});
    }
    for (const fs::path& fixed : p.fixed_paths) places.push_back({fixed, fixed.parent_path(), fixed.filename()});
    for (const auto& place : places)
      if (path_exists(place.path)) return place;

    if (p.run_which) {
      Result<platform::ProcessResult> which = p.run_which();
      if (which.ok() && which->exit_code == 0) {
        std::string text(support::trim_white_space(support::utf8_lossy(which->stdout_text)));
        // Debian's which prints a relative path for a relative PATH entry.
        if (!text.empty()) {
          const fs::path program = absolute_from(cwd, fs::path(text));
          return ProgramPlace{program, program.parent_path(), program.filename()};
        }
      }
    }
    return std::nullopt;
  };

  // The first program found is the one: one that may not be trusted, or
  // cannot be run, ends the search with why (none elsewhere is taken instead).
  std::optional<ProgramPlace> found = search();
  if (!found) return not_found_error();
  Result<transcription::OpenProgram> program = transcription::open_program(*found, environment);
  if (!program.ok()) return program;
  std::lock_guard lock(cached_->mutex);
  cached_->place = std::move(found);
  return program;
}

}  // namespace tessaroune::services
