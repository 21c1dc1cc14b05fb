// The CLIPBOARD and PRIMARY selections: texts the user keeps through xclip, the
// paste's save, serve and put back through this process's own selection owner
// (platform/linux/x11/selection_owner.h), and at quit a keeper process
// (platform/linux/x11/selection_keeper.h) for what a clipboard manager did not take.
//
// `xclip -i` reads its input, then forks a process that keeps serving the
// selection until another client takes it. That process holds every descriptor
// it inherited, so it gets /dev/null for its output and nothing else: a pipe
// left with it would keep our reader waiting for an end of file that never comes.
//
// xclip forks before that process claims the selection, so xclip's own exit does
// not mean the clipboard holds the new text yet: a paste right after it could
// still receive the earlier text. The writer therefore waits (briefly, bounded)
// until the selection has a new owner.

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/clipboard.h"
#include "platform/linux/helper_program.h"
#include "platform/linux/x11/display.h"
#include "platform/linux/x11/selection_keeper.h"
#include "platform/linux/x11/selection_owner.h"
#include "platform/linux/x11/selection_reader.h"
#include "support/error.h"

namespace tessaroune::platform {
namespace {

// How long a finished `xclip -in` may take to have its served selection in place.
constexpr auto kOwnershipWait = std::chrono::milliseconds(1000);

const char* selection_name(Selection selection) {
  return selection == Selection::Primary ? "primary" : "clipboard";
}

Window selection_owner(const linux_detail::XDisplay& display, Selection selection) {
  if (!display.get()) return None;
  Atom atom = selection == Selection::Primary ? XA_PRIMARY : XInternAtom(display.get(), "CLIPBOARD", False);
  return XGetSelectionOwner(display.get(), atom);
}

class X11Clipboard final : public Clipboard {
 public:
  explicit X11Clipboard(X11ClipboardOptions options)
      : options_(std::move(options)), owner_(options_.display), standby_(options_.keeper, options_.display) {
    // An xclip that ends before it has read all of the text closes the pipe under our
    // write: that must be the program's failure, not the end of this process.
    static std::once_flag once;
    std::call_once(once, ignore_sigpipe);
  }

  std::string program_name() const override { return options_.program.filename().string(); }

  support::Result<HelperRun> write_text(Selection selection, std::string_view text) override {
    return write_target(selection, std::nullopt, text);
  }

  void hand_over() override {
    auto left = owner_.hand_over(options_.time_limit);
    if (!left.empty() && !options_.keeper.empty()) {
      // The keeper takes the selections from this process's claims, which stand until it has.
      auto taken = linux_detail::start_selection_keeper(options_.keeper, options_.display, left, options_.time_limit);
      if (!taken.ok())
        std::fprintf(stderr, "the clipboard goes with this process: %s\n",
                     support::format_error_chain(taken.error()).c_str());
    }
    // Handed over: the keeper on standby has nothing left to do. Should this
    // process die before this line, it takes what it holds, over the keeper
    // above at worst, which holds the same content from the same claim.
    standby_.end();
  }

  support::Result<HelperRun> read_text(Selection selection) override {
    auto program = linux_detail::helper_path(options_.program);
    if (!program.ok()) return std::move(program).error();
    ProcessSpec spec;
    spec.program = *program;
    // UTF8_STRING: the default target, STRING, would give Latin-1 from most owners.
    spec.args = {"-selection", selection_name(selection), "-out", "-target", "UTF8_STRING"};
    spec.environment = linux_detail::environment_with_display(options_.display);
    spec.capture_output = true;
    spec.time_limit = options_.time_limit;
    spec.output_limit = options_.size_limit;
    auto result = run_process(spec);
    if (!result.ok()) return std::move(result).error();
    const bool cut = result->stdout_truncated;
    HelperRun run = linux_detail::to_helper_run(std::move(result).value(), options_.time_limit);
    if (cut) {
      run.success = false;
      run.stdout_text.clear();
      run.output_cut_at = options_.size_limit;
      return run;
    }
    // An unowned clipboard, or one that holds no text, is an empty clipboard, not a
    // failure: xclip says "Error: target UTF8_STRING not available" and exits 1.
    if (!run.success && !run.timed_out && run.stderr_text.find("not available") != std::string::npos) {
      run.success = true;
      run.stdout_text.clear();
    }
    return run;
  }

