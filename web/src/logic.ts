// Pure helpers shared by the pages: wave smoothing and drawing, status texts,
// time-saved figures, model states, the practice score and the shortcut recorder.

import type {
  DictationPhase,
  DownloadProgressEvent,
  InstalledModel,
  RecommendedModel,
  Settings,
  TimeSavedSummary,
  TranscriptEntry,
  VadEvent,
} from "./types";

export const MAIN_WAVE_POINTS = 28;
export const MAIN_WAVE_REST = 0.08;
export const OVERLAY_WAVE_POINTS = 38;
export const OVERLAY_WAVE_REST = 0.04;
export const SESSION_LOG_LIMIT = 250;

export const INITIAL_VAD: VadEvent = { heardSpeech: false, speakingNow: false, silenceMs: 0, autoStopInMs: 0 };

export const clamp01 = (v: number) => (v < 0 ? 0 : v > 1 ? 1 : v);

function levelAt(payload: unknown[], index: number): number {
  const v = payload[index];
  return typeof v === "number" && Number.isFinite(v) ? clamp01(v) : 0;
}

/** The payload's element index that feeds point `i` of `points`. */
export function sourceIndex(i: number, points: number, n: number): number {
  return Math.floor((i / (points - 1)) * (n - 1));
}

/** One smoothing step of the main page's 28-point wave; null when the payload is not usable. */
export function smoothMainWave(old: number[], payload: unknown): number[] | null {
  if (!Array.isArray(payload) || payload.length === 0) return null;
  const n = payload.length;
  return old.map((o, i) => o * 0.72 + levelAt(payload, sourceIndex(i, old.length, n)) * 0.28);
}

/** One smoothing step of the overlay's 38-point wave, with its gain and floor. */
export function smoothOverlayWave(old: number[], payload: unknown): number[] | null {
  if (!Array.isArray(payload) || payload.length === 0) return null;
  const n = payload.length;
  return old.map((o, i) => {
    const v = levelAt(payload, sourceIndex(i, old.length, n));
    const g = clamp01(v * 2.4 + 0.06);
    return o * 0.54 + g * 0.46;
  });
}

/** Points of the Dictation view's level line in its 320 x 48 drawing space. */
export function mainWavePoints(samples: readonly number[], calm: boolean): Array<[number, number]> {
  const points = samples.length > 0 ? samples : new Array<number>(MAIN_WAVE_POINTS).fill(0.05);
  const n = Math.max(points.length, 2);
  return points.map((v, i) => {
    const a = Math.pow(clamp01(v), 0.8);
    const h = calm ? 5 + a * 3 : 11 + a * 14;
    return [(i / (n - 1)) * 320, 24 - h];
  });
}

/** Points of the overlay's wave in its 124 x 14 drawing space, to a tenth of a unit. */
export function overlayWavePoints(wave: readonly number[]): Array<[number, number]> {
  const n = Math.max(wave.length, 2);
  const tenth = (v: number) => Math.round(v * 10) / 10;
  return wave.map((w, i) => [tenth((i / (n - 1)) * 124), tenth(9 - Math.pow(clamp01(w), 0.8) * 8)]);
}

export function speechLine(phase: DictationPhase, message: string, vad: VadEvent): string {
  if (phase !== "listening") return message;
  if (!vad.heardSpeech) return "Waiting for speech";
  if (vad.speakingNow) return "Speech detected";
  return `Quiet ${(vad.silenceMs / 1000).toFixed(1)}s • auto-stop in ${(vad.autoStopInMs / 1000).toFixed(1)}s`;
}

export function progressFraction(phase: DictationPhase, message: string): number {
  if (phase !== "processing") return 0;
  const match = /(\d{1,3})%/.exec(message);
  if (!match) return 0.72;
  return clamp01(Number(match[1]) / 100);
}

export function wordCount(text: string): number {
  const trimmed = text.trim();
  return trimmed === "" ? 0 : trimmed.split(/\s+/).length;
}

