import { describe, expect, it } from "vitest";
import {
  committedSilenceTimeout,
  describeValue,
  formatSeconds,
  layoutCancelsKey,
  listKeyTarget,
  mainWavePoints,
  nextSetupModel,
  nextViewedModel,
  overlayWavePoints,
  progressFraction,
  recordShortcutKey,
  shortcutLabel,
  superHeldAfter,
  rowTitle,
  similarity,
  sizeText,
  smoothMainWave,
  smoothOverlayWave,
  sourceIndex,
  speechLine,
  timeSaved,
  wordCount,
} from "../src/logic";
import type { TranscriptEntry } from "../src/types";
import { CATALOGUE, fixture } from "./fakeBridge";

describe("wave smoothing", () => {
  it("maps the usual 20 levels onto the main page's 28 points", () => {
    const indices = Array.from({ length: 28 }, (_, i) => sourceIndex(i, 28, 20));
    expect(indices).toEqual([0, 0, 1, 2, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 9, 10, 11, 11, 12, 13, 14, 14, 15, 16, 16, 17, 18, 19]);
  });

  it("maps 20 levels onto the overlay's 38 points", () => {
    const indices = Array.from({ length: 38 }, (_, i) => sourceIndex(i, 38, 20));
    expect(indices.slice(0, 6)).toEqual([0, 0, 1, 1, 2, 2]);
    expect(indices.slice(-4)).toEqual([17, 17, 18, 19]);
  });

  it("moves every main point towards a single level and clamps out-of-range levels", () => {
    const old = new Array(28).fill(0.08);
    expect(smoothMainWave(old, [1])).toEqual(new Array(28).fill(0.08 * 0.72 + 0.28));
    expect(smoothMainWave(old, [7])).toEqual(new Array(28).fill(0.08 * 0.72 + 0.28));
    expect(smoothMainWave(old, [-3, "x"])![27]).toBeCloseTo(0.08 * 0.72);
  });

  it.each([[[]], [{}], ["0.5"], [null]])("ignores the payload %j", (payload) => {
    expect(smoothMainWave(new Array(28).fill(0.08), payload)).toBeNull();
    expect(smoothOverlayWave(new Array(38).fill(0.04), payload)).toBeNull();
  });

  it("applies the overlay's gain and floor", () => {
    const old = new Array(38).fill(0.04);
    const silent = smoothOverlayWave(old, new Array(20).fill(0))!;
    expect(silent[0]).toBeCloseTo(0.04 * 0.54 + 0.06 * 0.46);
    const loud = smoothOverlayWave(old, new Array(20).fill(0.5))!;
    expect(loud[10]).toBeCloseTo(0.04 * 0.54 + 1 * 0.46);
  });

  it("keeps the calm line between 5 and 8 units and the live line between 11 and 25 units above the base", () => {
    const ys = (points: Array<[number, number]>) => points.map((p) => p[1]);
    expect(ys(mainWavePoints([0, 1], true))).toEqual([19, 16]);
    expect(ys(mainWavePoints([0, 1], false))).toEqual([13, -1]);
    expect(mainWavePoints([], true)).toHaveLength(28);
    const across = mainWavePoints([0.5, 0.5, 0.5], false).map((p) => p[0]);
    expect(across).toEqual([0, 160, 320]);
  });

  it("draws the overlay's resting wave just above its base line, to a tenth of a unit", () => {
    const [rest, loud] = overlayWavePoints([0.04, 1]);
    expect(overlayWavePoints(new Array(38).fill(0.5))[1]).toEqual([3.4, 4.4]);
    expect(rest[0]).toBe(0);
    expect(rest[1]).toBe(8.4);
    expect(loud).toEqual([124, 1]);
  });
});

describe("dictation texts", () => {
  const vad = (heardSpeech: boolean, speakingNow: boolean, silenceMs = 0, autoStopInMs = 0) => ({ heardSpeech, speakingNow, silenceMs, autoStopInMs });
  it.each([
    ["ready", "Ready", vad(true, false, 100, 100), "Ready"],
    ["done", "", vad(false, false), ""],
    ["listening", "Listening", vad(false, true), "Waiting for speech"],
    ["listening", "Listening", vad(true, true), "Speech detected"],
    ["listening", "Listening", vad(true, false, 1200, 3800), "Quiet 1.2s • auto-stop in 3.8s"],
    ["listening", "Listening", vad(true, false, 0, 5000), "Quiet 0.0s • auto-stop in 5.0s"],
  ] as const)("speech line in %s/%s", (phase, message, v, expected) => {
    expect(speechLine(phase, message, v)).toBe(expected);
  });

  it.each([
    ["processing", "Transcribing 45% done", 0.45],
    ["processing", "Transcribing 1234%", 1],
    ["processing", "Transcribing", 0.72],
    ["processing", "50 % left", 0.72],
    ["listening", "45%", 0],
  ] as const)("progress of %s %j is %d", (phase, message, expected) => {
    expect(progressFraction(phase, message)).toBeCloseTo(expected);
  });
});

