import { useState } from "react";
import { Badge, Button, Group, SettingRow, ToggleSwitch } from "../components";
import { SILENCE_TIMEOUT_MAX, SILENCE_TIMEOUT_MIN, committedSilenceTimeout } from "../logic";
import { useApp } from "../model";
import type { InsertionMode, PermissionKind, RuleKey, TranscriptRetention } from "../types";
import { INSERTION_HELP, missingForInsertion, settingsFailureText } from "./permissionTexts";

export const RETENTION_OPTIONS: Array<[TranscriptRetention, string]> = [
  ["indefinite", "Keep indefinitely"],
  ["ninetyDays", "3 months"],
  ["thirtyDays", "1 month"],
  ["fourteenDays", "2 weeks"],
  ["sevenDays", "1 week"],
];

export const RULE_ROWS: Array<[RuleKey, string, string | undefined]> = [
  ["removeFillerWords", "Remove Repeated Filler Words", "Repeated \"um\", \"uh\", and \"like\""],
  ["capitalizeSentenceStarts", "Capitalize Sentence Starts", undefined],
  ["convertPausesToPunctuation", "Convert Pauses to Punctuation", undefined],
  ["normalizeSpaces", "Normalize Spaces", undefined],
  ["smartNewlineHandling", "Smart Newline Handling", undefined],
  ["detectSpokenPunctuation", "Detect Spoken Punctuation (\"comma\", \"full stop\")", undefined],
  ["spokenFormattingRules", "Spoken Formatting (\"new line\", \"bullet point\")", undefined],
  ["selfCorrectionRules", "Self-Correction (\"delete that\", \"replace X with Y\")", undefined],
];

function PermissionChip({ granted }: { granted: boolean }) {
  return granted ? <Badge tone="success" chip>Granted</Badge> : <Badge tone="error" chip>Missing</Badge>;
}

export function PermissionsView() {
  const { state, ops } = useApp();
  const [helpShown, setHelpShown] = useState(false);
  const p = state.permissions;
  const missing = missingForInsertion(p?.accessibilityMissing);
  const insertionLine = "Required to insert dictated text into other apps" + (missing !== "" ? `. ${missing}` : "");
  const failure = state.settingsFailure;
  const rows: Array<[PermissionKind, string, string, boolean]> = [
    ["microphone", "Microphone Access", "Required for local audio capture", p?.microphoneGranted === true],
    ["accessibility", "Accessibility Access", insertionLine, p?.accessibilityGranted === true],
  ];
  return (
    <div className="mac-view">
      <Group title="Required Access" line="Tessaroune needs microphone and accessibility access to work correctly.">
        {rows.map(([kind, label, description, granted]) => (
          <SettingRow
            key={kind}
            label={label}
            description={description}
            statusChip={<PermissionChip granted={granted} />}
            control={
              <div className="mac-button-row">
                <Button onClick={() => ops.requestPermission(kind)}>Request</Button>
                {kind === "accessibility" ? (
                  <Button onClick={() => setHelpShown((shown) => !shown)}>How to Fix</Button>
                ) : (
                  <Button onClick={() => ops.openPermissionSettings(kind)}>Open Settings</Button>
                )}
              </div>
            }
          />
        ))}
        {helpShown && (
          <p className="mac-group-line" role="note">
            {INSERTION_HELP}
          </p>
        )}
        {failure && (
          <p className="mac-danger-text" role="alert">
            {settingsFailureText(failure.message)}
          </p>
        )}
      </Group>
    </div>
  );
}

/**
 * The field keeps what is typed and sends it only on Return or when the focus
 * leaves: the core clamps every value it gets, so sending each keystroke would
 * store the half-typed numbers. Escape puts the stored value back.
 */
function SilenceTimeoutField() {
  const { state, ops } = useApp();
  const stored = state.settings?.silenceTimeoutMs ?? 0;
  const [draft, setDraft] = useState<string | null>(null);
  const commit = () => {
    if (draft === null) return;
    const value = committedSilenceTimeout(draft, stored);
    setDraft(null);
    if (value !== null) ops.patchQuietly({ silenceTimeoutMs: value });
  };
  return (
    <input
      type="number"
      className="mac-input mac-number-input"
      aria-label="Silence Timeout"
      min={SILENCE_TIMEOUT_MIN}
      max={SILENCE_TIMEOUT_MAX}
      step={1}
      value={draft ?? String(stored)}
      onChange={(e) => setDraft(e.target.value)}
      onKeyDown={(e) => {
        if (e.key === "Enter") commit();
        else if (e.key === "Escape") setDraft(null);
      }}
      onBlur={commit}
    />
  );
}

export function GeneralView() {
  const { state, ops } = useApp();
  const s = state.settings;
  return (
    <div className="mac-view">
      <Group title="Behavior" line="Default insertion, overlay, and transcript retention settings.">
        <SettingRow
          label="Show Overlay"
          control={<ToggleSwitch label="Show Overlay" on={s?.overlayEnabled === true} onClick={() => ops.patchQuietly({ overlayEnabled: !s?.overlayEnabled })} />}
        />
        <SettingRow
          label="Insertion Mode"
          control={
            <select
              className="mac-select"
              aria-label="Insertion Mode"
              value={s?.insertionMode ?? "autoPaste"}
              onChange={(e) => ops.patchQuietly({ insertionMode: e.target.value as InsertionMode })}
            >
              <option value="autoPaste">Auto Paste</option>
              <option value="type">Direct Typing</option>
            </select>
          }
        />
        <SettingRow
          label="Transcript Retention"
          description="Automatically remove older local transcripts"
          control={
            <select
              className="mac-select mac-retention-select"
              aria-label="Transcript Retention"
              value={s?.transcriptRetention ?? "indefinite"}
              onChange={(e) => ops.patchQuietly({ transcriptRetention: e.target.value as TranscriptRetention })}
            >
              {RETENTION_OPTIONS.map(([value, text]) => (
                <option key={value} value={value}>
                  {text}
                </option>
              ))}
            </select>
          }
        />
        <SettingRow
          label="Silence Timeout"
          description="Milliseconds before auto-stop once speech ends"
          control={<SilenceTimeoutField />}
        />
        <SettingRow
          label="Launch at Login"
          description="Placeholder for MVP"
          control={
            <ToggleSwitch
              label="Launch at Login"
              on={s?.launchAtLoginPlaceholder === true}
              onClick={() => ops.patchQuietly({ launchAtLoginPlaceholder: !s?.launchAtLoginPlaceholder })}
            />
          }
        />
        <SettingRow
          label="Setup Assistant"
          description="Show the welcome and first-run setup flow again"
          control={<Button onClick={ops.openSetup}>Open Setup</Button>}
        />
      </Group>
    </div>
  );
}

export function RulesView() {
  const { state, ops } = useApp();
  const rules = state.settings?.rules;
  return (
    <div className="mac-view">
      <Group title="Text Cleanup" line="Optional post-processing rules for dictated text.">
        {RULE_ROWS.map(([key, label, description]) => (
          <SettingRow
            key={key}
            label={label}
            description={description}
            control={<ToggleSwitch label={label} on={rules?.[key] === true} onClick={() => ops.patchRules({ [key]: !(rules?.[key] === true) })} />}
          />
        ))}
      </Group>
    </div>
  );
}
