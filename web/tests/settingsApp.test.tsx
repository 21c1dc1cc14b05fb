import { act, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { drawn, drawnYs, nextFrame, setPageVisible } from "./canvas";
import { FakeBridge, bootstrap, settings, settle } from "./fakeBridge";
import { openView, renderApp, toolbar } from "./helpers";

afterEach(() => {
  vi.useRealTimers();
});

function logMessages(bridge: FakeBridge) {
  void bridge;
  return [...document.querySelectorAll(".mac-log-row")].map((row) => row.querySelector(".mac-log-message")!.textContent);
}

async function debugApp(state = bootstrap()) {
  const bridge = new FakeBridge(state);
  bridge.handlers.is_debug_build = () => true;
  const app = await renderApp(bridge);
  openView("Debug");
  return app;
}

describe("start-up", () => {
  it("shows the loading screen until the snapshot arrives, then the main layout", async () => {
    const bridge = new FakeBridge();
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const original = bridge.handlers.bootstrap_state;
    bridge.handlers.bootstrap_state = async (args) => {
      await gate;
      return original(args);
    };
    bridge.install();
    const { render } = await import("@testing-library/react");
    const { SettingsApp } = await import("../src/SettingsApp");
    render(<SettingsApp />);
    expect(screen.getByText("Loading Tessaroune...")).toBeTruthy();
    release();
    await settle();
    expect(screen.queryByText("Loading Tessaroune...")).toBeNull();
    expect(screen.getByRole("heading", { name: "Ready to dictate" })).toBeTruthy();
    expect(bridge.invocations.map((i) => i.command)).toEqual(["bootstrap_state", "is_debug_build"]);
  });

  it("shows the core's error text when the snapshot is refused", async () => {
    const bridge = new FakeBridge();
    bridge.handlers.bootstrap_state = () => {
      throw "failed to list microphones";
    };
    await renderApp(bridge);
    const message = screen.getByText("Error: failed to list microphones");
    expect(message.className).toContain("mac-loading-state--error");
    expect(bridge.calls("is_debug_build")).toEqual([]);
  });

  it("asks again for a refused snapshot until the core gives it, then shows the page with its microphones", async () => {
    vi.useFakeTimers();
    const bridge = new FakeBridge();
    const original = bridge.handlers.bootstrap_state;
    let refusals = 3;
    bridge.handlers.bootstrap_state = (args) => {
      if (refusals > 0) {
        refusals--;
        throw "failed to list microphones: the sound server does not answer";
      }
      return original(args);
    };
    await renderApp(bridge);
    const error = "Error: failed to list microphones: the sound server does not answer";
    expect(screen.getByText(error)).toBeTruthy();
    // The waits double: 1 s, then 2 s, then 4 s.
    for (const [wait, calls] of [[999, 1], [1, 2], [1999, 2], [1, 3], [4000, 4]] as const) {
      await act(async () => {
        await vi.advanceTimersByTimeAsync(wait);
      });
      await settle();
      expect(bridge.calls("bootstrap_state")).toHaveLength(calls);
      if (calls < 4) expect(screen.getByText(error)).toBeTruthy();
    }
    expect(screen.queryByText(error)).toBeNull();
    expect(bridge.calls("is_debug_build")).toHaveLength(1);
    openView("Input");
    const select = screen.getByRole("combobox", { name: "Microphone" }) as HTMLSelectElement;
    expect([...select.options].map((o) => o.text)).toEqual(["System Default", "Built-in (default)", "USB"]);
    // Answered: nothing is asked again.
    expect(vi.getTimerCount()).toBe(0);
  });

  it("stops asking for the snapshot when the page goes away", async () => {
    vi.useFakeTimers();
    const bridge = new FakeBridge();
    bridge.handlers.bootstrap_state = () => {
      throw "failed to list microphones";
    };
    const { view } = await renderApp(bridge);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(60000);
    });
    const asked = bridge.calls("bootstrap_state").length;
    expect(asked).toBeGreaterThan(5);
    expect(asked).toBeLessThan(15); // the waits level off at 8 s
    view.unmount();
    expect(vi.getTimerCount()).toBe(0);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(60000);
    });
    expect(bridge.calls("bootstrap_state")).toHaveLength(asked);
  });

  it.each([
    ["without permissions", { ...bootstrap(), permissions: undefined }],
    ["without settings", { ...bootstrap(), settings: null }],
  ])("shows Missing app state for a snapshot %s", async (_name, state) => {
    await renderApp(new FakeBridge(state as never));
    expect(screen.getByText("Missing app state")).toBeTruthy();
  });

  it("treats a snapshot that is not an object as a failure", async () => {
    await renderApp(new FakeBridge(null));
    expect(screen.getByText(/^Error: /)).toBeTruthy();
  });

  it("shows an error instead of throwing when the page runs without the shell", async () => {
    const { render } = await import("@testing-library/react");
    const { SettingsApp } = await import("../src/SettingsApp");
    render(<SettingsApp />);
    await settle();
    expect(screen.getByText(/^Error: the Tessaroune shell bridge is not available/)).toBeTruthy();
  });

  it.each([
    ["answers false", () => false, false],
    ["fails", () => { throw "nope"; }, false],
    ["answers a non-boolean", () => "true", false],
    ["answers true", () => true, true],
  ])("shows the Development group only when is_debug_build %s", async (_name, handler, shown) => {
    const bridge = new FakeBridge();
    bridge.handlers.is_debug_build = handler;
    await renderApp(bridge);
    expect(screen.queryByText("Development") !== null).toBe(shown);
    expect(screen.queryByRole("button", { name: "Debug" }) !== null).toBe(shown);
  });
});