export function timeSaved(history: TranscriptEntry[], now: number): TimeSavedSummary {
  const cutoff = now - 604_800_000;
  let total = 0;
  let weekly = 0;
  let count = 0;
  for (const entry of history) {
    const typing = (wordCount(entry.text) / 40) * 60;
    const recorded = Math.max(0, entry.durationMs / 1000);
    const saved = Math.max(0, typing - recorded);
    total += saved;
    const created = Date.parse(entry.createdAt);
    if (!Number.isNaN(created) && created >= cutoff) {
      weekly += saved;
      count += 1;
    }
  }
  return { totalSavedSeconds: total, weeklySavedSeconds: weekly, weeklyTranscriptCount: count };
}

export function formatSeconds(seconds: number): string {
  const c = Math.max(0, seconds);
  if (c >= 3600) return `${(c / 3600).toFixed(1)} hours`;
  if (c >= 60) return `${(c / 60).toFixed(1)} minutes`;
  return `${Math.round(c)} seconds`;
}

export function rowTitle(text: string): string {
  const first = text.split(/\n+/)[0].slice(0, 68);
  return first === "" ? "Untitled Transcript" : first;
}

export function entrySeconds(entry: TranscriptEntry): number {
  return Math.round(entry.durationMs / 1000);
}

export function sizeText(sizeMb: number): string {
  return sizeMb >= 1024 ? `${(sizeMb / 1024).toFixed(1)} GB` : `${sizeMb} MB`;
}

export interface ModelState {
  installed: InstalledModel | undefined;
  progress: DownloadProgressEvent | undefined;
  downloading: boolean;
  stateText: "Active" | "Downloaded" | "Downloading" | "Available";
}

export function modelState(
  model: RecommendedModel,
  installedModels: InstalledModel[],
  downloadProgress: Record<string, DownloadProgressEvent>,
): ModelState {
  const installed = installedModels.find((m) => m.id === model.id);
  const progress = Object.prototype.hasOwnProperty.call(downloadProgress, model.id) ? downloadProgress[model.id] : undefined;
  const downloading = progress !== undefined && !progress.done;
  const stateText = installed ? (installed.isActive ? "Active" : "Downloaded") : downloading ? "Downloading" : "Available";
  return { installed, progress, downloading, stateText };
}

/**
 * The progress to keep for a model when `event` arrives. The core's last
 * event of a failed or cancelled download carries no progress of its own
 * (0), so the percentage the download had reached stays beside the error;
 * any other event, a new attempt's included, stands as it comes.
 */
export function nextDownloadProgress(previous: DownloadProgressEvent | undefined, event: DownloadProgressEvent): DownloadProgressEvent {
  const failed = event.done && event.error !== null && event.error !== undefined;
  if (!failed || previous === undefined || previous.done) return event;
  return { ...event, progress: Math.max(event.progress || 0, previous.progress || 0) };
}

export type PrimaryAction = "cancel" | "download" | "activate" | null;

export function primaryAction(state: ModelState): PrimaryAction {
  if (state.downloading) return "cancel";
  if (!state.installed) return "download";
  if (!state.installed.isActive) return "activate";
  return null;
}

export function activeModelLabel(settings: Settings | null, installedModels: InstalledModel[]): string {
  const id = settings?.activeModelId ?? null;
  if (id === null) return "No model selected";
  return installedModels.find((m) => m.id === id)?.displayName ?? id;
}

/**
 * The row a list's arrow, Home and End keys move to, in a list of `count` rows
 * whose selected row is `selected` (-1 when none is: the first row counts as
 * selected); null for any other key.
 */
