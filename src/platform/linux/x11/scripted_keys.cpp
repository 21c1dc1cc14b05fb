// Scripted keystrokes through xdotool.
//
// `xdotool type` binds a character that no key carries to a spare keycode for
// the one key and empties that keycode right after it; a client that reads the
// key after that (they translate keys lazily, and late when busy) gets nothing,
// so such characters went missing while xdotool reported success. Here every
// such character is bound beforehand, through the bindings the XTest tier keeps
// (platform/linux/x11/keymap.h), so xdotool finds each character on a key and
// never changes the keyboard map itself. A text with more distinct unbound
// characters than there are spare keycodes is typed in several runs.

#include <optional>
#include <utility>

#include "platform/linux/helper_program.h"
#include "platform/linux/x11/display.h"
#include "platform/linux/x11/keyboard_marks.h"
#include "platform/linux/x11/keyboard_session.h"
#include "platform/linux/x11/keymap.h"
#include "platform/scripted_keys.h"
#include "support/utf8.h"

namespace tessaroune::platform {
namespace {

KeySym keysym_of(Key key) {
  switch (key) {
    case Key::Return: return XK_Return;
    case Key::Insert: return XK_Insert;
  }
  return NoSymbol;
}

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
  XdotoolScriptedKeys(XdotoolOptions options, std::shared_ptr<linux_detail::X11KeyboardSession> session)
      : options_(std::move(options)), session_(std::move(session)) {
    // An xdotool that ends before it has read all of its text closes the pipe under our write.
    static std::once_flag once;
    std::call_once(once, ignore_sigpipe);
  }

  std::string program_name() const override { return options_.program.filename().string(); }

  support::Result<HelperRun> press(KeyChord chord) override {
    // The chord carries its own modifiers and no others: the session lets go of
    // the user's first (and --clearmodifiers keeps xdotool from adding any).
    // Caps Lock is let go and locked again afterwards: xdotool's own toggling of
    // it does not always put it back.
    std::optional<support::Result<HelperRun>> done;
    (void)session_->send([&](linux_detail::KeySend& send) {
      Display* d = send.display();
      // xdotool finishes the chord even when this process dies meanwhile, and the
      // mark names its keys to the next run should either of them be cut short.
      std::vector<KeyCode> pressed{XKeysymToKeycode(d, keysym_of(chord.key))};
      if (chord.modifiers & kShiftMask) pressed.push_back(XKeysymToKeycode(d, XK_Shift_L));
      if (chord.modifiers & kControlMask) pressed.push_back(XKeysymToKeycode(d, XK_Control_L));
      send.marked(pressed, [&] {
        XFlush(d);  // the mark is at the server before xdotool's keys
        done = run({"key", "--clearmodifiers", chord_text(chord)}, std::nullopt, /*finishes_alone=*/true);
        // Ended by its time limit, it may have been cut between a press and its release.
        if (!done->ok() || !(*done)->success) (void)linux_detail::release_keys_down(d, pressed);
      });
      return support::Status{};
    });
    // Without a display (or without XTEST) xdotool fails too, and says why.
    if (!done) return run({"key", "--clearmodifiers", chord_text(chord)}, std::nullopt);
    return std::move(*done);
  }

  support::Result<HelperRun> type_text(std::string_view text) override {
    const std::string valid = support::is_valid_utf8(text) ? std::string(text) : support::utf8_lossy(text);
    std::optional<support::Result<HelperRun>> done;
    (void)session_->send([&](linux_detail::KeySend& send) {
      done = type_on(send, valid);
      return support::Status{};
    });
    // Without a display (or without XTEST) xdotool fails too, and says why.
    if (!done) return type_run(valid);
    return std::move(*done);
  }

 private:
  support::Result<HelperRun> type_on(linux_detail::KeySend& send, const std::string& valid) {
    Display* d = send.display();
    std::vector<char32_t> characters;
    std::vector<std::size_t> offsets;  // of each character in `valid`, and its end
    for (std::size_t pos = 0; pos < valid.size();) {
      offsets.push_back(pos);
      characters.push_back(support::utf8_next(valid, pos));
    }
    offsets.push_back(valid.size());

    linux_detail::KeymapLease keymap(d, session_->spare_bindings());
    // A character no key carries, and no spare keycode for it: nothing of the text is
    // typed, as the caller types all of it again by other means.
    if (keymap.spare_capacity() == 0)
      for (char32_t c : characters)
        if (keymap.needs_spare(c)) return refused_run("no spare keycode to carry the character");
    // Runs of the text whose unbound characters all fit on the spare keycodes at once.
    for (std::size_t from = 0; from < characters.size();) {
      auto end = keymap.prepare(characters, from);
      if (!end.ok()) return refused_run(end.error().display());
      std::vector<KeyCode> pressed{keymap.shift_keycode(), keymap.level3_keycode()};
      for (std::size_t i = from; i < *end; ++i)
        if (auto key = keymap.key_for(characters[i])) pressed.push_back(key->keycode);
      auto run = send.marked(pressed, [&] {
        XFlush(d);  // the mark is at the server before xdotool's keys
        return type_run(valid.substr(offsets[from], offsets[*end] - offsets[from]));
      });
      for (std::size_t i = from; i < *end; ++i) keymap.used(characters[i]);
      if (!run.ok() || !run->success) return run;
      from = *end;
    }
    HelperRun done;
    done.success = true;
    done.time_limit = options_.time_limit;
    return done;
  }

  support::Result<HelperRun> type_run(const std::string& text) {
    // "--file -": the text comes on standard input. The default delay between keys stays.
    return run({"type", "--clearmodifiers", "--file", "-"}, text);
  }

  support::Result<HelperRun> run(std::vector<std::string> args, std::optional<std::string> input,
                                 bool finishes_alone = false) {
    auto program = linux_detail::helper_path(options_.program);
    if (!program.ok()) return std::move(program).error();
    ProcessSpec spec;
    spec.finishes_alone = finishes_alone;
    spec.program = *program;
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
  std::shared_ptr<linux_detail::X11KeyboardSession> session_;
};

}  // namespace

std::shared_ptr<ScriptedKeys> make_xdotool_scripted_keys(XdotoolOptions options) {
  auto session = std::make_shared<linux_detail::X11KeyboardSession>(options.display);
  return linux_detail::make_xdotool_scripted_keys(std::move(options), std::move(session));
}

std::shared_ptr<ScriptedKeys> linux_detail::make_xdotool_scripted_keys(XdotoolOptions options,
                                                                       std::shared_ptr<X11KeyboardSession> session) {
  return std::make_shared<XdotoolScriptedKeys>(std::move(options), std::move(session));
}

}  // namespace tessaroune::platform
