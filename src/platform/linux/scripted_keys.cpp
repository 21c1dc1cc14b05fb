// Scripted keystrokes through xdotool.
//
// `xdotool type` binds a character that no key carries to a spare keycode for
// the one key and empties that keycode right after it; a client that reads the
// key after that (they translate keys lazily, and late when busy) gets nothing,
// so such characters went missing while xdotool reported success. Here every
// such character is bound beforehand, through the bindings the XTest tier keeps
// (platform/linux/x_keymap.h), so xdotool finds each character on a key and
// never changes the keyboard map itself. A text with more distinct unbound
// characters than there are spare keycodes is typed in several runs.

#include <set>
#include <utility>

#include "platform/linux/helper_program.h"
#include "platform/linux/x_display.h"
#include "platform/linux/x_keymap.h"
#include "platform/scripted_keys.h"
#include "support/utf8.h"

namespace tessaroune::platform {
namespace {

std::string chord_text(KeyChord chord) {
  std::string text;
  if (chord.modifiers & kControlMask) text += "ctrl+";
  if (chord.modifiers & kShiftMask) text += "shift+";
  switch (chord.key) {
    case Key::Return: text += "Return"; break;
    case Key::Insert: text += "Insert"; break;
  }
  return text;
}

HelperRun refused_run(std::string why) {
  HelperRun run;
  run.stderr_text = std::move(why);
  return run;
}

class XdotoolScriptedKeys final : public ScriptedKeys {
 public:
  explicit XdotoolScriptedKeys(XdotoolOptions options) : options_(std::move(options)) {
    // An xdotool that ends before it has read all of its text closes the pipe under our write.
    static std::once_flag once;
    std::call_once(once, ignore_sigpipe);
  }

  std::string program_name() const override { return options_.program.filename().string(); }

  support::Result<HelperRun> press(KeyChord chord) override { return run({"key", chord_text(chord)}, std::nullopt); }

  support::Result<HelperRun> type_text(std::string_view text) override {
    const std::string valid = support::is_valid_utf8(text) ? std::string(text) : support::utf8_lossy(text);
    linux_detail::XDisplay display(options_.display);
    // Without a display xdotool fails too, and says why.
    if (!display.get()) return type_run(valid);

    linux_detail::KeymapLease keymap(display.get());
    const std::size_t capacity = keymap.spare_capacity();
    // A character no key carries, and no spare keycode for it: nothing of the text is
    // typed, as the caller types all of it again by other means.
    if (capacity == 0)
      for (KeySym ks : linux_detail::keysyms_of(valid))
        if (keymap.needs_spare(ks)) return refused_run("no spare keycode to carry the character");
    // Cut the text into runs whose unbound characters all fit on the spare keycodes at once.
    std::size_t pos = 0;
    while (pos < valid.size()) {
      std::set<KeySym> needed;
      std::size_t end = pos;
      while (end < valid.size()) {
        std::size_t next = end;
        const KeySym ks = linux_detail::keysym_for_character(support::utf8_next(valid, next));
        if (keymap.needs_spare(ks) && !needed.contains(ks)) {
          if (needed.size() == capacity) break;
          needed.insert(ks);
        }
        end = next;
      }
      std::vector<KeyCode> bound;
      for (KeySym ks : needed) {
        auto key = keymap.key_for(ks, needed);
        if (!key.ok()) return refused_run(key.error().display());
        bound.push_back(key->keycode);
      }
      auto run = type_run(valid.substr(pos, end - pos));
      for (KeyCode kc : bound) keymap.used(kc);
      if (!run.ok() || !run->success) return run;
      pos = end;
    }
    HelperRun done;
    done.success = true;
    done.time_limit = options_.time_limit;
    return done;
  }

 private:

  support::Result<HelperRun> type_run(const std::string& text) {
    // "--file -": the text comes on standard input. The default delay between keys stays.
    return run({"type", "--file", "-"}, text);
  }

  support::Result<HelperRun> run(std::vector<std::string> args, std::optional<std::string> input) {
    ProcessSpec spec;
    spec.program = options_.program;
    spec.args = std::move(args);
    spec.environment = linux_detail::environment_with_display(options_.display);
    spec.stdin_data = std::move(input);
    spec.capture_output = true;
    spec.time_limit = options_.time_limit;
    auto result = run_process(spec);
    if (!result.ok()) return std::move(result).error();
    return linux_detail::to_helper_run(std::move(result).value(), options_.time_limit);
  }

  XdotoolOptions options_;
};

}  // namespace

std::shared_ptr<ScriptedKeys> make_xdotool_scripted_keys(XdotoolOptions options) {
  return std::make_shared<XdotoolScriptedKeys>(std::move(options));
}

}  // namespace tessaroune::platform