describe("window size and dragging", () => {
  it("grows the window for the set-up and only lowers the minimum afterwards", async () => {
    const bridge = new FakeBridge(bootstrap({ settings: settings({ onboardingCompleted: false }) }));
    bridge.scale = 2;
    bridge.size = { width: 1600, height: 1800 }; // 800 x 900 logical
    await renderApp(bridge);
    expect(screen.getByRole("heading", { name: "Set up Tessaroune" })).toBeTruthy();
    expect(bridge.windowCalls).toEqual([
      ["setMinSize", 760, 620],
      ["setMinSize", 960, 820],
      ["setSize", 960, 900],
    ]);
    bridge.windowCalls = [];
    fireEvent.click(screen.getByRole("button", { name: "Not Now" }));
    await settle();
    expect(bridge.windowCalls).toEqual([["setMinSize", 760, 620]]);
    expect(screen.getByRole("heading", { name: "Ready to dictate" })).toBeTruthy();
  });

  it("ignores refused window calls", async () => {
    const bridge = new FakeBridge(bootstrap({ settings: settings({ onboardingCompleted: false }) }));
    bridge.refuseMinSize = true;
    await renderApp(bridge);
    expect(bridge.windowCalls).toEqual([["setSize", 960, 820]]);
  });

  it("drags from the toolbar's surface and title, not from its buttons", async () => {
    const { bridge } = await renderApp();
    fireEvent.mouseDown(screen.getByRole("button", { name: "Start" }), { button: 0 });
    expect(bridge.windowCalls.filter((c) => c[0] === "startDragging")).toHaveLength(0);
    fireEvent.mouseDown(toolbar(), { button: 0 });
    fireEvent.mouseDown(toolbar().querySelector(".mac-toolbar-title")!, { button: 0 });
    fireEvent.mouseDown(toolbar(), { button: 2 });
    expect(bridge.windowCalls.filter((c) => c[0] === "startDragging")).toHaveLength(2);
  });
});

