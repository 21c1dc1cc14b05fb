import { act, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { BootstrapState, InstalledModel } from "../src/types";
import { CATALOGUE, FakeBridge, bootstrap, settings, settle } from "./fakeBridge";
import { openView, renderApp } from "./helpers";

const firstRun = (overrides: Partial<BootstrapState> = {}) => bootstrap({ settings: settings({ onboardingCompleted: false }), ...overrides });
const button = (name: string) => screen.getByRole("button", { name });
const tab = (title: string) => screen.getByRole("tab", { name: new RegExp(title) });
const panel = () => screen.getByRole("tabpanel");
const installed = (id: string, isActive: boolean): InstalledModel => ({ id, displayName: id, fileName: `${id}.bin`, localPath: `/m/${id}.bin`, sizeBytes: 1, isActive });

afterEach(() => {
  vi.useRealTimers();
});

describe("set-up assistant", () => {
  it("lets Continue through at once when everything is ready", async () => {
    await renderApp(new FakeBridge(firstRun()));
    expect(within(panel()).getByText("Ready")).toBeTruthy();
    expect(button("Continue").hasAttribute("disabled")).toBe(false);
    fireEvent.click(button("Continue"));
    expect(tab("Model").getAttribute("aria-selected")).toBe("true");
    expect(within(panel()).getAllByText("Active")).toHaveLength(2);
    expect(button("Continue").hasAttribute("disabled")).toBe(false);
    fireEvent.click(button("Continue"));
    expect(tab("Practice").getAttribute("aria-selected")).toBe("true");
    expect(button("Finish Setup").hasAttribute("disabled")).toBe(true);
  });

  it("shows a failing status on its first step, and no status once it is ready again", async () => {
    const message = "No global shortcut: Super+L is taken by another program or cannot be used. Choose another shortcut in Input.";
    const bridge = new FakeBridge(firstRun({ status: { phase: "error", message } }));
    await renderApp(bridge);
    expect(tab("Permissions").getAttribute("aria-selected")).toBe("true");
    expect(screen.getByTitle(message)).toBeTruthy();
    bridge.fire("dictation://state-changed", { phase: "ready", message: "Ready" });
    await settle();
    expect(screen.queryByTitle(message)).toBeNull();
  });

  it("names each step's tab by its number and title, and reads its description after", async () => {
    await renderApp(new FakeBridge(firstRun()));
    const steps = [
      ["1. Permissions", "Allow access to your microphone and accessibility features."],
      ["2. Model", "Choose a local speech model to download and use."],
      ["3. Practice", "Read a short phrase and check how closely it matches."],
    ];
    expect(screen.getAllByRole("tab")).toHaveLength(steps.length);
    for (const [name, description] of steps) expect(screen.getByRole("tab", { name, description })).toBeTruthy();
    expect(screen.getByRole("tabpanel", { name: "1. Permissions" })).toBeTruthy();
  });

  it("moves forward in the stepper only past a complete step, and back always", async () => {
    await renderApp(new FakeBridge(firstRun({ permissions: { microphoneGranted: false, accessibilityGranted: true } })));
    expect(button("Continue").hasAttribute("disabled")).toBe(true);
    fireEvent.click(tab("Practice"));
    fireEvent.click(tab("Model"));
    expect(tab("Permissions").getAttribute("aria-selected")).toBe("true");
    expect(within(panel()).getByText("Required")).toBeTruthy();
    expect(within(panel()).getByText("Pending")).toBeTruthy();
  });

  it("goes back from the third step to the first in the stepper", async () => {
    await renderApp(new FakeBridge(firstRun()));
    fireEvent.click(tab("Model"));
    fireEvent.click(tab("Practice"));
    expect(tab("Practice").getAttribute("aria-selected")).toBe("true");
    expect(tab("Permissions").className).toContain("mac-step--complete");
    fireEvent.click(tab("Permissions"));
    expect(tab("Permissions").getAttribute("aria-selected")).toBe("true");
  });

  it("offers the permission buttons only while a permission is missing", async () => {
    const { bridge } = await renderApp(new FakeBridge(firstRun({ permissions: { microphoneGranted: true, accessibilityGranted: false } })));
    expect(within(panel()).getAllByRole("button", { name: "Request" })).toHaveLength(1);
    bridge.handlers.get_permissions_status = () => ({ microphoneGranted: true, accessibilityGranted: true });
    fireEvent.click(within(panel()).getByRole("button", { name: "Request" }));
    await settle();
    expect(bridge.calls("request_permission")[0].args).toEqual({ kind: "accessibility" });
    expect(within(panel()).queryByRole("button", { name: "Request" })).toBeNull();
    expect(button("Continue").hasAttribute("disabled")).toBe(false);
  });

  it("says for accessibility what the Permissions view says: no settings page, how to fix, what is missing", async () => {
    const missing = ["xdotool is not installed"];
    await renderApp(new FakeBridge(firstRun({ permissions: { microphoneGranted: false, accessibilityGranted: false, accessibilityMissing: missing } })));
    const row = (title: string) => within(panel()).getByText(title).closest(".mac-setup-row") as HTMLElement;
    expect(within(row("Microphone")).getByRole("button", { name: "Open Settings" })).toBeTruthy();
    expect(within(row("Accessibility")).queryByRole("button", { name: "Open Settings" })).toBeNull();
    expect(row("Accessibility").textContent).toContain("Missing on this computer: xdotool is not installed.");
    expect(screen.queryByRole("note")).toBeNull();
    fireEvent.click(within(row("Accessibility")).getByRole("button", { name: "How to Fix" }));
    const help = screen.getByRole("note").textContent;
    expect(help).toContain("No settings page provides this on Linux");
    fireEvent.click(button("Not Now"));
    openView("Permissions");
    fireEvent.click(button("How to Fix"));
    expect(screen.getByRole("note").textContent).toBe(help);
    expect(screen.getByText(/Missing on this computer: xdotool is not installed\./)).toBeTruthy();
  });

  it("defaults to tiny.en without base.en, downloads it and shows the progress", async () => {
    const state = firstRun({ recommendedModels: CATALOGUE.filter((m) => m.id !== "base.en"), installedModels: [] });
    state.settings.activeModelId = null;
    const { bridge } = await renderApp(new FakeBridge(state));
    fireEvent.click(button("Continue"));
    const rows = within(panel()).getAllByRole("button", { pressed: true });
    expect(rows[0].textContent).toContain("Tiny (English)");
    expect(within(panel()).getByText("Fastest • Basic accuracy • 75 MB")).toBeTruthy();
    expect(within(panel()).getByText("Slower • Best accuracy • 1450 MB")).toBeTruthy();
    fireEvent.click(button("Download Model"));
    await settle();
    expect(bridge.calls("download_model")[0].args).toEqual({ modelId: "tiny.en" });
    bridge.fire("models://download-progress", { modelId: "tiny.en", receivedBytes: 1, totalBytes: 3, progress: 0.333, done: false, error: null });
    // In the chosen model's row, beside Cancel Download, where its notes were.
    const progress = within(panel()).getByText("Downloading 33%");
    expect(progress.closest(".mac-setup-row")!.textContent).toContain("Cancel Download");
    expect(within(panel()).queryByText("Fastest • Basic accuracy")).toBeNull();
    expect(within(panel()).getByText("Downloading")).toBeTruthy();
    fireEvent.click(button("Cancel Download"));
    await settle();
    expect(bridge.calls("cancel_model_download")[0].args).toEqual({ modelId: "tiny.en" });
  });

  it("says why a download failed and tries again; a cancelled one is not a failure", async () => {
    const state = firstRun({ installedModels: [] });
    const { bridge } = await renderApp(new FakeBridge(state));
    fireEvent.click(button("Continue"));
    fireEvent.click(button("Download Model"));
    bridge.fire("models://download-progress", { modelId: "base.en", receivedBytes: 1, totalBytes: 3, progress: 0.4, done: false, error: null });
    bridge.fire("models://download-progress", {
      modelId: "base.en", receivedBytes: 1, totalBytes: 3, progress: 0.4, done: true, error: "HTTP 404 from the model server",
    });
    await settle();
    expect(within(panel()).getByText("Download failed")).toBeTruthy();
    const alert = within(panel()).getByRole("alert");
    expect(alert.textContent).toBe("The download failed: HTTP 404 from the model server");
    // In the chosen model's row, beside Try Again; a long error shows whole on hover.
    expect(alert.closest(".mac-setup-row")!.textContent).toContain("Try Again");
    expect(alert.getAttribute("title")).toBe(alert.textContent);
    expect(within(panel()).queryByText("Choose one")).toBeNull();
    fireEvent.click(button("Try Again"));
    await settle();
    expect(bridge.calls("download_model").map((c) => c.args)).toEqual([{ modelId: "base.en" }, { modelId: "base.en" }]);
    bridge.fire("models://download-progress", { modelId: "base.en", receivedBytes: 0, totalBytes: 3, progress: 0, done: false, error: null });
    expect(within(panel()).queryByRole("alert")).toBeNull();
    bridge.fire("models://download-progress", { modelId: "base.en", receivedBytes: 0, totalBytes: 3, progress: 0, done: true, error: "Cancelled" });
    await settle();
    expect(within(panel()).getByText("The download was cancelled.")).toBeTruthy();
    expect(within(panel()).getByText("Choose one")).toBeTruthy();
    expect(button("Download Model")).toBeTruthy();
  });

  it("reads Installed for an installed inactive model and offers Use This Model", async () => {
    const { bridge } = await renderApp(new FakeBridge(firstRun({ installedModels: [installed("base.en", true), installed("small.en", false)] })));
    fireEvent.click(button("Continue"));
    expect(within(panel()).getByText("Installed")).toBeTruthy();
    fireEvent.click(within(panel()).getByRole("button", { name: /Small \(English\)/ }));
    bridge.handlers.list_installed_models = () => [installed("base.en", false), installed("small.en", true)];
    fireEvent.click(button("Use This Model"));
    await settle();
    expect(bridge.calls("set_active_model")[0].args).toEqual({ modelId: "small.en" });
    expect(within(panel()).getAllByText("Active")).toHaveLength(2);
  });

  async function practice() {
    const app = await renderApp(new FakeBridge(firstRun()));
    fireEvent.click(button("Continue"));
    fireEvent.click(button("Continue"));
    return app;
  }

  it("scores a practice dictation against the chosen phrase and finishes", async () => {
    const { bridge } = await practice();
    fireEvent.click(within(panel()).getByRole("button", { name: /Please send the final notes/ }));
    expect(within(panel()).getByText("\u201cPlease send the final notes to the whole team.\u201d", { selector: ".mac-practice-target" })).toBeTruthy();
    fireEvent.click(button("Start Practice"));
    await settle();
    expect(bridge.calls("start_dictation")[0].args).toEqual({ trigger: "manual" });
    bridge.fire("dictation://state-changed", { phase: "listening", message: "Listening" });
    expect(within(panel()).getByText("Listening")).toBeTruthy();
    fireEvent.click(button("Stop Practice"));
    await settle();
    expect(bridge.calls("stop_dictation")).toHaveLength(1);
    bridge.fire("dictation://state-changed", { phase: "processing", message: "Transcribing" });
    expect(screen.getByText("Checking your phrase...")).toBeTruthy();
    expect(button("Start Practice").hasAttribute("disabled")).toBe(true);
    bridge.fire("dictation://final-text", { text: "please send the final notes to the whole team", inserted: true });
    bridge.fire("dictation://state-changed", { phase: "done", message: "Done" });
    expect(within(panel()).getAllByText("100% match")).toHaveLength(2);
    expect(within(panel()).getByText("Great match")).toBeTruthy();
    expect(within(panel()).getByText("\u201cplease send the final notes to the whole team\u201d")).toBeTruthy();
    fireEvent.click(button("Finish Setup"));
    await settle();
    expect(bridge.calls("update_settings").map((c) => c.args!.patch)).toEqual([{ onboardingCompleted: true }]);
    expect(screen.getByRole("heading", { name: "Ready for the next dictation" })).toBeTruthy();
  });

  it("ignores a final text that arrives before a practice starts, and clears the result on a new phrase", async () => {
    const { bridge } = await practice();
    bridge.fire("dictation://final-text", { text: "Schedule a design review for tomorrow morning.", inserted: true });
    expect(within(panel()).queryByText(/% match/)).toBeNull();
    fireEvent.click(button("Start Practice"));
    await settle();
    bridge.fire("dictation://final-text", { text: "", inserted: false });
    expect(within(panel()).queryByText(/% match/)).toBeNull();
    bridge.fire("dictation://final-text", { text: "something else entirely", inserted: true });
    expect(within(panel()).getByText("Good enough to continue")).toBeTruthy();
    expect(button("Finish Setup").hasAttribute("disabled")).toBe(false);
    fireEvent.click(within(panel()).getByRole("button", { name: /Add a new paragraph/ }));
    expect(within(panel()).queryByText(/% match/)).toBeNull();
    expect(button("Finish Setup").hasAttribute("disabled")).toBe(true);
  });

  it("disables the practice without both permissions or an active model", async () => {
    await renderApp(new FakeBridge(firstRun({ installedModels: [installed("base.en", false)] })));
    fireEvent.click(tab("Model"));
    expect(button("Continue").hasAttribute("disabled")).toBe(true);
  });

  it("returns to the Dictation view after a set-up opened from the General view", async () => {
    const { bridge } = await renderApp();
    openView("General");
    fireEvent.click(button("Open Setup"));
    await settle();
    fireEvent.click(button("Continue"));
    fireEvent.click(button("Continue"));
    fireEvent.click(button("Start Practice"));
    await settle();
    bridge.fire("dictation://final-text", { text: "Schedule a design review", inserted: true });
    fireEvent.click(button("Finish Setup"));
    await settle();
    expect(document.querySelector(".mac-toolbar-title")!.textContent).toBe("Dictation");
  });

  it("hides the assistant for the page's life with Not Now, storing nothing", async () => {
    const { bridge } = await renderApp(new FakeBridge(firstRun()));
    fireEvent.click(button("Not Now"));
    expect(screen.getByRole("heading", { name: "Ready to dictate" })).toBeTruthy();
    expect(bridge.calls("update_settings")).toHaveLength(0);
  });

  it("stays when Finish Setup is refused", async () => {
    const { bridge } = await practice();
    bridge.refused.add("update_settings");
    fireEvent.click(button("Start Practice"));
    await settle();
    bridge.fire("dictation://final-text", { text: "hello", inserted: true });
    fireEvent.click(button("Finish Setup"));
    await settle();
    expect(screen.getByRole("heading", { name: "Set up Tessaroune" })).toBeTruthy();
  });
});

describe("Debug view", () => {
  async function debug() {
    const bridge = new FakeBridge();
    bridge.handlers.is_debug_build = () => true;
    const app = await renderApp(bridge);
    openView("Debug");
    return app;
  }
  const states = (bridge: FakeBridge) => bridge.emitted.filter((e) => e.event === "dictation://state-changed").map((e) => e.payload);

  it.each([
    ["Ready", { phase: "ready", message: "Ready" }],
    ["Done", { phase: "done", message: "Done" }],
    ["Error", { phase: "error", message: "Debug error" }],
  ])("plays %s with the resting wave and VAD", async (name, state) => {
    const { bridge } = await debug();
    fireEvent.click(button(name));
    await settle();
    expect(bridge.emitted).toEqual([
      { event: "dictation://state-changed", payload: state },
      { event: "dictation://waveform", payload: new Array(20).fill(0.03) },
      { event: "dictation://vad", payload: { heardSpeech: false, speakingNow: false, silenceMs: 0, autoStopInMs: 5000 } },
    ]);
    expect(screen.getByText(`simulate ${state.phase}`)).toBeTruthy();
  });

  it("makes the Dictation view's progress card read 72 % for Processing", async () => {
    const { bridge } = await debug();
    fireEvent.click(button("Processing"));
    await settle();
    expect(states(bridge)).toEqual([{ phase: "processing", message: "Transcribing 72%" }]);
    openView("Dictation");
    expect(document.querySelector(".mac-transcription-progress .mac-chip")!.textContent).toBe("72%");
  });

  it("runs one listening timer however often Listening is pressed, until another button stops it", async () => {
    vi.useFakeTimers();
    const { bridge } = await debug();
    fireEvent.click(button("Listening"));
    fireEvent.click(button("Listening"));
    bridge.emitted = [];
    act(() => vi.advanceTimersByTime(180 * 18));
    const vads = bridge.emitted.filter((e) => e.event === "dictation://vad").map((e) => e.payload as { speakingNow: boolean; silenceMs: number; autoStopInMs: number });
    expect(vads).toHaveLength(18);
    expect(vads.slice(0, 17).every((v) => v.speakingNow && v.silenceMs === 0)).toBe(true);
    expect(vads[17]).toEqual({ heardSpeech: true, speakingNow: false, silenceMs: 180, autoStopInMs: 4820 });
    const waves = bridge.emitted.filter((e) => e.event === "dictation://waveform").map((e) => e.payload as number[]);
    expect(waves.every((w) => w.length === 20 && w.every((v) => v >= 0 && v <= 1))).toBe(true);
    act(() => vi.advanceTimersByTime(180 * 17));
    const last = bridge.emitted.filter((e) => e.event === "dictation://vad").at(-1)!.payload as { silenceMs: number; autoStopInMs: number };
    expect(last).toMatchObject({ silenceMs: 3240, autoStopInMs: 1760 });
    fireEvent.click(button("Ready"));
    bridge.emitted = [];
    act(() => vi.advanceTimersByTime(1000));
    expect(bridge.emitted).toEqual([]);
  });

  it("stops the simulator when the page unmounts", async () => {
    vi.useFakeTimers();
    const { bridge, view } = await debug();
    fireEvent.click(button("Listening"));
    view.unmount();
    bridge.emitted = [];
    act(() => vi.advanceTimersByTime(1000));
    expect(bridge.emitted).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("reopens the set-up assistant", async () => {
    const { bridge } = await debug();
    fireEvent.click(button("Reopen Setup Wizard"));
    await settle();
    expect(bridge.calls("update_settings")[0].args).toEqual({ patch: { onboardingCompleted: false } });
    expect(screen.getByRole("heading", { name: "Set up Tessaroune" })).toBeTruthy();
  });
});