export function listKeyTarget(key: string, selected: number, count: number): number | null {
  const from = selected < 0 ? 0 : selected;
  switch (key) {
    case "ArrowDown":
      return Math.min(from + 1, count - 1);
    case "ArrowUp":
      return Math.max(from - 1, 0);
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}

/** The model the Models view opens on, or the current one when it still fits. */
export function nextViewedModel(catalogue: RecommendedModel[], viewed: string | null, activeId: string | null): string | null {
  if (catalogue.length === 0) return null;
  const has = (id: string | null) => id !== null && catalogue.some((m) => m.id === id);
  if (activeId !== null && viewed === null && has(activeId)) return activeId;
  if (viewed === null || !has(viewed)) return catalogue[0].id;
  return viewed;
}

/** The model the set-up assistant preselects. */
export function nextSetupModel(catalogue: RecommendedModel[], current: string | null, activeId: string | null): string | null {
  if (catalogue.length === 0) return null;
  const has = (id: string) => catalogue.some((m) => m.id === id);
  if (current !== null && has(current)) return current;
  if (activeId !== null) return activeId;
  if (has("base.en")) return "base.en";
  if (has("tiny.en")) return "tiny.en";
  return catalogue[0].id;
}

function normalizePhrase(text: string): string {
  return text
    .toLowerCase()
    .replace(/[^\p{L}\p{N}\s]/gu, " ")
    .replace(/\s+/gu, " ")
    .trim();
}

function editDistance(a: string, b: string): number {
  let previous = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; i++) {
    const current = [i];
    for (let j = 1; j <= b.length; j++) {
      const cost = a.charCodeAt(i - 1) === b.charCodeAt(j - 1) ? 0 : 1;
      current[j] = Math.min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost);
    }
    previous = current;
  }
  return previous[b.length];
}

export function similarity(target: string, heard: string): number {
  const a = normalizePhrase(target);
  const b = normalizePhrase(heard);
  if (a === "" || b === "") return 0;
  const d = editDistance(a, b);
  return Math.max(0, 1 - d / Math.max(a.length, b.length));
}

export function scoreText(score: number): string {
  return `${Math.round(score * 100)}% match`;
}

// Super is reported in more than one way: WebKitGTK gives the key "Super" with
// the code "OSLeft"/"OSRight" and never sets metaKey; Chromium gives "Meta" with
// "MetaLeft"/"MetaRight" and metaKey. Every form counts as the Cmd modifier.
const SUPER_CODES = new Set(["MetaLeft", "MetaRight", "OSLeft", "OSRight"]);
const SUPER_KEYS = new Set(["Meta", "Super", "OS"]);
const MODIFIER_CODES = new Set([...SUPER_CODES, "ControlLeft", "ControlRight", "AltLeft", "AltRight", "ShiftLeft", "ShiftRight"]);
const MODIFIER_KEYS = new Set([...SUPER_KEYS, "Control", "Alt", "AltGraph", "Shift"]);
const NAMED_CODES = new Set([
  "Space", "Enter", "Tab", "Escape", "Backspace", "Delete", "Insert", "Home", "End", "PageUp", "PageDown",
  "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Minus", "Equal", "Comma", "Period", "Slash", "Semicolon",
  "Quote", "Backquote", "Backslash", "BracketLeft", "BracketRight",
]);

/** Whether a key event is the Super key itself, however the engine names it. */
export function isSuperKey(code: string, key: string): boolean {
  return SUPER_CODES.has(code) || SUPER_KEYS.has(key);
}

/** Whether Super is held after a keydown or keyup, given whether it was before. */
export function superHeldAfter(held: boolean, type: "keydown" | "keyup", code: string, key: string): boolean {
  if (!isSuperKey(code, key)) return held;
  return type === "keydown";
}

/** Key name of a physical key code, or null for no key (a modifier alone). */
export function shortcutKeyName(code: string, key: string): string | null {
  if (code === "" || MODIFIER_CODES.has(code)) return null;
  // A modifier whose code the engine does not name (an unmapped code) is still no key.
  if (MODIFIER_KEYS.has(key) && !code.startsWith("Key") && !code.startsWith("Digit")) return null;
  if (code.startsWith("Key")) return code.slice(3).toUpperCase();
  if (code.startsWith("Digit")) return code.slice(5);
  if (/^[Ff]\d{1,2}$/.test(code)) return code.toUpperCase();
  if (NAMED_CODES.has(code)) return code;
  if ([...key].length === 1) return key.toUpperCase();
  return code;
}

