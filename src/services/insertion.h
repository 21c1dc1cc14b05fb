#pragma once
// Putting the final text of a dictation into the focused application: pasting
// through the clipboard with the paste shortcut, or typing it as key events.
// The algorithms are platform-neutral; every clipboard write, keystroke and pause
// goes through the platform handles in InsertionPlatform, which tests replace.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clipboard.h"
#include "platform/permissions.h"
#include "platform/keyboard_session.h"
#include "platform/posted_keys.h"
#include "platform/scripted_keys.h"
#include "support/error.h"
#include "support/runtime.h"
#include "types/records.h"

namespace tessaroune::services {

namespace insertion {

// What the paste did to one selection: what the selection held before (nullopt:
// it could not be read, and is not put back) and the hold through which this
// process serves the dictated text.
struct SavedSelection {
  std::optional<platform::SelectionContent> content;
  platform::SelectionClaim claim = 0;
};
struct SavedSelections {
  SavedSelection clipboard, primary;
};

// How long the end of the process waits for pastes under way.
inline constexpr std::chrono::milliseconds kPasteUnderWayLimit{1500};

// The saved contents whose put-back has not run yet, so that the end of the
// process can put them back rather than leave the dictated text behind.
class PendingPutBacks {
 public:
  explicit PendingPutBacks(std::chrono::milliseconds under_way_limit = kPasteUnderWayLimit)
      : under_way_limit_(under_way_limit) {}

  // A paste under way, from before it saves the selections to when its
  // put-back is held (or it has failed): run_all() waits for it, since the
  // target may already have the dictated text while the saved contents are
  // not held yet.
  class PasteUnderWay {
   public:
    explicit PasteUnderWay(PendingPutBacks& owner);
    PasteUnderWay(const PasteUnderWay&) = delete;
    PasteUnderWay& operator=(const PasteUnderWay&) = delete;
    ~PasteUnderWay();

   private:
    PendingPutBacks& owner_;
  };

  // Holds `saved`, due at `due`, until run(id) or run_all().
  std::uint64_t add(SavedSelections saved, std::chrono::steady_clock::time_point due);
  // Puts the contents held under `id` back on their selections, unless run_all()
  // has already.
  void run(std::uint64_t id, platform::Clipboard& clipboard);
  // Puts back every content held, once the last of them is due on `clock`: the
  // target of a paste may not have asked for the pasted text yet. Waits at most
  // the under-way limit for pastes under way, then at most `longest`.
  void run_all(platform::Clipboard& clipboard, support::Clock& clock, support::Millis longest);

