// What keeps the web views to our pages, without a display: the addresses a
// view may go to, the limits bridge messages are read under, the tokens, and
// the data folder's lock.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "fakes/temp_folder.h"
#include "shell/page_guard.h"
#include "shell/startup.h"
#include "support/files.h"

namespace tessaroune::shell {
namespace {

TEST(PageGuard, EachViewOnlyOnItsOwnPage) {
  struct Case {
    const char* uri;
    const char* own_page;
    bool first_load;
    bool allowed;
  };
  const Case cases[] = {
      {"tessaroune://app/index.html", "index.html", false, true},
      {"tessaroune://app/index.html#top", "index.html", false, true},
      {"tessaroune://app/index.html?overlay=1", "index.html?overlay=1", false, true},
      // Another view's page, or the same file with another query, is another page.
      {"tessaroune://app/index.html?about=1", "index.html", false, false},
      {"tessaroune://app/index.html?overlay=1", "index.html", false, false},
      {"tessaroune://app/index.html", "index.html?about=1", false, false},
      {"tessaroune://app/index.html?", "index.html", false, false},
      // Another file of ours may fill a frame; a top frame showing it is loaded again.
      {"tessaroune://app/probe.html", "index.html", false, true},
      // about:blank only as the engine's first load.
      {"about:blank", "index.html", true, true},
      {"about:blank", "index.html", false, false},
      {"tessaroune://app", "index.html", true, false},
      {"tessaroune://other/index.html", "index.html", true, false},
      {"tessaroune://app.evil/index.html", "index.html", false, false},
      {"TESSAROUNE://app/index.html", "index.html", false, false},
      {"https://example.com/", "index.html", true, false},
      {"http://127.0.0.1:8080/", "index.html", false, false},
      {"file:///etc/passwd", "index.html", false, false},
      {"data:text/html,<script>1</script>", "index.html", true, false},
      {"javascript:alert(1)", "index.html", false, false},
      {"about:srcdoc", "index.html", true, false},
      {"", "index.html", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(page_navigation_allowed(c.uri, c.own_page, c.first_load), c.allowed)
        << c.uri << " for " << c.own_page << (c.first_load ? " (first load)" : "");
}

std::string nested(std::size_t levels) {
  return R"({"kind":"invoke","command":"x","args":{"a":)" + std::string(levels, '[') + std::string(levels, ']') + "}}";
}

TEST(PageGuard, MessagesAreReadUnderDepthAndSizeLimits) {
  // Two levels of the message itself, then the array levels.
  EXPECT_TRUE(read_bridge_message(nested(kBridgeMessageMaxDepth - 2)));
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> refused = {
      {nested(kBridgeMessageMaxDepth - 1), "bridge message nested deeper than 64 levels"},
      // Far past any stack the parser or a copy of its value could take.
      {nested(100000), "bridge message nested deeper than 64 levels"},
      {std::string(100000, '['), "bridge message nested deeper than 64 levels"},
      {R"({"kind":"invoke","args":")" + std::string(kBridgeMessageMaxBytes, 'x') + "\"}",
       "bridge message too large (" + std::to_string(kBridgeMessageMaxBytes + 27) + " bytes, at most 4194304)"},
      {R"({"kind":)", "malformed bridge message"},
  };
  for (const auto& c : refused) {
    auto read = read_bridge_message(c.text);
    ASSERT_FALSE(read) << c.text.substr(0, 60);
    EXPECT_EQ(format_error_chain(read.error()), c.error);
  }
  // Brackets inside strings, escaped quotes included, are text.
  auto text = R"({"kind":"invoke","args":{"t":"[[[[\"[[[[{{{{"}})";
  EXPECT_EQ(json_nesting_depth(text, 64), 2u);
  EXPECT_TRUE(read_bridge_message(R"({"t":")" + std::string(1000, '[') + R"("})"));
}

TEST(PageGuard, TokensAreLongAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto token = new_bridge_token();
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(DataFolderLock, OneHolderAtATime) {
  tessaroune::testing::TempFolder folder;
  auto data = folder.path() / "new" / "com.tessaroune.app";
  {
    auto first = DataFolderLock::acquire(data);
    ASSERT_TRUE(first) << format_error_chain(first.error());
    auto second = DataFolderLock::acquire(data);
    ASSERT_FALSE(second);
    EXPECT_EQ(format_error_chain(second.error()),
              "Tessaroune is already running for this user: another process uses the data folder " + data.string());
  }
  EXPECT_TRUE(DataFolderLock::acquire(data)) << "the lock goes with its holder";
}

// What stands at the lock's name and is not a regular file holds nothing of
// the user's: it is set aside as the other data files are, and the start goes
// on with a lock file of its own, which keeps a second process out as ever. A
// link is never followed, so the file it leads to is neither emptied nor used
// as the lock; nor is a regular file that has another name, or is another
// user's.
TEST(DataFolderLock, WhatIsNoFileAtItsNameIsSetAside) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path& lock, const fs::path& elsewhere)> make;
    bool needs_root = false;
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
      {"a folder",
       [](const fs::path& lock, const fs::path&) {
         fs::create_directories(lock / "inside");
       }},
      {"a link to a file elsewhere",
       [](const fs::path& lock, const fs::path& elsewhere) { fs::create_symlink(elsewhere, lock); }},
      {"a link that leads nowhere",
       [](const fs::path& lock, const fs::path& elsewhere) { fs::create_symlink(elsewhere.string() + ".none", lock); }},
      // The same file under two names: truncating the lock would empty the notes.
      {"a hard link to a file elsewhere",
       [](const fs::path& lock, const fs::path& elsewhere) { fs::create_hard_link(elsewhere, lock); }},
      {"another user's file",
       [](const fs::path& lock, const fs::path&) {
         std::ofstream(lock) << "theirs\n";
         ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
       },
       /*needs_root=*/true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Handing a file to another user needs root; the other cases still run.
    if (c.needs_root && ::geteuid() != 0) continue;
    tessaroune::testing::TempFolder folder;
    const fs::path data = folder.path() / "com.tessaroune.app";
    fs::create_directories(data);
    const fs::path lock = data / "tessaroune.lock";
    const fs::path elsewhere = folder.path() / "notes.txt";
    std::ofstream(elsewhere) << "the user's own notes\n";
    c.make(lock, elsewhere);
    const fs::file_type was = fs::symlink_status(lock).type();

    auto held = DataFolderLock::acquire(data);
    ASSERT_TRUE(held) << format_error_chain(held.error());
    EXPECT_EQ(fs::symlink_status(lock).type(), fs::file_type::regular);
    EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::symlink_status(data / "tessaroune.lock.unreadable").type(), was) << "set aside as it was";
    EXPECT_EQ(*support::read_file(elsewhere), "the user's own notes\n");
    auto second = DataFolderLock::acquire(data);
    ASSERT_FALSE(second) << "the new lock file keeps a second process out";
    EXPECT_EQ(format_error_chain(second.error()),
              "Tessaroune is already running for this user: another process uses the data folder " + data.string());
  }
}

// A holder whose start-up failed marks itself ending: a launch meanwhile waits
// for it instead of being refused, and the mark goes with that holder.
TEST(DataFolderLock, ALaunchWaitsForAnEndingHolderOnly) {
  tessaroune::testing::TempFolder folder;
  auto data = folder.path() / "com.tessaroune.app";
  auto ending = std::make_optional(DataFolderLock::acquire(data).value());
  ending->mark_ending();
  std::atomic<bool> got{false};
  std::thread launch([&] {
    auto next = DataFolderLock::acquire(data, std::chrono::milliseconds(5));
    EXPECT_TRUE(next) << format_error_chain(next.error());
    got = true;
    // While this one holds the lock, the ending mark of the one before is gone.
    auto third = DataFolderLock::acquire(data);
    EXPECT_FALSE(third) << "refused at once while a running holder has the folder";
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(got) << "the launch waits while the ending holder has the folder";
  ending.reset();
  launch.join();
  EXPECT_TRUE(got);
}

}  // namespace
}  // namespace tessaroune::shell
