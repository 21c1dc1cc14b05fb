// The keeper on standby, without a display: what the app hands it against
// stand-ins of the keeper program, one that reads and one that never does, and
// a keeper stopped while it stands by.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/process_state.h"
#include "fakes/wait.h"
#include "platform/linux/x11/selection_keeper.h"
#include "support/files.h"

using namespace tessaroune;
using platform::Selection;
using platform::linux_detail::KeptSelection;
using platform::linux_detail::StandbyKeeper;
namespace fs = std::filesystem;

namespace {

KeptSelection kept(Selection selection, std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 256);
  return {selection, 4242, {true, {{"image/png", "image/png", 8, data}}}};
}

class StandbyStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tessaroune-standby-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    for (const auto& started : started_) ::kill(started.pid, SIGKILL);
    fs::remove_all(dir_);
  }

  // A keeper stand-in that notes its pid, session and folder, then runs `body`.
  std::vector<std::string> keeper(const std::string& body) {
    const fs::path path = dir_ / "keeper";
    std::ofstream(path) << "#!/bin/sh\necho \"$$ $(cut -d' ' -f6 /proc/$$/stat) $(pwd)\" >> '"
                        << (dir_ / "started").string() << "'\n"
                        << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return {path.string(), "--keep-selections"};
  }
  // A stand-in that keeps all its input in input-PID.
  std::vector<std::string> reading_keeper() { return keeper("exec cat > '" + dir_.string() + "/input-'$$"); }

  struct Started {
    pid_t pid = 0;
    pid_t session = 0;
    std::string folder;
  };
  const std::vector<Started>& started() {
    started_.clear();
    std::istringstream lines(support::read_file(dir_ / "started").value_or(""));
    for (Started s; lines >> s.pid >> s.session >> s.folder;) started_.push_back(s);
    return started_;
  }
  std::string input(pid_t pid) const { return support::read_file(dir_ / ("input-" + std::to_string(pid))).value_or(""); }

  // Runs `call` on a thread of its own; a call still waiting after 10 s fails
  // the test, and is let go by ending every stand-in (its pipe then breaks).
  std::optional<bool> bounded(const std::function<bool()>& call) {
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return done.get();
    ADD_FAILURE() << "the keeper held the call up";
    for (const auto& s : started()) ::kill(s.pid, SIGKILL);
    (void)done.get();
    return std::nullopt;
  }

  fs::path dir_;
  std::vector<Started> started_;
};

}  // namespace

// Stopped after its first message, as a keeper swapped out or wedged is: an
// image of common size still goes to it, in its pipe; the next message, larger
// than the pipe holds, goes to a keeper started in its place, which gets it
// whole; the stopped one is ended.
TEST_F(StandbyStandIn, AStoppedKeeperIsReplaced) {
  StandbyKeeper standby(reading_keeper(), std::nullopt);
  ASSERT_EQ(bounded([&] { return standby.hold(kept(Selection::Clipboard, 100)); }), true);
  ASSERT_TRUE(fakes::wait_until([&] { return started().size() == 1; }));
  const Started first = started()[0];
  // In a session of its own, in "/", so nothing of the app's terminal or folder reaches it.
  EXPECT_EQ(first.session, first.pid);
  EXPECT_EQ(first.folder, "/");
  ASSERT_EQ(::kill(first.pid, SIGSTOP), 0);
  EXPECT_EQ(bounded([&] { return standby.hold(kept(Selection::Clipboard, 300 << 10)); }), true);
  EXPECT_EQ(started().size(), 1u) << "a keeper that was not needed took the stopped one's place";

  const KeptSelection large = kept(Selection::Primary, 1 << 20);
  EXPECT_EQ(bounded([&] { return standby.hold(large); }), true);
  ASSERT_EQ(started().size(), 2u);
  const Started second = started()[1];
  EXPECT_TRUE(fakes::wait_until([&] { return fakes::process_gone(first.pid); })) << "the stopped keeper was left";
  standby.end();
  const std::string got = input(second.pid);
  EXPECT_EQ(got.rfind("tessaroune-standby-keeper 1\n", 0), 0u) << got.substr(0, 40);
  const std::string tail = platform::linux_detail::encode_kept_selections({large}) + "E";
  EXPECT_TRUE(got.size() >= tail.size() && got.compare(got.size() - tail.size(), tail.size(), tail) == 0)
      << "the keeper in its place did not get the message whole (" << got.size() << " bytes)";
}

// A keeper that never reads its input: the message is not held, the call
// returns, and neither that keeper nor the one tried in its place is left.
TEST_F(StandbyStandIn, AKeeperThatNeverReadsHoldsNothingUp) {
  StandbyKeeper standby(keeper("exec sleep 60"), std::nullopt);
  EXPECT_EQ(bounded([&] { return standby.hold(kept(Selection::Clipboard, 1 << 20)); }), false);
  ASSERT_EQ(started().size(), 2u);
  for (const auto& s : started())
    EXPECT_TRUE(fakes::wait_until([&] { return fakes::process_gone(s.pid); })) << "keeper " << s.pid << " was left";
  // Told nothing more, it ends at once.
  EXPECT_EQ(bounded([&] {
              standby.drop(Selection::Clipboard);
              standby.end();
              return true;
            }),
            true);
}
