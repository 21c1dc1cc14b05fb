import { useEffect, useRef, type KeyboardEvent } from "react";
import { currentWindow } from "../bridge";
import { Group, SettingRow, TriggerModeControl } from "../components";
import { recordShortcutKey, shortcutLabel, superHeldAfter } from "../logic";
import { useApp } from "../model";

function ShortcutField() {
  const { state, ops } = useApp();
  const { isRecordingShortcut, shortcutDraft, settings } = state;
  // Whether a Super key is down: WebKitGTK reports Super as a key of its own and
  // never sets metaKey on the keys pressed with it.
  const superHeld = useRef(false);
  const stop = () => {
    superHeld.current = false;
    ops.update({ isRecordingShortcut: false, shortcutDraft: null });
  };
  const start = () => ops.update({ isRecordingShortcut: true, shortcutDraft: null });
  // While recording, every key is the recorder's: the window's own shortcuts
  // and the global one wait until recording ends (saved, cancelled, focus lost).
  useEffect(() => {
    if (!isRecordingShortcut) return;
    currentWindow.captureKeys(true).catch(() => undefined);
    return () => {
      currentWindow.captureKeys(false).catch(() => undefined);
    };
  }, [isRecordingShortcut]);
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (!isRecordingShortcut) return;
    event.preventDefault();
    event.stopPropagation();
    const held = superHeld.current;
    superHeld.current = superHeldAfter(held, "keydown", event.code, event.key);
    const step = recordShortcutKey(event, held);
    if (step.kind === "cancel") stop();
    else if (step.kind === "draft") ops.update({ shortcutDraft: step.draft });
    else {
      ops.update({ shortcutDraft: step.shortcut });
      ops.saveShortcut(step.shortcut);
    }
  };
  const onKeyUp = (event: KeyboardEvent<HTMLInputElement>) => {
    superHeld.current = superHeldAfter(superHeld.current, "keyup", event.code, event.key);
    if (isRecordingShortcut) event.preventDefault();
  };
  return (
    <input
      type="text"
      readOnly
      aria-label="Dictation shortcut"
      className={isRecordingShortcut ? "mac-input mac-shortcut-field mac-shortcut-field--recording" : "mac-input mac-shortcut-field"}
      value={shortcutLabel(isRecordingShortcut ? shortcutDraft ?? "Press keys..." : settings?.shortcut ?? "")}
      onClick={start}
      onFocus={start}
      onBlur={() => {
        superHeld.current = false;
        if (isRecordingShortcut) stop();
      }}
      onKeyDown={onKeyDown}
      onKeyUp={onKeyUp}
    />
  );
}

export function InputView() {
  const { state, ops } = useApp();
  const { settings, microphones, isRecordingShortcut } = state;
  return (
    <div className="mac-view">
      <Group title="Keyboard Shortcut" line="Use a global shortcut to start dictation from anywhere.">
        <SettingRow
          label="Dictation Shortcut"
          description={isRecordingShortcut ? "Press a key combination" : "Click to record a new shortcut"}
          control={<ShortcutField />}
        />
      </Group>
      <Group title="Input Devices" line="Select how dictation starts and which microphone it uses.">
        <SettingRow
          label="Trigger Mode"
          control={
            <TriggerModeControl
              value={settings?.triggerMode ?? "toggle"}
              onChange={(triggerMode) => ops.patchQuietly({ triggerMode })}
            />
          }
        />
        <SettingRow
          label="Microphone"
          control={
            <select
              className="mac-select mac-mic-select"
              aria-label="Microphone"
              value={settings?.micDeviceId ?? ""}
              onChange={(e) => ops.patchQuietly({ micDeviceId: e.target.value === "" ? null : e.target.value })}
            >
              <option value="">System Default</option>
              {microphones.map((m) => (
                <option key={m.id} value={m.id}>
                  {m.isDefault ? `${m.name} (default)` : m.name}
                </option>
              ))}
            </select>
          }
        />
      </Group>
    </div>
  );
}
