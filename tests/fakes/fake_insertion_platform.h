#pragma once
// A recording stand-in for every platform handle of text insertion and of the
// permissions: each call and each pause lands in one ordered log, and planned
// failures are handed out in order.
//
// Log lines:
//   "accessibility?"                     the accessibility query
//   "pause 70ms"                         a pause (no real waiting)
//   "read_clipboard" / "set_clipboard «text»", "read_primary" / "set_primary «text»"  (xclip)
//   "save_clipboard" / "save_primary"    the whole content read
//   "own_clipboard «text»" / "own_primary «text»"  this process serves the text
//   "put_back_clipboard «text»" / "put_back_primary [image/png, text/html]" /
//   "put_back_clipboard (no owner)"      a saved content put back, named as content_name() names it
//   "hand_over"                          the selections still served handed on, as the process ends
//   "post_unicode «chunk»" / "post_key Return" / "post_key shift+Insert"
//   "script type «chunk»" / "script Return" / "script shift+Insert"
//   "start detached"                     a detached thread asked for; it runs on run_detached()

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/settings_opener.h"
#include "services/insertion.h"

namespace tessaroune::fakes {

class FakeInsertionPlatform {
 public:
  FakeInsertionPlatform();

  // Handles wired to this fake (they keep it alive).
  services::InsertionPlatform platform();

  std::vector<std::string> log() const;
  void clear_log();
  // What the focused application received: typed chunks, "\n" for each Return, and the
  // clipboard's content (PRIMARY's after paste_from_primary) at each successful paste key.
  std::string delivered() const;
  // The texts announced to the posted-key tier before typing (expect_text), in order; not logged.
  std::vector<std::string> announced() const;
  // The selection's text (its UTF8_STRING target); nullopt while it has no owner
  // or holds no text. Setting a text (nullopt: no owner) stands for another client
  // taking the selection.
  std::optional<std::string> clipboard() const;
  void set_clipboard_content(std::optional<std::string> content);
  std::optional<std::string> primary() const;
  void set_primary_content(std::optional<std::string> content);
  // The selection's whole content, and another client taking it with `content`.
  platform::SelectionContent content(platform::Selection selection) const;
  void set_content(platform::Selection selection, platform::SelectionContent content);
  // Whether this process holds the selection (through own_text).
  bool held(platform::Selection selection) const;
  // The focused application pastes PRIMARY on the paste key, as a terminal does.
  void paste_from_primary(bool primary = true);
  void set_trusted(bool trusted);
  // What the permissions say is missing (FakePermissions::missing).
  void set_missing(std::vector<std::string> missing);

  // Planned results, used up one per call; once a queue is empty, calls succeed.
  void plan_unicode(std::vector<support::Status> results);
  void plan_key(std::vector<support::Status> results);
  void plan_script(std::vector<support::Result<platform::HelperRun>> results);
  void plan_clipboard_write(std::vector<support::Result<platform::HelperRun>> results);
  void plan_clipboard_read(std::vector<support::Result<platform::HelperRun>> results);
  void plan_primary_write(std::vector<support::Result<platform::HelperRun>> results);
  void plan_primary_read(std::vector<support::Result<platform::HelperRun>> results);
  void plan_save(platform::Selection selection, std::vector<support::Result<platform::SelectionContent>> results);
  void plan_own(platform::Selection selection, std::vector<support::Result<platform::SelectionClaim>> results);
  // Switches: every call of the kind fails until switched back (planned results come
  // first): typing and Return with "typing refused", the paste key with "paste
  // refused", both tiers alike; selection writes (xclip's and own_text) with
  // "clipboard refused".
  void fail_typing(bool fails = true);
  void fail_paste(bool fails = true);
  void fail_clipboard_writes(bool fails = true);
  // Called, outside the fake's lock, each time something arrives in the focused application.
  void on_delivery(std::function<void()> hook);
  // Called, outside the fake's lock, on each hand_over.
  void on_hand_over(std::function<void()> hook);
  // Makes starting a detached thread throw, as a system out of threads would.
  void fail_thread_start();
  // Holds every save (after its log line) until release_saves(), so that a
  // paste can be caught under way; saves_waiting() counts the saves held now.
  void hold_saves();
  void release_saves();
  int saves_waiting() const;

  // Runs the detached work started so far, in order, on this thread.
  void run_detached();
  std::size_t pending_detached() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// «shift+Insert», «Return»: a key chord as the log shows it.
std::string chord_name(platform::KeyChord chord);

// A content of one text target (UTF8_STRING), as an owner of text offers it.
platform::SelectionContent text_content(std::string text);
// «text» for one text target, "(no owner)", else the target names: «[image/png, text/html]».
std::string content_name(const platform::SelectionContent& content);

// A helper run that failed with these outputs.
platform::HelperRun failed_run(std::string stderr_text = {}, std::string stdout_text = {}, bool timed_out = false);
platform::HelperRun succeeded_run(std::string stdout_text = {});

// Permissions whose answers the test sets; records every call ("accessibility?",
// "prompt_accessibility", "microphone?", "request_microphone"). The answers may be
// changed while other threads ask.
class FakePermissions final : public platform::Permissions {
 public:
  bool accessibility_trusted() override;
  void prompt_accessibility() override;
  bool microphone_granted() override;
  void request_microphone() override;
  // Not recorded among the calls.
  std::vector<std::string> accessibility_missing() override { return missing; }

  std::atomic<bool> trusted{false};
  std::vector<std::string> missing;  // set before other threads ask
  std::atomic<bool> microphone{false};
  // Applied when a request is made: what the system does with it.
  std::function<void(FakePermissions&)> on_prompt_accessibility;
  std::function<void(FakePermissions&)> on_request_microphone;
  // Read it only while no other thread asks.
  std::vector<std::string> calls;
  // Called with each call's name as it is recorded.
  std::function<void(const std::string&)> on_call;

  // The next microphone queries wait until open_gate(), so that a start can be
  // caught before it has begun listening; waiting() tells whether one waits now.
  void close_gate();
  void open_gate();
  bool waiting();

 private:
  void note(std::string call);
  std::mutex calls_mutex_;
  std::mutex gate_mutex_;
  std::condition_variable gate_changed_;
  bool gate_closed_ = false;
  int waiting_ = 0;
};

class FakeSettingsOpener final : public platform::SettingsOpener {
 public:
  support::Status open(types::PermissionKind kind) override;
  std::vector<types::PermissionKind> opened;
  support::Status result;
};

}  // namespace tessaroune::fakes