describe("navigation and keys", () => {
  it("shows each view's title and subtitle and keeps the selected item marked", async () => {
    await renderApp();
    const cases: Array<[string, string]> = [
      ["Transcripts", "Recent local transcripts stored on this computer"],
      ["Input", "Shortcut, trigger mode, and microphone source"],
      ["Models", "Manage on-device speech models"],
      ["Permissions", "Review required system access"],
      ["General", "Default behavior and retention preferences"],
      ["Rules", "Optional cleanup and spoken formatting behavior"],
      ["Dictation", "Local transcription into the active app"],
    ];
    for (const [label, subtitle] of cases) {
      openView(label);
      expect(toolbar().querySelector(".mac-toolbar-title")!.textContent).toBe(label);
      expect(toolbar().querySelector(".mac-toolbar-subtitle")!.textContent).toBe(subtitle);
      const item = within(screen.getByRole("navigation")).getByRole("button", { name: label });
      expect(item.getAttribute("aria-current")).toBe("page");
    }
  });

  it("cancels typed letters on a sidebar item but leaves Space, Return and Command-C alone", async () => {
    await renderApp();
    const item = within(screen.getByRole("navigation")).getByRole("button", { name: "Models" });
    item.focus();
    expect(fireEvent.keyDown(item, { key: "m" })).toBe(false);
    expect(fireEvent.keyDown(item, { key: " " })).toBe(true);
    expect(fireEvent.keyDown(item, { key: "Enter" })).toBe(true);
    expect(fireEvent.keyDown(item, { key: "c", metaKey: true })).toBe(true);
    expect(fireEvent.keyDown(item, { key: "Backspace" })).toBe(false);
  });

  it("shows the status summary with the model label on the settings views", async () => {
    await renderApp(new FakeBridge(bootstrap({ status: { phase: "error", message: "" } })));
    openView("Rules");
    const summary = toolbar().querySelector(".mac-status-summary") as HTMLElement;
    expect(summary.getAttribute("aria-live")).toBe("polite");
    expect(summary.textContent).toBe("ReadyBase (English)");
    expect(summary.querySelector(".mac-state-dot--error")).not.toBeNull();
  });

  it.each([
    ["an installed model", "base.en", "Base (English)"],
    ["a model that is not installed", "small.en", "small.en"],
    ["no model", null, "No model selected"],
  ])("labels %s", async (_name, activeModelId, label) => {
    await renderApp(new FakeBridge(bootstrap({ settings: settings({ activeModelId }) })));
    expect(toolbar().querySelector(".mac-summary-model")!.textContent).toBe(label);
  });
});

