// The keeper of the selections at quit, without a display: what the app hands it
// and reads back, against stand-ins of the keeper program.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/linux/x11/selection_keeper.h"

using namespace tessaroune;
using platform::Selection;
using platform::SelectionContent;
using platform::linux_detail::KeptSelection;
namespace fs = std::filesystem;

namespace {

std::vector<KeptSelection> sample() {
  std::string binary(70000, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 + i / 256);
  SelectionContent rich{true,
                        {{"text/html", "text/html", 8, "<b>rich</b> ✓"},
                         {"text/plain", "text/plain", 8, ""},
                         {"application/x-numbers", "INTEGER", 32, std::string("\x01\x00\x00\x00\xff\xff\xff\xff", 8)},
                         {"image/png", "image/png", 8, binary}}};
  SelectionContent file{true,
                        {{"x-special/gnome-copied-files", "x-special/gnome-copied-files", 8, "copy\nfile:///tmp/a"},
                         {"text/uri-list", "text/uri-list", 8, "file:///tmp/a\r\n"}}};
  return {{Selection::Clipboard, 123456, rich}, {Selection::Primary, 0xfffffffful, file}};
}

}  // namespace

TEST(KeptSelections, ReadBackAsWritten) {
  for (const auto& kept : {sample(), std::vector<KeptSelection>{}, std::vector<KeptSelection>{sample()[1]}}) {
    auto back = platform::linux_detail::decode_kept_selections(platform::linux_detail::encode_kept_selections(kept));
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, kept);
  }
}

// Whatever else comes on the keeper's input is refused whole, before it touches a display.
TEST(KeptSelections, DamagedInputIsRefused) {
  const std::string good = platform::linux_detail::encode_kept_selections(sample());
  const std::size_t header = good.find('\n') + 1;
  auto with_byte = [&](std::size_t at, char value) {
    std::string out = good;
    out[at] = value;
    return out;
  };
  // The first selection starts after the count; its first target after its number, time and count.
  const std::size_t first = header + 4, first_target = first + 4 + 8 + 4;
  std::string twice = platform::linux_detail::encode_kept_selections({sample()[0], sample()[0]});
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"another program's output", "kept clipboard\n"},
      {"cut short", good.substr(0, good.size() - 1)},
      {"cut in a length", good.substr(0, first_target + 3)},
      {"bytes after the end", good + "x"},
      {"three selections", with_byte(header, 3)},
      {"an unknown selection", with_byte(first, 2)},
      {"the same selection twice", twice},
      {"a length past the end", with_byte(first_target + 7, 0x7f)},
      // The name's length (8 bytes) and «text/html» (9), then the type's.
      {"a format of 12 bits", with_byte(first_target + 8 + 9 + 8 + 9, 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(platform::linux_detail::decode_kept_selections(c.bytes).ok());
  }
  // More data in one selection than a selection may hold.
  EXPECT_FALSE(platform::linux_detail::decode_kept_selections(good, 60000).ok());
  EXPECT_TRUE(platform::linux_detail::decode_kept_selections(good, 80000).ok());
}

namespace {

class KeeperStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tessaroune-keeper-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A keeper stand-in: keeps its input in `input`, then runs `body`.
  std::vector<std::string> keeper(const std::string& body) {
    const fs::path path = dir_ / "keeper";
    std::ofstream(path) << "#!/bin/sh\ncat > '" << (dir_ / "input").string() << "'\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return {path.string(), "--keep-selections"};
  }
  std::string input() const {
    std::ifstream in(dir_ / "input", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path dir_;
};

}  // namespace

TEST_F(KeeperStandIn, AnswerSaysWhatWasTaken) {
  const auto kept = sample();
  auto taken = platform::linux_detail::start_selection_keeper(keeper("echo 'kept clipboard primary'"), ":99", kept,
                                                              std::chrono::seconds(5));
  ASSERT_TRUE(taken.ok()) << taken.error().display();
  EXPECT_EQ(*taken, (std::vector<Selection>{Selection::Clipboard, Selection::Primary}));
  EXPECT_EQ(input(), platform::linux_detail::encode_kept_selections(kept));
}

TEST_F(KeeperStandIn, KeeperThatTookNothingFails) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"took none", "echo kept", "the selection keeper took no selection"},
      {"failed", "echo 'cannot open display' >&2; exit 1", "the selection keeper took no selection: cannot open display"},
      {"answered something else", "echo 'kept everything'", "the selection keeper took no selection"},
      {"hung", "exec sleep 30", "the selection keeper did not answer in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    auto taken = platform::linux_detail::start_selection_keeper(keeper(c.body), std::nullopt, sample(),
                                                                std::chrono::milliseconds(500));
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().display(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
  auto missing = platform::linux_detail::start_selection_keeper({(dir_ / "none").string()}, std::nullopt, sample(),
                                                                std::chrono::seconds(1));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "cannot start the selection keeper");
}
