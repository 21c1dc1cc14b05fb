#include "services/insertion.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "support/amounts.h"
#include "support/files.h"
#include "support/outside_text.h"
#include "support/utf8.h"

namespace tessaroune::services {
namespace insertion {

using support::Error;
using support::Result;
using support::Status;

namespace {

// A failed clipboard run: the text stays the program's failure, a time-out adds why.
Error clipboard_failure(const std::string& program, const platform::HelperRun& run) {
  Error error(program + " exited with non-success status");
  if (run.timed_out) {
    error = Error("timed out after " + support::describe_duration(run.time_limit));
    error.context(program + " exited with non-success status");
  }
  return error;
}

// Valid UTF-8, so that trimming and cutting by characters are defined.
std::string valid_text(std::string_view text) {
  return support::is_valid_utf8(text) ? std::string(text) : support::utf8_lossy(text);
}

// NUL and the C0 controls but tab and line feed.
bool insertable(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 || c == '\t' || c == '\n';
}

bool is_blank(std::string_view text) { return support::trim_white_space(text).empty(); }

void pause(const InsertionPlatform& platform, support::Millis duration) { platform.clock->sleep_for(duration); }

// Cuts `line` into chunks of at most kChunkCharacters characters; an empty line gives one empty chunk.
std::vector<std::string> chunks_of(std::string_view line) {
  std::vector<std::string> chunks;
  std::string current;
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t start = pos;
    support::utf8_next(line, pos);
    current.append(line.substr(start, pos - start));
    if (++count == kChunkCharacters) {
      chunks.push_back(std::move(current));
      current.clear();
      count = 0;
    }
  }
  if (count > 0 || chunks.empty()) chunks.push_back(std::move(current));
  return chunks;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

Status type_chunk(const InsertionPlatform& platform, const std::string& chunk) {
  Status posted = post_unicode_chunk(platform, chunk);
  if (posted.ok()) return {};
  Error native = std::move(posted).error().context(kPostedTypingFailed);
  Status scripted = run_xdotool_type(platform, chunk, kScriptedTypingFailed);
  if (scripted.ok()) return {};
  return join_errors(native, scripted.error());
}

Status press_return(const InsertionPlatform& platform) {
  Status posted = post_key_event(platform, platform::kReturnKey);
  if (posted.ok()) return {};
  Error native = std::move(posted).error().context(kPostedReturnFailed);
  Status scripted = run_xdotool_key(platform, platform::kReturnKey, kScriptedReturnFailed);
  if (scripted.ok()) return {};
  return join_errors(native, scripted.error());
}

// A failed run of the scripted tier, as run_xdotool_key and run_xdotool_type report it.
Status scripted_result(const platform::ScriptedKeys& keys, support::Result<platform::HelperRun> run,
                       std::string_view context) {
  const std::string prefix(context);
  if (!run.ok()) return std::move(run).error().context(prefix + ": failed to launch " + keys.program_name());
  if (run->success && !run->input_error) return {};
  if (run->timed_out)
    return Error(prefix + ": " + keys.program_name() + " timed out after " + support::describe_duration(run->time_limit));
  const std::string err = support::utf8_lossy(run->stderr_text);
  const std::string out = support::utf8_lossy(run->stdout_text);
  std::string_view err_trimmed = support::trim_white_space(err);
  std::string_view out_trimmed = support::trim_white_space(out);
  if (!err_trimmed.empty()) return Error(prefix + ": " + support::cut_outside_text(err_trimmed));
  if (!out_trimmed.empty()) return Error(prefix + ": " + support::cut_outside_text(out_trimmed));
  // It stopped reading its text before the end: the rest was not typed.
  if (run->input_error) return Error(prefix + ": " + keys.program_name() + " did not read the whole text");
  return Error(prefix + ": command returned non-success status");
}

Status type_attempt(const InsertionPlatform& platform, std::string_view text) {
  if (is_blank(support::normalise_line_ends(text, support::LoneCarriageReturn::Keep))) return Error("empty text cannot be typed");
  // The posted-key tier may prepare for the whole text before its first chunk.
  platform.posted_keys->expect_text(text);
  auto lines = lines_of(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (const auto& chunk : chunks_of(lines[i])) {
      if (chunk.empty()) continue;
      if (Status typed = type_chunk(platform, chunk); !typed.ok()) return typed;
      pause(platform, kPauseAfterChunk);
    }
    if (i + 1 < lines.size()) {
      if (Status pressed = press_return(platform); !pressed.ok()) return pressed;
      pause(platform, kPauseAfterReturn);
    }
  }
  return {};
}

}  // namespace

Status type_text(const InsertionPlatform& platform, std::string_view text) {
  const std::string valid = valid_text(text);
  Status attempt;
  for (int i = 0; i < kTypingAttempts; ++i) {
    attempt = type_attempt(platform, valid);
    if (attempt.ok()) return {};
    // A new attempt starts from the first line: text typed before the failure arrives again.
    pause(platform, kPauseAfterFailedTypingAttempt);
  }
  return attempt;
}

Status press_paste_key(const InsertionPlatform& platform) {
  Status scripted = run_xdotool_key(platform, platform::kPasteKey, kScriptedPasteFailed);
  if (scripted.ok()) return {};
  Status posted = post_key_event(platform, platform::kPasteKey);
  if (posted.ok()) return {};
  Error native = std::move(posted).error().context(kPostedPasteFailed);
  return join_errors(scripted.error(), native);
}

namespace {

// A selection another client has taken since keeps that client's content, and one
// that cannot be put back keeps the dictated text.
void put_back(platform::Clipboard& clipboard, SavedSelections& saved) {
  for (auto [selection, one] : {std::pair{platform::Selection::Clipboard, &saved.clipboard},
                                std::pair{platform::Selection::Primary, &saved.primary}})
    if (one->content) (void)clipboard.put_back(selection, one->claim, std::move(*one->content));
}

}  // namespace

PendingPutBacks::PasteUnderWay::PasteUnderWay(PendingPutBacks& owner) : owner_(owner) {
  std::lock_guard lock(owner_.mutex_);
  ++owner_.under_way_;
}

PendingPutBacks::PasteUnderWay::~PasteUnderWay() {
  {
    std::lock_guard lock(owner_.mutex_);
    --owner_.under_way_;
  }
  owner_.settled_.notify_all();
}

std::uint64_t PendingPutBacks::add(SavedSelections saved, std::chrono::steady_clock::time_point due) {
  std::lock_guard lock(mutex_);
  pending_.emplace(++last_id_, Pending{std::move(saved), due});
  return last_id_;
}

void PendingPutBacks::run(std::uint64_t id, platform::Clipboard& clipboard) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  put_back(clipboard, it->second.saved);
  pending_.erase(it);
}

void PendingPutBacks::run_all(platform::Clipboard& clipboard, support::Clock& clock, support::Millis longest) {
  std::unique_lock lock(mutex_);
  settled_.wait_for(lock, under_way_limit_, [this] { return under_way_ == 0; });
  std::chrono::steady_clock::time_point last{};
  for (const auto& [id, pending] : pending_) last = std::max(last, pending.due);
  if (const auto left = last - clock.now(); !pending_.empty() && left > left.zero())
    clock.sleep_for(std::min<std::chrono::nanoseconds>(left, longest));
  for (auto& [id, pending] : pending_) put_back(clipboard, pending.saved);
  pending_.clear();
}

void clipboard_restore_thread(const InsertionPlatform& platform, SavedSelections saved) {
  const std::uint64_t id = platform.put_backs->add(std::move(saved), platform.clock->now() + kClipboardRestoreDelay);
  auto work = [platform, id] {
    pause(platform, kClipboardRestoreDelay);
    // Nothing waits for this.
    platform.put_backs->run(id, *platform.clipboard);
  };
  try {
    if (platform.start_detached) {
      platform.start_detached(std::move(work));
    } else {
      std::thread(std::move(work)).detach();
    }
  } catch (const std::exception& e) {
    // The paste itself has succeeded; the selections keep the dictated text.
    // The contents wait for the end of the process.
    std::fprintf(stderr, "failed to start clipboard restore thread: %s\n", e.what());
  }
}

void finish_put_backs(const InsertionPlatform& platform) {
  if (platform.clipboard && platform.put_backs)
    platform.put_backs->run_all(*platform.clipboard, *platform.clock, kClipboardRestoreDelay);
}

void hand_over_selections(const InsertionPlatform& platform) {
  if (!platform.clipboard) return;
  finish_put_backs(platform);
  platform.clipboard->hand_over();
}

Result<platform::SelectionContent> save_selection(const InsertionPlatform& platform, platform::Selection selection) {
  return platform.clipboard->save(selection);
}

Result<platform::SelectionClaim> own_selection(const InsertionPlatform& platform, platform::Selection selection,
                                               std::string_view text) {
  auto claim = platform.clipboard->own_text(selection, text);
  if (!claim.ok())
    return std::move(claim).error().context(selection == platform::Selection::Primary
                                                ? "failed to take the primary selection"
                                                : "failed to take the clipboard");
  return claim;
}

Status set_selection(const InsertionPlatform& platform, platform::Selection selection, std::string_view text) {
  auto& clipboard = *platform.clipboard;
  auto run = clipboard.write_text(selection, text);
  if (!run.ok()) return std::move(run).error().context("failed to start " + clipboard.program_name());
  if (run->input_error) return support::os_error(*run->input_error).context("failed to write clipboard text");
  if (!run->success) return clipboard_failure(clipboard.program_name(), *run);
  return {};
}

Result<std::string> read_selection(const InsertionPlatform& platform, platform::Selection selection) {
  auto& clipboard = *platform.clipboard;
  auto run = clipboard.read_text(selection);
  if (!run.ok()) return std::move(run).error().context("failed to start " + clipboard.program_name());
  if (run->output_cut_at) return platform::selection_too_large(*run->output_cut_at);
  if (!run->success) return clipboard_failure(clipboard.program_name(), *run);
  return support::utf8_lossy(run->stdout_text);
}

Status set_clipboard(const InsertionPlatform& platform, std::string_view text) {
  return set_selection(platform, platform::Selection::Clipboard, text);
}

Result<std::string> read_clipboard(const InsertionPlatform& platform) {
  return read_selection(platform, platform::Selection::Clipboard);
}

Status run_xdotool_key(const InsertionPlatform& platform, platform::KeyChord chord, std::string_view context) {
  auto& keys = *platform.scripted_keys;
  return scripted_result(keys, keys.press(chord), context);
}

Status run_xdotool_type(const InsertionPlatform& platform, std::string_view text, std::string_view context) {
  auto& keys = *platform.scripted_keys;
  return scripted_result(keys, keys.type_text(text), context);
}

Status post_key_event(const InsertionPlatform& platform, platform::KeyChord chord) {
  return platform.posted_keys->press(chord);
}

Status post_unicode_chunk(const InsertionPlatform& platform, std::string_view chunk) {
  return platform.posted_keys->type_text(chunk);
}

std::string insertable_text(std::string_view text) {
  // A lone carriage return is kept here for the control filter below to drop.
  std::string out = support::normalise_line_ends(valid_text(text), support::LoneCarriageReturn::Keep);
  std::erase_if(out, [](char c) { return !insertable(c); });
  return out;
}

std::string clipboard_text(std::string_view text) {
  std::string out(text);
  std::erase(out, '\0');
  return out;
}

Error join_errors(const Error& first, const Error& second) {
  return Error(first.display() + "; " + second.display());
}

}  // namespace insertion