describe("events and the session log", () => {
  it("resets the wave and the speech line when the phase leaves listening", async () => {
    const { bridge } = await renderApp();
    const wave = async () => {
      await nextFrame();
      return drawnYs(screen.getByTestId("main-wave"));
    };
    const calm = await wave();
    expect(calm).toHaveLength(28);
    for (const y of calm) expect(y).toBeCloseTo(24 - (5 + Math.pow(0.08, 0.8) * 3), 6);
    bridge.fire("dictation://state-changed", { phase: "listening", message: "Listening" });
    bridge.fire("dictation://waveform", new Array(20).fill(0.9));
    bridge.fire("dictation://vad", { heardSpeech: true, speakingNow: true, silenceMs: 0, autoStopInMs: 5000 });
    expect(screen.getByTestId("speech-line").textContent).toBe("Speech detected");
    const live = await wave();
    expect(live[0]).toBeCloseTo(24 - (11 + Math.pow(0.08 * 0.72 + 0.9 * 0.28, 0.8) * 14), 6);
    bridge.fire("dictation://state-changed", { phase: "listening", message: "Listening" });
    expect(await wave()).toEqual(live);
    bridge.fire("dictation://state-changed", { phase: "done", message: "Done" });
    expect(screen.getByTestId("speech-line").textContent).toBe("Done");
    bridge.fire("dictation://state-changed", { phase: "listening", message: "Listening" });
    expect(await wave()).not.toEqual(live);
    expect(screen.getByTestId("speech-line").textContent).toBe("Waiting for speech");
    bridge.fire("dictation://state-changed", { phase: "ready", message: "Ready" });
    expect(await wave()).toEqual(calm);
  });

  it("folds every level into the wave while the page is hidden and draws it when shown", async () => {
    const { bridge } = await renderApp();
    bridge.fire("dictation://state-changed", { phase: "listening", message: "Listening" });
    await nextFrame();
    const canvas = screen.getByTestId("main-wave");
    const frames = drawn(canvas).frames;
    setPageVisible(false);
    for (let i = 0; i < 3; i++) bridge.fire("dictation://waveform", new Array(20).fill(1));
    await nextFrame();
    expect(drawn(canvas).frames).toBe(frames);
    setPageVisible(true);
    await nextFrame();
    let level = 0.08;
    for (let i = 0; i < 3; i++) level = level * 0.72 + 0.28;
    expect(drawnYs(canvas)[5]).toBeCloseTo(24 - (11 + Math.pow(level, 0.8) * 14), 6);
  });

  it("logs what the page did and what the core reported, newest first", async () => {
    const { bridge } = await debugApp();
    bridge.fire("dictation://state-changed", { phase: "error", message: "No microphone found" });
    bridge.fire("history://updated", []);
    bridge.fire("dictation://final-text", { text: "héllo", inserted: false });
    bridge.fire("debug://log", { timestamp: "2025-03-01T09:15:02.123+00:00", level: "warn", scope: "history", message: "deleted history entry x" });
    expect(logMessages(bridge)).toEqual([
      "deleted history entry x",
      "final text ready (5 chars, inserted=false)",
      "history updated (0 items)",
      "state changed to error: No microphone found",
      "bootstrap completed",
    ]);
    const levels = [...document.querySelectorAll(".mac-log-level")].map((b) => b.textContent);
    expect(levels).toEqual(["warn", "warn", "debug", "error", "info"]);
    expect(document.querySelectorAll(".mac-log-level--warn")).toHaveLength(2);
  });

  it("logs only the failure of a download that ends with an error, and still refreshes the models", async () => {
    const { bridge } = await debugApp();
    bridge.fire("models://download-progress", { modelId: "tiny.en", receivedBytes: 512, totalBytes: null, progress: 0, done: true, error: "HTTP 404 Not Found" });
    await settle();
    expect(logMessages(bridge).slice(0, 2)).toEqual(["installed models refreshed (1)", "tiny.en download failed: HTTP 404 Not Found"]);
    expect(bridge.calls("list_installed_models")).toHaveLength(1);
    bridge.fire("models://download-progress", { modelId: "base.en", receivedBytes: 9, totalBytes: 9, progress: 1, done: true, error: null });
    await settle();
    expect(logMessages(bridge).slice(0, 2)).toEqual(["installed models refreshed (1)", "base.en download completed"]);
  });

  it("keeps 250 entries, gives each a distinct id, and empties on Clear Log", async () => {
    const { bridge } = await debugApp();
    // One burst, so the list renders once rather than 250 times.
    bridge.fireAll(
      "debug://log",
      Array.from({ length: 250 }, (_, i) => ({ timestamp: "t", level: "info", scope: "s", message: `line ${i}` })),
    );
    expect(screen.getByText("250 entries")).toBeTruthy();
    const messages = logMessages(bridge);
    expect(messages[0]).toBe("line 249");
    expect(messages[249]).toBe("line 0"); // "bootstrap completed" was pushed out
    const ids = [...document.querySelectorAll(".mac-log-row")].map((row) => row.getAttribute("data-log-id")!);
    expect(new Set(ids).size).toBe(250);
    expect(ids.every((id) => /^\d+-\d+$/.test(id))).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Clear Log" }));
    expect(screen.getByText("0 entries")).toBeTruthy();
    expect(screen.getByText("No debug logs yet. Start dictation or use the simulator above.")).toBeTruthy();
  });

  it("keeps the shown history when a history event carries something other than a list", async () => {
    const { bridge } = await renderApp();
    openView("Transcripts");
    bridge.fire("history://updated", { entries: [] });
    expect(screen.getAllByRole("option")).toHaveLength(2);
  });

  it("releases every listener when the page unmounts", async () => {
    const { bridge, view } = await renderApp();
    const events = ["dictation://state-changed", "models://download-progress", "history://updated", "dictation://final-text", "dictation://waveform", "dictation://vad", "debug://log"];
    expect(events.map((e) => bridge.listenerCount(e))).toEqual(new Array(7).fill(1));
    view.unmount();
    expect(events.map((e) => bridge.listenerCount(e))).toEqual(new Array(7).fill(0));
  });
});