export interface ShortcutKeyPress {
  code: string;
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

export type RecorderStep = { kind: "cancel" } | { kind: "draft"; draft: string } | { kind: "save"; shortcut: string };

/**
 * What one key press does to the shortcut recorder. `superHeld` says whether a
 * Super key went down earlier and has not come up yet, since some engines never
 * set metaKey for it.
 */
export function recordShortcutKey(press: ShortcutKeyPress, superHeld = false): RecorderStep {
  if (press.key === "Escape") return { kind: "cancel" };
  const modifiers: string[] = [];
  if (press.metaKey || superHeld || isSuperKey(press.code, press.key)) modifiers.push("Cmd");
  if (press.ctrlKey) modifiers.push("Ctrl");
  if (press.altKey) modifiers.push("Alt");
  if (press.shiftKey) modifiers.push("Shift");
  const name = shortcutKeyName(press.code, press.key);
  if (name === null) return { kind: "draft", draft: modifiers.length > 0 ? modifiers.join("+") : "Press keys..." };
  return { kind: "save", shortcut: [...modifiers, name].join("+") };
}

// Every spelling of a modifier that the core accepts, and the Linux key name shown for it.
const SHOWN_MODIFIERS: Record<string, string> = {
  CMD: "Super",
  COMMAND: "Super",
  META: "Super",
  SUPER: "Super",
  CMDORCTRL: "Super",
  CMDORCONTROL: "Super",
  COMMANDORCTRL: "Super",
  COMMANDORCONTROL: "Super",
  OPTION: "Alt",
  ALT: "Alt",
  CTRL: "Ctrl",
  CONTROL: "Ctrl",
  SHIFT: "Shift",
};

/** A shortcut (or recorder draft) as stored ("Cmd+Alt+K") in the key names of this keyboard ("Super+Alt+K"). */
export function shortcutLabel(text: string): string {
  return text
    .split("+")
    .map((part) => SHOWN_MODIFIERS[part.trim().toUpperCase()] ?? part)
    .join("+");
}

export const SILENCE_TIMEOUT_MIN = 300;
export const SILENCE_TIMEOUT_MAX = 5000;

/**
 * The silence timeout to send when the field's text is committed, clamped to
 * the range the core keeps; null when there is nothing to send (an empty or
 * unreadable text, or the stored value again).
 */
export function committedSilenceTimeout(text: string, stored: number): number | null {
  const trimmed = text.trim();
  if (trimmed === "") return null;
  const n = Number(trimmed);
  if (!Number.isFinite(n)) return null;
  const value = Math.min(SILENCE_TIMEOUT_MAX, Math.max(SILENCE_TIMEOUT_MIN, Math.round(n)));
  return value === stored ? null : value;
}

/** A text is kept; anything else becomes its compact JSON, or its plain text form. */
export function describeValue(value: unknown): string {
  if (typeof value === "string") return value;
  try {
    const json = JSON.stringify(value);
    if (json !== undefined) return json;
  } catch {
    // not writable as JSON
  }
  return String(value);
}

export function isTextEntry(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  if (target instanceof HTMLElement && target.isContentEditable) return true;
  return target.closest('[contenteditable="true"], input, textarea, select, [role="textbox"], [role="searchbox"]') !== null;
}

/**
 * Whether the web engine's own context menu may open for a right-click on
 * `target`: only in text fields (Cut, Copy, Paste, Select All) and on selected
 * selectable text (Copy). Elsewhere it would offer Back, Forward and Reload, and
 * Reload throws the page's state away.
 */
export function engineMenuAllowed(target: EventTarget | null, selection: string): boolean {
  if (isTextEntry(target)) return true;
  return target instanceof Element && target.closest(".mac-selectable") !== null && selection.trim() !== "";
}

export function isInteractive(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  return target.closest('button, a, summary, label, [role="button"], [role="switch"], [role="tab"], [role="menuitem"]') !== null;
}

export interface LayoutKey {
  key: string;
  defaultPrevented: boolean;
  isComposing: boolean;
  target: EventTarget | null;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  repeat: boolean;
}

/** Whether the main layout cancels a key's default action (the key still reaches its target). */
export function layoutCancelsKey(e: LayoutKey): boolean {
  if (e.defaultPrevented || e.isComposing) return false;
  if (isTextEntry(e.target)) return false;
  if (isInteractive(e.target) && (e.key === " " || e.key === "Enter")) return false;
  if (e.key === "Backspace") return true;
  return [...e.key].length === 1 && !e.metaKey && !e.ctrlKey && !e.altKey && !e.repeat;
}
