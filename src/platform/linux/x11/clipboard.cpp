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
  explicit X11Clipboard(X11ClipboardOptions options) : options_(std::move(options)), owner_(options_.display) {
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
    if (left.empty() || options_.keeper.empty()) return;
    // The keeper takes the selections from this process's claims, which stand until it has.
    auto taken = linux_detail::start_selection_keeper(options_.keeper, options_.display, left, options_.time_limit);
    if (!taken.ok())
      std::fprintf(stderr, "the clipboard goes with this process: %s\n", support::format_error_chain(taken.error()).c_str());
  }

  support::Result<HelperRun> read_text(Selection selection) override {
    ProcessSpec spec;
    spec.program = options_.program;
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
    return linux_detail::read_selection_content(options_.display, selection, options_.size_limit,
                                                options_.time_limit);
  }

  support::Result<SelectionClaim> own_text(Selection selection, std::string_view text) override {
    return owner_.own(selection, linux_detail::text_content(text));
  }

  bool put_back(Selection selection, SelectionClaim claim, SelectionContent content) override {
    return owner_.put_back(selection, claim, std::move(content));
  }

 private:
  // xclip serving `data` as `target`, or as text (its own text targets) without one.
  support::Result<HelperRun> write_target(Selection selection, const std::optional<std::string>& target,
                                          std::string_view data) {
    ProcessSpec spec;
    spec.program = options_.program;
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

  X11ClipboardOptions options_;
  linux_detail::XSelectionOwner owner_;
};

}  // namespace

std::shared_ptr<Clipboard> make_x11_clipboard(X11ClipboardOptions options) {
  return std::make_shared<X11Clipboard>(std::move(options));
}

}  // namespace tessaroune::platform
