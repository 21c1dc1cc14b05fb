#pragma once
// What serves the user's selections after this process has ended, when no
// clipboard manager took them: this executable again, started in its keeper
// mode (kSelectionKeeperArgument), which serves every saved target of each
// selection until another client takes it, then exits. Its entry,
// run_selection_keeper, is declared in platform/linux_entry.h, which main()
// includes.
//
// The app writes the selections to the keeper's standard input and ends it; the
// keeper reads them whole, leaves the app's session (a signal to the app's
// terminal or process group does not reach it), keeps none of the app's
// descriptors, takes the selections, says which it took on its standard output
// and closes it. Only then does the app let go of its own connection, so the
// selections are never without an owner in between.
//
// The keeper takes a selection with the server time of the app's own claim. The
// server refuses that once any other client has claimed the selection since, so
// a copy the user made while the app was ending is never taken over.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clipboard.h"
#include "platform/linux/x11/selection_owner.h"
#include "platform/linux_entry.h"
#include "support/error.h"
#include "support/unique_fd.h"

namespace tessaroune::platform::linux_detail {

// The keeper's input: what encode writes, decode reads back. decode fails on
// anything else (cut short, a length past what is left, an unknown selection, a
// selection twice, more than `size_limit` bytes of data in one selection).
std::string encode_kept_selections(const std::vector<KeptSelection>& kept);
support::Result<std::vector<KeptSelection>> decode_kept_selections(std::string_view bytes,
                                                                   std::size_t size_limit = kSelectionSizeLimit);

// Starts `command` (a keeper), hands it `kept` and waits, up to `time_limit`,
// until it has taken them; gives the selections it took. Fails when it cannot
// be started, did not answer in time or took none. A `since` of 0 has the
// keeper take the selection whoever holds it.
support::Result<std::vector<Selection>> start_selection_keeper(const std::vector<std::string>& command,
                                                               const std::optional<std::string>& display,
                                                               const std::vector<KeptSelection>& kept,
                                                               std::chrono::milliseconds time_limit);

// The keeper on standby: a keeper process started at the first paste that
// holds, while the app runs, the contents the app is to put back, and takes
// each selection over (with the app's claim) only when the app has ended
// without saying so: killed, crashed, or gone before it could hand anything
// over. While the app lives it only waits on its standard input, with no X
// connection; the app serves the selections itself all along.
//
// The app tells it, in this order for each paste: what to hold for a selection
// (the content saved before the paste, and the time of the app's claim), to
// drop what it holds for a selection (the put-back was refused, or there was
// nothing to put back), and at the end of the way out that the app has ended
// on its own terms (the keeper then ends without taking anything). The server's
// rule for claims with a time settles the rest: a selection another client has
// taken since the app's claim is never taken back.
class StandbyKeeper {
 public:
  StandbyKeeper(std::vector<std::string> command, std::optional<std::string> display);
  // Ends the keeper as end() does.
  ~StandbyKeeper();
  StandbyKeeper(const StandbyKeeper&) = delete;
  StandbyKeeper& operator=(const StandbyKeeper&) = delete;

  // Holds `kept` for its selection in place of what was held for it; starts the
  // keeper when none runs. false when it could not be started or told. Never
  // waits long on the keeper: up to 1 MiB goes into its pipe whether it runs or
  // not; past that, one that takes nothing for a quarter of a second (a keeper
  // just started, 1.5 s), or not all of it within 2 s and 20 ms for each MiB,
  // is ended, and another started in its place holds `kept`, or, should that
  // one not take it either, nothing does.
  bool hold(const KeptSelection& kept);
  // Forgets what is held for `selection` (a keeper that does not take that in
  // time is ended, which forgets everything).
  void drop(Selection selection);
  // The app ends having handed over what it serves: the keeper ends without
  // taking anything. Waits (briefly, bounded) until it has ended.
  void end();

 private:
  bool start();
  bool send(const std::string& message, bool may_start);
  void discard();
  void reap_if_ended();

  const std::vector<std::string> command_;
  const std::optional<std::string> display_;
  mutable std::mutex mutex_;
  int pid_ = -1;
  support::UniqueFd input_;  // the write end of the keeper's standard input, non-blocking
  std::vector<int> ended_;   // keepers killed but not reaped yet
};

}  // namespace tessaroune::platform::linux_detail