describe("time saved", () => {
  const entry = (text: string, durationMs: number, createdAt: string): TranscriptEntry => ({ id: text, text, createdAt, modelId: "m", durationMs });
  const now = Date.parse("2025-03-10T12:00:00Z");
  const words = (n: number) => Array.from({ length: n }, () => "w").join(" ");

  it("counts typing time at 40 words a minute minus the recorded time, never below zero", () => {
    const s = timeSaved([entry(words(80), 30_000, "2025-03-10T11:00:00+00:00"), entry(words(10), 20_000, "2025-03-10T11:00:00+00:00")], now);
    expect(s.totalSavedSeconds).toBe(90);
    expect(formatSeconds(s.totalSavedSeconds)).toBe("1.5 minutes");
  });

  it("counts only the last seven days in the weekly figures, and unreadable dates in the total only", () => {
    const s = timeSaved(
      [
        entry(words(40), 0, "2025-03-03T12:00:00+00:00"), // exactly at the cut-off
        entry(words(40), 0, "2025-03-03T11:59:59+00:00"),
        entry(words(40), 0, "not a date"),
      ],
      now,
    );
    expect(s).toEqual({ totalSavedSeconds: 180, weeklySavedSeconds: 60, weeklyTranscriptCount: 1 });
  });

  it("reads the history fixture", () => {
    const s = timeSaved(fixture<TranscriptEntry[]>("history_two_entries.json"), now);
    // "Second dictation" types in 3 s but took 4.2 s; "First line\nsecond line" saves 6 s.
    expect(s.totalSavedSeconds).toBeCloseTo(6);
  });

  it.each([
    [59.6, "60 seconds"],
    [60, "1.0 minutes"],
    [5400, "1.5 hours"],
    [-5, "0 seconds"],
  ])("shows %d seconds as %s", (seconds, text) => {
    expect(formatSeconds(seconds)).toBe(text);
  });
});

describe("transcript and model texts", () => {
  it.each([
    ["\nafter a break", "Untitled Transcript"],
    ["first\n\n\nsecond", "first"],
    ["x".repeat(100), "x".repeat(68)],
    ["  spaced  ", "  spaced  "],
  ])("row title of %j", (text, title) => {
    expect(rowTitle(text)).toBe(title);
  });

  it.each([
    ["", 0],
    ["   \n\t", 0],
    ["  one two\nthree  ", 3],
  ])("word count of %j is %d", (text, n) => {
    expect(wordCount(text)).toBe(n);
  });

  it("lists the catalogue sizes in MB or GB", () => {
    expect(CATALOGUE.map((m) => sizeText(m.sizeMb))).toEqual(["75 MB", "142 MB", "466 MB", "1.4 GB"]);
    expect(sizeText(1024)).toBe("1.0 GB");
  });

  it.each([
    // key, selected row, rows, target
    ["ArrowDown", 0, 3, 1],
    ["ArrowDown", 2, 3, 2],
    ["ArrowDown", -1, 3, 1],
    ["ArrowUp", 2, 3, 1],
    ["ArrowUp", 0, 3, 0],
    ["ArrowUp", -1, 3, 0],
    ["Home", 2, 3, 0],
    ["End", 0, 3, 2],
    ["Enter", 1, 3, null],
    ["Delete", 1, 3, null],
  ] as const)("moves a list's selection with %s from row %i of %i to %s", (key, selected, count, target) => {
    expect(listKeyTarget(key, selected, count)).toBe(target);
  });

  it("opens the Models view on the active model, else keeps or replaces the viewed one", () => {
    expect(nextViewedModel(CATALOGUE, null, "base.en")).toBe("base.en");
    expect(nextViewedModel(CATALOGUE, null, "gone")).toBe("tiny.en");
    expect(nextViewedModel(CATALOGUE, "small.en", "base.en")).toBe("small.en");
    expect(nextViewedModel(CATALOGUE, "gone", null)).toBe("tiny.en");
    expect(nextViewedModel([], "base.en", "base.en")).toBeNull();
  });

  it("picks the set-up model from the active id, then base.en, tiny.en, the first entry", () => {
    const withoutBase = CATALOGUE.filter((m) => m.id !== "base.en");
    expect(nextSetupModel(withoutBase, null, null)).toBe("tiny.en");
    expect(nextSetupModel(CATALOGUE, null, null)).toBe("base.en");
    expect(nextSetupModel(CATALOGUE, null, "not-in-catalogue")).toBe("not-in-catalogue");
    expect(nextSetupModel(CATALOGUE.slice(2), null, null)).toBe("small.en");
    expect(nextSetupModel(CATALOGUE, "small.en", "base.en")).toBe("small.en");
    expect(nextSetupModel([], "small.en", "base.en")).toBeNull();
  });
});