InsertionService::InsertionService(InsertionPlatform platform) : platform_(std::move(platform)) {
  if (!platform_.clock) platform_.clock = support::system_clock();
}

support::Result<bool> InsertionService::insert_text(std::string_view text, types::InsertionMode mode) const {
  using namespace insertion;
  const std::string working = insertable_text(text);
  if (is_blank(working)) return false;
  if (!platform_.permissions->accessibility_trusted()) {
    // Below the fixed text, what is missing: the display's XTEST, the helper programs.
    std::string missing;
    for (const auto& what : platform_.permissions->accessibility_missing())
      missing += (missing.empty() ? "" : "; ") + what;
    if (missing.empty()) return support::Error(kAccessibilityRequired);
    return support::Error(missing).context(kAccessibilityRequired);
  }
  pause(platform_, kPauseAfterPermissionTest);
  // The modifiers the user still holds are theirs again once the text is in,
  // whichever method put it there or failed.
  struct PressBack {
    platform::KeyboardSession* keyboard;
    ~PressBack() {
      if (keyboard) keyboard->press_back_held_modifiers();
    }
  } press_back{platform_.keyboard.get()};

  auto paste = [&] { return try_auto_paste(working); };
  auto type = [&] { return type_text(platform_, working); };
  const bool paste_first = mode == types::InsertionMode::AutoPaste;
  support::Status first = paste_first ? paste() : type();
  if (first.ok()) return true;
  // The other method starts at once; when it fails too, its error is the one reported.
  support::Status second = paste_first ? type() : paste();
  if (second.ok()) return true;
  return std::move(second).error();
}