 private:
  struct Pending {
    SavedSelections saved;
    std::chrono::steady_clock::time_point due;
  };
  std::chrono::milliseconds under_way_limit_;
  // Held while a put-back runs: the end of the process waits for it.
  std::mutex mutex_;
  std::condition_variable settled_;  // a paste under way has ended
  int under_way_ = 0;
  std::uint64_t last_id_ = 0;
  std::map<std::uint64_t, Pending> pending_;
};

}  // namespace insertion

struct InsertionPlatform {
  std::shared_ptr<platform::Clipboard> clipboard;
  std::shared_ptr<platform::ScriptedKeys> scripted_keys;
  std::shared_ptr<platform::PostedKeys> posted_keys;
  // Shared by the key tiers: the user's held modifiers, pressed back after each
  // insertion, and the keyboard map at the start and the end of the process.
  std::shared_ptr<platform::KeyboardSession> keyboard;
  std::shared_ptr<platform::Permissions> permissions;  // the accessibility query
  std::shared_ptr<support::Clock> clock = support::system_clock();  // every pause
  // Starts `work` on a detached thread; empty uses std::thread(...).detach().
  std::function<void(std::function<void()>)> start_detached;
  // Shared by the copies of this platform.
  std::shared_ptr<insertion::PendingPutBacks> put_backs = std::make_shared<insertion::PendingPutBacks>();
};

namespace insertion {

// Fixed values of the insertion algorithms.
inline constexpr support::Millis kPauseAfterPermissionTest{360};
inline constexpr int kTypingAttempts = 2;
inline constexpr support::Millis kPauseAfterFailedTypingAttempt{60};
inline constexpr std::size_t kChunkCharacters = 80;
inline constexpr support::Millis kPauseAfterChunk{6};
inline constexpr support::Millis kPauseAfterReturn{8};
inline constexpr support::Millis kPauseBeforePasteKeystroke{70};
inline constexpr int kPasteAttempts = 2;
inline constexpr support::Millis kPauseBetweenPasteAttempts{90};
inline constexpr support::Millis kClipboardRestoreDelay{250};

inline constexpr const char* kAccessibilityRequired =
    "Accessibility permission is required to insert text into other apps";

// Error texts of the two tiers, each the context of its failure.
inline constexpr const char* kPostedTypingFailed = "XTest typing failed";
inline constexpr const char* kScriptedTypingFailed = "xdotool typing failed";
inline constexpr const char* kPostedReturnFailed = "XTest Return key failed";
inline constexpr const char* kScriptedReturnFailed = "xdotool Return key failed";
inline constexpr const char* kScriptedPasteFailed = "xdotool paste key failed";
inline constexpr const char* kPostedPasteFailed = "XTest paste key failed";

// The text as it is inserted: carriage-return-line-feed pairs made single line
// feeds, invalid UTF-8 replaced by U+FFFD, and the characters no application can
// take as typed or pasted text left out (NUL and the other C0 controls but tab and
// line feed: a NUL ends the text for most receivers).
std::string insertable_text(std::string_view text);

// The typing method: every line typed in chunks of 80 characters, Return between
// lines, posted events first and the scripted tier for what fails; two attempts.
support::Status type_text(const InsertionPlatform& platform, std::string_view text);

// One paste keystroke (platform::kPasteKey): scripted first, posted second.
support::Status press_paste_key(const InsertionPlatform& platform);

// Starts the detached thread that waits 250 ms, then puts each saved content back
// on its selection (served by this process again, or given up when it had no
// owner), unless another client has taken the selection since the paste filled
// it. Returns at once.
void clipboard_restore_thread(const InsertionPlatform& platform, SavedSelections saved);

// As the process ends: the saved contents whose 250 ms have not passed go back
// once they have (the paste's target may still be asking for the dictated text),
// then every selection this process still serves with a content put back goes to
// something that outlives it (Clipboard::hand_over). Bounded waits.
void hand_over_selections(const InsertionPlatform& platform);
// The first half of hand_over_selections alone: the put-backs still due wait
// out the rest of their 250 ms (bounded) and go back.
void finish_put_backs(const InsertionPlatform& platform);

// The selection's whole content (every target its owner offers). Fails when it
// cannot be read in time or passes the size limit.
support::Result<platform::SelectionContent> save_selection(const InsertionPlatform& platform,
                                                           platform::Selection selection);
// This process serves `text` on the selection; «failed to take the clipboard»,
// «failed to take the primary selection» over the cause.
support::Result<platform::SelectionClaim> own_selection(const InsertionPlatform& platform,
                                                        platform::Selection selection, std::string_view text);

// Selection primitives through the outside program, for texts that stay on the
// clipboard. Display texts name the program the platform runs:
//   "failed to start xclip", "xclip exited with non-success status".
support::Status set_selection(const InsertionPlatform& platform, platform::Selection selection, std::string_view text);
// The selection's text, invalid UTF-8 replaced by U+FFFD, untrimmed; "" when it
// holds no text; an error past the size limit.
support::Result<std::string> read_selection(const InsertionPlatform& platform, platform::Selection selection);
// The CLIPBOARD selection.
support::Status set_clipboard(const InsertionPlatform& platform, std::string_view text);
support::Result<std::string> read_clipboard(const InsertionPlatform& platform);

// The text as the clipboard keeps it for the user: unchanged but for NUL, which
// the X text targets cannot carry (receivers end the text there); every NUL is
// left out, the rest kept.
std::string clipboard_text(std::string_view text);

// The scripted tier: presses `chord`, or types `text`. On failure the only message
// is `context` followed by ": " and the trimmed standard error, else the trimmed
// standard output, else "command returned non-success status";
// "{context}: failed to launch xdotool" (over the OS error) when the program cannot
// be started.
support::Status run_xdotool_key(const InsertionPlatform& platform, platform::KeyChord chord, std::string_view context);
support::Status run_xdotool_type(const InsertionPlatform& platform, std::string_view text, std::string_view context);

// The posted tier.
support::Status post_key_event(const InsertionPlatform& platform, platform::KeyChord chord);
support::Status post_unicode_chunk(const InsertionPlatform& platform, std::string_view chunk);

// A new error whose only message is "{first.display()}; {second.display()}".
support::Error join_errors(const support::Error& first, const support::Error& second);

}  // namespace insertion

// A copyable value; copies share the platform handles.
class InsertionService {
 public:
  explicit InsertionService(InsertionPlatform platform);

  // Inserts `text` into the focused application: the method `mode` names first,
  // the other second. true: inserted; false: the text was blank, nothing done;
  // an error: not trusted ("Accessibility permission is required to insert text
  // into other apps"), or the error of the method tried second. Blocks for its pauses.
  support::Result<bool> insert_text(std::string_view text, types::InsertionMode mode) const;

  // The paste method: save both selections whole, serve the text on both, paste
  // (two attempts), and put the saved contents back 250 ms later on a detached
  // thread after a successful paste.
  support::Status try_auto_paste(std::string_view text) const;

  // Leaves `text` on the clipboard as insertable_text gives it (the fallback of a
  // failed insertion).
  support::Status set_clipboard(std::string_view text) const;
  // Puts `text` on the clipboard as clipboard_text gives it (history copies).
  support::Status copy_text(std::string_view text) const;

  // See insertion::hand_over_selections and insertion::finish_put_backs.
  void hand_over_selections() const;
  void finish_put_backs() const;
  // See platform::KeyboardSession; nothing without a keyboard session.
  void repair_keyboard_left_by_earlier_run() const;
  void restore_keyboard_maps() const;

  const InsertionPlatform& platform() const { return platform_; }

 private:
  InsertionPlatform platform_;
};

}  // namespace tessaroune::services