describe("practice score", () => {
  const target = "Schedule a design review for tomorrow morning.";
  it("ignores case and punctuation", () => {
    expect(similarity(target, "schedule a DESIGN review for tomorrow morning")).toBe(1);
  });
  it("scores a heard text of punctuation only as 0", () => {
    expect(similarity(target, "?!... ,")).toBe(0);
  });
  it("crosses the great-match line between 13 and 12 edits on 45 characters", () => {
    const a = "a".repeat(45);
    expect(similarity(a, "b".repeat(13) + "a".repeat(32))).toBeCloseTo(1 - 13 / 45);
    expect(similarity(a, "b".repeat(12) + "a".repeat(33))).toBeCloseTo(1 - 12 / 45);
    expect(1 - 13 / 45).toBeLessThan(0.72);
    expect(1 - 12 / 45).toBeGreaterThanOrEqual(0.72);
  });
  it("counts insertions and keeps letters of any script", () => {
    expect(similarity("día uno", "día")).toBeCloseTo(1 - 4 / 7);
  });
});

describe("shortcut recorder", () => {
  const press = (code: string, key: string, mods: Partial<Record<"metaKey" | "ctrlKey" | "altKey" | "shiftKey", boolean>> = {}) => ({
    code,
    key,
    metaKey: false,
    ctrlKey: false,
    altKey: false,
    shiftKey: false,
    ...mods,
  });
  it.each([
    [press("MetaLeft", "Meta", { metaKey: true, shiftKey: true }), { kind: "draft", draft: "Cmd+Shift" }],
    [press("ShiftLeft", "Shift"), { kind: "draft", draft: "Press keys..." }],
    [press("", "Unidentified", { ctrlKey: true }), { kind: "draft", draft: "Ctrl" }],
    [press("KeyK", "k", { metaKey: true, shiftKey: true }), { kind: "save", shortcut: "Cmd+Shift+K" }],
    [press("KeyK", "л", { metaKey: true }), { kind: "save", shortcut: "Cmd+K" }],
    [press("Digit5", "%", { ctrlKey: true, shiftKey: true }), { kind: "save", shortcut: "Ctrl+Shift+5" }],
    [press("f12", "F12", { altKey: true }), { kind: "save", shortcut: "Alt+F12" }],
    [press("Space", " ", { metaKey: true, shiftKey: true }), { kind: "save", shortcut: "Cmd+Shift+Space" }],
    [press("Numpad1", "1", { metaKey: true }), { kind: "save", shortcut: "Cmd+1" }],
    [press("NumpadEnter", "Enter", { metaKey: true }), { kind: "save", shortcut: "Cmd+NumpadEnter" }],
    [press("ArrowUp", "ArrowUp", { metaKey: true, ctrlKey: true, altKey: true, shiftKey: true }), { kind: "save", shortcut: "Cmd+Ctrl+Alt+Shift+ArrowUp" }],
    [press("Escape", "Escape", { metaKey: true }), { kind: "cancel" }],
    [press("Escape", "Escape"), { kind: "cancel" }],
  ])("%j records %j", (p, expected) => {
    expect(recordShortcutKey(p)).toEqual(expected);
  });

  it.each([
    [press("OSLeft", "Super"), false, { kind: "draft", draft: "Cmd" }],
    [press("OSRight", "Super", { shiftKey: true }), false, { kind: "draft", draft: "Cmd+Shift" }],
    [press("KeyK", "k"), true, { kind: "save", shortcut: "Cmd+K" }],
    [press("KeyL", "l", { metaKey: true }), true, { kind: "save", shortcut: "Cmd+L" }],
    [press("KeyK", "k", { altKey: true }), true, { kind: "save", shortcut: "Cmd+Alt+K" }],
    [press("", "AltGraph"), false, { kind: "draft", draft: "Press keys..." }],
  ])("%j with Super held %s records %j", (p, held, expected) => {
    expect(recordShortcutKey(p, held)).toEqual(expected);
  });

  it.each([
    [false, "keydown", "OSLeft", "Super", true],
    [false, "keydown", "MetaRight", "Meta", true],
    [false, "keydown", "", "Super", true],
    [true, "keyup", "OSRight", "Super", false],
    [true, "keyup", "MetaLeft", "Meta", false],
    [true, "keydown", "KeyK", "k", true],
    [true, "keyup", "KeyK", "k", true],
    [false, "keyup", "KeyK", "k", false],
  ] as const)("Super held %s, %s %s %s: held %s", (held, type, code, key, expected) => {
    expect(superHeldAfter(held, type, code, key)).toBe(expected);
  });
});