support::Status InsertionService::try_auto_paste(std::string_view text) const {
  using namespace insertion;
  using platform::Selection;
  std::optional<PendingPutBacks::PasteUnderWay> under_way;
  if (platform_.put_backs) under_way.emplace(*platform_.put_backs);
  // A selection that cannot be read whole (in time, within the size limit) is not
  // put back afterwards; the paste goes on.
  SavedSelections saved;
  if (auto clipboard = save_selection(platform_, Selection::Clipboard); clipboard.ok())
    saved.clipboard.content = std::move(clipboard).value();
  if (auto primary = save_selection(platform_, Selection::Primary); primary.ok())
    saved.primary.content = std::move(primary).value();
  // Both selections hold the text: the paste key pastes CLIPBOARD in most applications
  // and PRIMARY in terminal emulators.
  auto clipboard_claim = own_selection(platform_, Selection::Clipboard, text);
  if (!clipboard_claim.ok()) return std::move(clipboard_claim).error();
  saved.clipboard.claim = *clipboard_claim;
  auto primary_claim = own_selection(platform_, Selection::Primary, text);
  if (!primary_claim.ok()) return std::move(primary_claim).error();
  saved.primary.claim = *primary_claim;
  pause(platform_, kPauseBeforePasteKeystroke);
  support::Status pasted = press_paste_key(platform_);
  if (!pasted.ok()) {
    pause(platform_, kPauseBetweenPasteAttempts);
    pasted = press_paste_key(platform_);
    // The clipboard keeps the dictated text: the caller's fallbacks rely on it.
    if (!pasted.ok()) return pasted;
  }
  if (saved.clipboard.content || saved.primary.content) clipboard_restore_thread(platform_, std::move(saved));
  return {};
}

void InsertionService::hand_over_selections() const { insertion::hand_over_selections(platform_); }

void InsertionService::repair_keyboard_left_by_earlier_run() const {
  if (platform_.keyboard) platform_.keyboard->repair_keyboard_left_by_earlier_run();
}

void InsertionService::restore_keyboard_maps() const {
  if (platform_.keyboard) platform_.keyboard->restore_keyboard_maps();
}
void InsertionService::finish_put_backs() const { insertion::finish_put_backs(platform_); }

support::Status InsertionService::set_clipboard(std::string_view text) const {
  return insertion::set_clipboard(platform_, insertion::insertable_text(text));
}

support::Status InsertionService::copy_text(std::string_view text) const {
  return insertion::set_clipboard(platform_, insertion::clipboard_text(text));
}

}  // namespace tessaroune::services
