// Every real target on the test's own X display (GTK, VTE, xterm, Qt 5, Qt 6)
// takes every kind of text whole, pasted, typed with XTest and with xdotool.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "insertion_x11_rig.h"

using namespace tessaroune;
using namespace tessaroune::insertion_x11;

namespace {

struct Row {
  const char* name;
  std::string text;
};

const Row kRows[] = {
    {"ascii", "Hello, world 42"},
    {"hebrew", "שלום עולם"},
    {"chinese", "你好世界"},
    {"emoji with skin tone", "👋🏽"},
    {"combining marks", "e\u0301te\u0301 n\u0303o a\u0308 café"},
    {"tabs and new lines", "one\ttwo\nthree\n\nfour\tend"},
    {"leading dash", "-n --help -e"},
    {"shell metacharacters", "$(id) `id` 'q' \"d\" ; | & > < * ? ~ \\ !# %s"},
    {"nul", std::string("ab\0cd", 5)},
};

// Collects every argument list of the helper programs the insertion starts
// that holds one of `needles`. The platform starts wrappers in their place,
// which write their arguments down in a folder of their own and then run the
// real program.
class ArgumentWatch {
 public:
  ArgumentWatch(std::vector<std::string> needles, fs::path dir) : needles_(std::move(needles)), dir_(std::move(dir)) {
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "seen");
  }

  // The wrapper to start in place of `program` (a name found in PATH).
  fs::path wrap(const std::string& program) {
    fs::path real;
    std::string_view folders = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    for (std::size_t at = 0; real.empty() && at <= folders.size();) {
      const std::size_t colon = std::min(folders.find(':', at), folders.size());
      const fs::path candidate = fs::path(folders.substr(at, colon - at)) / program;
      if (::access(candidate.c_str(), X_OK) == 0) real = candidate;
      at = colon + 1;
    }
    EXPECT_FALSE(real.empty()) << program << " is not in PATH";
    const fs::path wrapper = dir_ / program;
    // One file a process: what two wrappers write at once cannot mix. Each
    // argument ends with a NUL, each argument list with a record separator.
    const std::string log = quoted((dir_ / "seen").string()) + "/$$";
    std::ofstream(wrapper) << "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" >>" << log << "\nprintf '\\036' >>" << log
                           << "\nexec " << quoted(real.string()) << " \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    return wrapper;
  }

  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_ / "seen")) {
      const std::string records = support::read_file(entry.path()).value_or("");
      for (std::size_t at = 0; at < records.size();) {
        const std::size_t end = std::min(records.find('\036', at), records.size());
        const std::string args = records.substr(at, end - at);
        for (const auto& needle : needles_)
          if (args.find(needle) != std::string::npos) {
            out.push_back(args);
            break;
          }
        at = end + 1;
      }
    }
    return out;
  }

  // How many helper runs the wrappers wrote down.
  std::size_t runs() const {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(dir_ / "seen")) {
      const std::string records = support::read_file(entry.path()).value_or("");
      count += static_cast<std::size_t>(std::count(records.begin(), records.end(), '\036'));
    }
    return count;
  }

 private:
  // `text` in single quotes for the shell.
  static std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  std::vector<std::string> needles_;
  fs::path dir_;
};

class EveryTarget : public TargetTest {};

}  // namespace

TEST_P(EveryTarget, EveryRowArrivesWhole) {
  ASSERT_NO_FATAL_FAILURE(start_window("target"));

  std::vector<std::string> needles;
  for (const auto& row : kRows)
    if (row.text.size() >= 8) needles.push_back(row.text.substr(0, row.text.find('\n')));
  ArgumentWatch watch(needles, dir_ / "helpers");
  const auto [real, fallback] = real_platforms(watch.wrap("xclip"), watch.wrap("xdotool"));

  // xdotool types before XTest has bound any character: what XTest binds stays
  // bound for a while and would carry xdotool's characters too.
  const Method methods[] = {
      {"paste", InsertionMode::AutoPaste, &real},
      {"typed with xdotool", InsertionMode::Type, &fallback},
      {"typed with XTest", InsertionMode::Type, &real},
  };

  using platform::Selection;
  for (const auto& method : methods) {
    for (const auto& row : kRows) {
      SCOPED_TRACE(std::string(method.name) + ", " + row.name);
      const bool pasting = method.mode == InsertionMode::AutoPaste;
      if (pasting) {
        ASSERT_TRUE(services::insertion::set_selection(real, Selection::Clipboard, "earlier clipboard ✓").ok());
        ASSERT_TRUE(services::insertion::set_selection(real, Selection::Primary, "earlier primary ✓").ok());
      }
      ASSERT_NO_FATAL_FAILURE(expect_inserted(method, row.text));
      if (!pasting) continue;
      // Both selections hold their earlier texts again 250 ms after the paste.
      for (auto [selection, earlier] : {std::pair{Selection::Clipboard, "earlier clipboard ✓"},
                                        std::pair{Selection::Primary, "earlier primary ✓"}}) {
        std::string now;
        EXPECT_TRUE(wait_until([&] {
          auto read = services::insertion::read_selection(real, selection);
          now = read.ok() ? *read : "<" + support::format_error_chain(read.error()) + ">";
          return now == earlier;
        })) << now;
      }
    }
  }
  EXPECT_GT(watch.runs(), 0u) << "the helper programs were not started through the wrappers";
  EXPECT_EQ(watch.seen(), std::vector<std::string>{}) << "typed text was readable in a process's arguments";
}

INSTANTIATE_TEST_SUITE_P(Targets, EveryTarget,
                         ::testing::Values(TargetKind::TextView, TargetKind::Vte, TargetKind::Xterm, TargetKind::Qt5,
                                           TargetKind::Qt6),
                         target_name);
