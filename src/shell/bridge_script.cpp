#include "shell/bridge_script.h"

#include "shell/page_guard.h"
#include "support/json_io.h"

namespace tessaroune::shell {
namespace {

constexpr std::string_view kBridge = R"JS(
(() => {
  if (window.tessaroune || location.protocol !== 'tessaroune:' || window !== window.top) return;
  const label = __tessarouneLabel;
  const token = __tessarouneToken;
  const maxBytes = __tessarouneMaxBytes;
  const port = window.webkit.messageHandlers.tessaroune;
  // A failed reply arrives as an Error object; callers get its text as a plain string.
  // A message the shell would refuse for its size is refused here, before
  // the engine copies it across to the shell.
  const send = (message) => {
    const text = JSON.stringify(Object.assign({ token }, message));
    if (text.length > maxBytes) return Promise.reject(`bridge message too large (over ${maxBytes} bytes)`);
    return port.postMessage(text).then(
      (reply) => (reply === undefined || reply === null || reply === '') ? null : JSON.parse(reply),
      (error) => { throw (error && typeof error.message === 'string') ? error.message : String(error); });
  };

  const listeners = new Map();
  let nextListener = 1;
  Object.defineProperty(window, '__tessarouneDeliver', {
    value: (name, payload) => {
      for (const entry of Array.from(listeners.values())) {
        if (entry.event !== name) continue;
        try { entry.handler(payload); } catch (error) { console.error(error); }
      }
    },
  });

  const api = {
    invoke(command, args) {
      return send({ kind: 'invoke', command: String(command), args: args === undefined ? {} : args });
    },
    listen(event, handler) {
      const id = nextListener++;
      listeners.set(id, { event: String(event), handler });
      return send({ kind: 'listen', event: String(event), id }).then(() => () => {
        if (listeners.delete(id)) send({ kind: 'unlisten', id }).catch(() => {});
      }, (error) => { listeners.delete(id); throw error; });
    },
    emit(event, payload) {
      return send({ kind: 'emit', event: String(event), payload: payload === undefined ? null : payload })
        .then(() => undefined);
    },
    window: {
      label,
      startDragging: () => send({ kind: 'window', op: 'startDragging' }).then(() => undefined),
      setMinSize: (width, height) => send({ kind: 'window', op: 'setMinSize', width, height }).then(() => undefined),
      scaleFactor: () => send({ kind: 'window', op: 'scaleFactor' }),
      innerSize: () => send({ kind: 'window', op: 'innerSize' }),
      setSize: (width, height) => send({ kind: 'window', op: 'setSize', width, height }).then(() => undefined),
      captureKeys: (on) => send({ kind: 'window', op: 'captureKeys', on: !!on }).then(() => undefined),
    },
    menu: {
      popup: (items, position) => send({
        kind: 'menu',
        items: Array.from(items, (item) => ({ id: String(item.id), text: String(item.text) })),
        position: position ? { x: Number(position.x), y: Number(position.y) } : null,
      }),
    },
    app: {
      name: () => send({ kind: 'app', op: 'name' }),
      version: () => send({ kind: 'app', op: 'version' }),
    },
  };
  Object.freeze(api.window);
  Object.freeze(api.menu);
  Object.freeze(api.app);
  Object.defineProperty(window, 'tessaroune', { value: Object.freeze(api) });
})();
)JS";

}  // namespace

std::string edit_guard_user_script() {
  std::string script = "(() => {\nconst hasSelection = () => ";
  script += kPageHasSelection;
  script += R"JS(;
const copyOrCut = (e) => {
  if (e.key === 'Copy' || e.key === 'Cut') return true;
  if (e.altKey || e.metaKey) return false;
  if (e.ctrlKey) return e.code === 'KeyC' || e.code === 'KeyX' || e.key === 'Insert' ||
                        e.key === 'c' || e.key === 'C' || e.key === 'x' || e.key === 'X';
  return e.shiftKey && e.key === 'Delete';
};
// Registered before any script of the page, in the capture phase: nothing the
// page does comes first.
window.addEventListener('keydown', (e) => { if (copyOrCut(e) && !hasSelection()) e.preventDefault(); }, true);
for (const name of ['copy', 'cut'])
  window.addEventListener(name, (e) => { if (!hasSelection()) e.preventDefault(); }, true);
})();
)JS";
  return script;
}

std::string bridge_user_script(std::string_view window_label, std::string_view token) {
  // The label is one of the shell's own window labels and the token is hex; both
  // are written as JSON strings all the same, so that no text of them can end
  // the literal. They stay local to the script: the page sees only the label,
  // through window.tessaroune.
  std::string script = "(() => {\nconst __tessarouneLabel = ";
  script += support::to_compact_json(support::Json(std::string(window_label)));
  script += ";\nconst __tessarouneToken = ";
  script += support::to_compact_json(support::Json(std::string(token)));
  script += ";\nconst __tessarouneMaxBytes = ";
  script += std::to_string(kBridgeMessageMaxBytes);
  script += ";\n";
  script += kBridge;
  script += "})();\n";
  return script;
}

}  // namespace tessaroune::shell