  support::Result<SelectionContent> save(Selection selection) override {
    auto saved = linux_detail::read_selection_content(options_.display, selection, options_.size_limit,
                                                      options_.time_limit);
    std::lock_guard lock(saved_mutex_);
    auto& kept = saved_[index(selection)];
    kept.reset();
    if (saved.ok() && saved->owned && !saved->targets.empty() && !options_.keeper.empty()) kept = *saved;
    return saved;
  }

  // The saved content goes to the keeper on standby with this claim, before the
  // paste key: whatever ends this process from now on, the user's content is
  // put back by the keeper if not by this process.
  support::Result<SelectionClaim> own_text(Selection selection, std::string_view text) override {
    auto claim = owner_.own(selection, linux_detail::text_content(text));
    std::optional<SelectionContent> saved;
    {
      std::lock_guard lock(saved_mutex_);
      saved = std::exchange(saved_[index(selection)], std::nullopt);
    }
    if (options_.keeper.empty()) return claim;
    const auto since = claim.ok() ? owner_.claimed_at(selection, *claim) : std::nullopt;
    if (saved && since) {
      if (!standby_.hold({selection, *since, std::move(*saved)}))
        std::fprintf(stderr, "the clipboard would go with this process should it be killed: no keeper on standby\n");
    } else {
      // What was held for an earlier claim is out of date.
      standby_.drop(selection);
    }
    return claim;
  }

  bool put_back(Selection selection, SelectionClaim claim, SelectionContent content) override {
    const bool serving = content.owned;
    const bool done = owner_.put_back(selection, claim, std::move(content));
    // Another client's copy stands, or the selection was given up as it was
    // before the paste: nothing is to be taken back.
    if (!done || !serving) standby_.drop(selection);
    return done;
  }

 private:
  // xclip serving `data` as `target`, or as text (its own text targets) without one.
  support::Result<HelperRun> write_target(Selection selection, const std::optional<std::string>& target,
                                          std::string_view data) {
    auto program = linux_detail::helper_path(options_.program);
    if (!program.ok()) return std::move(program).error();
    ProcessSpec spec;
    spec.program = *program;
    spec.args = {"-selection", selection_name(selection), "-in"};
    if (target) spec.args.insert(spec.args.end(), {"-target", *target});
    spec.environment = linux_detail::environment_with_display(options_.display);
    spec.stdin_data = std::string(data);
    spec.capture_output = false;
    spec.time_limit = options_.time_limit;
    linux_detail::XDisplay display(options_.display);
    const Window before = selection_owner(display, selection);
    auto result = run_process(spec);
    if (!result.ok()) return std::move(result).error();
    HelperRun run = linux_detail::to_helper_run(std::move(result).value(), options_.time_limit);
    if (run.success && display.get()) {
      const auto give_up = std::chrono::steady_clock::now() + kOwnershipWait;
      for (;;) {
        Window now = selection_owner(display, selection);
        if (now != None && now != before) break;
        if (std::chrono::steady_clock::now() >= give_up) break;  // paste what there is
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    return run;
  }

  static std::size_t index(Selection selection) { return selection == Selection::Primary ? 1 : 0; }

  X11ClipboardOptions options_;
  linux_detail::XSelectionOwner owner_;
  linux_detail::StandbyKeeper standby_;
  std::mutex saved_mutex_;
  std::optional<SelectionContent> saved_[2];  // by save(), for own_text to give the keeper on standby
};

}  // namespace

std::shared_ptr<Clipboard> make_x11_clipboard(X11ClipboardOptions options) {
  return std::make_shared<X11Clipboard>(std::move(options));
}

}  // namespace tessaroune::platform