describe("shortcut labels", () => {
  it.each([
    ["Cmd+L", "Super+L"],
    ["Cmd+Shift+K", "Super+Shift+K"],
    ["Option+Space", "Alt+Space"],
    ["command+option+control+shift+F5", "Super+Alt+Ctrl+Shift+F5"],
    ["Meta+K", "Super+K"],
    ["CmdOrCtrl+M", "Super+M"],
    ["Ctrl+Alt+D", "Ctrl+Alt+D"],
    ["Cmd", "Super"],
    ["Press keys...", "Press keys..."],
    ["Invalid shortcut", "Invalid shortcut"],
    ["", ""],
  ])("%s reads %s", (stored, shown) => {
    expect(shortcutLabel(stored)).toBe(shown);
  });
});

describe("main layout keys", () => {
  const div = document.createElement("div");
  const button = document.createElement("button");
  const input = document.createElement("input");
  const editable = document.createElement("div");
  editable.setAttribute("contenteditable", "true");
  const inEditable = document.createElement("span");
  editable.appendChild(inEditable);
  const base = { defaultPrevented: false, isComposing: false, metaKey: false, ctrlKey: false, altKey: false, repeat: false };
  it.each([
    ["a letter on plain content", { key: "a", target: div }, true],
    ["a letter on a button", { key: "a", target: button }, true],
    ["Space on a button", { key: " ", target: button }, false],
    ["Enter on a button", { key: "Enter", target: button }, false],
    ["Space on plain content", { key: " ", target: div }, true],
    ["a letter in a text field", { key: "a", target: input }, false],
    ["Backspace in a text field", { key: "Backspace", target: input }, false],
    ["a letter inside content-editable", { key: "a", target: inEditable }, false],
    ["Command-C", { key: "c", target: div, metaKey: true }, false],
    ["an auto-repeated letter", { key: "a", target: div, repeat: true }, false],
    ["Backspace on a button", { key: "Backspace", target: button }, true],
    ["Backspace held with Command", { key: "Backspace", target: div, metaKey: true }, true],
    ["ArrowDown", { key: "ArrowDown", target: div }, false],
    ["an already cancelled key", { key: "a", target: div, defaultPrevented: true }, false],
    ["a composing key", { key: "a", target: div, isComposing: true }, false],
  ])("%s", (_name, e, cancels) => {
    expect(layoutCancelsKey({ ...base, ...e })).toBe(cancels);
  });
});

describe("describeValue", () => {
  it("keeps texts and writes other values as compact JSON or plain text", () => {
    const circular: Record<string, unknown> = {};
    circular.self = circular;
    expect(describeValue("failed to write settings")).toBe("failed to write settings");
    expect(describeValue({ rules: { normalizeSpaces: false } })).toBe('{"rules":{"normalizeSpaces":false}}');
    expect(describeValue(undefined)).toBe("undefined");
    expect(describeValue(circular)).toBe("[object Object]");
  });
});

describe("silence timeout commit", () => {
  it.each([
    ["2500", 1200, 2500],
    [" 800 ", 1200, 800],
    ["120", 1200, 300],
    ["0", 1200, 300],
    ["-40", 1200, 300],
    ["5001", 1200, 5000],
    ["1e9", 1200, 5000],
    ["1500.6", 1200, 1501],
    ["1200", 1200, null],
    ["100", 300, null],
    ["", 1200, null],
    ["abc", 1200, null],
  ])("%j over a stored %i sends %s", (text, stored, expected) => {
    expect(committedSilenceTimeout(text, stored)).toBe(expected);
  });
});
