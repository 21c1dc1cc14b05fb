// Scripted keystrokes through xdotool, one command per script.

#include <utility>

#include "platform/linux/helper_program.h"
#include "platform/scripted_keys.h"

namespace tessaroune::platform {
namespace {

class XdotoolScriptedKeys final : public ScriptedKeys {
 public:
  explicit XdotoolScriptedKeys(XdotoolOptions options) : options_(std::move(options)) {}

  std::string program_name() const override { return options_.program.filename().string(); }

  support::Result<HelperRun> run(const KeyScript& script, const std::vector<std::string>& args) override {
    std::vector<std::string> command;
    if (script == type_argument_script() && args.size() == 1) {
      // "--" keeps a chunk that starts with "-" from being read as an option. The default
      // delay between keys stays: without it xdotool loses characters outside ASCII.
      command = {"type", "--", args[0]};
    } else if (script == return_key_script() && args.empty()) {
      command = {"key", "Return"};
    } else if (script == paste_shortcut_script() && args.empty()) {
      command = {"key", "ctrl+v"};
    } else {
      return support::Error("no xdotool command for this keystroke script");
    }
    ProcessSpec spec;
    spec.program = options_.program;
    spec.args = std::move(command);
    spec.environment = linux_detail::environment_with_display(options_.display);
    spec.capture_output = true;
    spec.time_limit = options_.time_limit;
    auto result = run_process(spec);
    if (!result.ok()) return std::move(result).error();
    return linux_detail::to_helper_run(std::move(result).value(), options_.time_limit);
  }

 private:
  XdotoolOptions options_;
};

}  // namespace

std::shared_ptr<ScriptedKeys> make_xdotool_scripted_keys(XdotoolOptions options) {
  return std::make_shared<XdotoolScriptedKeys>(std::move(options));
}

}  // namespace tessaroune::platform
