import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { AboutWindow } from "../src/AboutWindow";
import { OverlayWindow } from "../src/OverlayWindow";
import { followSystemAppearance } from "../src/appearance";
import { guardContextMenu, mountPage, pageKind } from "../src/main";
import { drawn, drawnYs, nextFrame, setPageVisible } from "./canvas";
import { FakeBridge, settle } from "./fakeBridge";

describe("page selection", () => {
  it.each([
    ["?overlay=1", "overlay"],
    ["?about=1&overlay=1", "overlay"],
    ["?about=1", "about"],
    ["?overlay=0&about=1", "about"],
    ["?overlay=true", "main"],
    ["", "main"],
  ])("%j shows the %s page", (search, kind) => {
    expect(pageKind(search)).toBe(kind);
  });

  it("makes the overlay document transparent before mounting it", async () => {
    new FakeBridge().install();
    const root = document.createElement("div");
    document.body.appendChild(root);
    let reactRoot: ReturnType<typeof mountPage> | undefined;
    act(() => {
      reactRoot = mountPage(root, "?overlay=1&about=1");
    });
    expect(document.documentElement.style.background).toBe("transparent");
    expect(document.body.style.background).toBe("transparent");
    expect(root.querySelector(".overlay-card")).not.toBeNull();
    act(() => reactRoot!.unmount());
    root.remove();
    document.documentElement.style.background = "";
    document.body.style.background = "";
  });
});

describe("appearance", () => {
  // A window whose prefers-color-scheme query answers `dark` and can change.
  function windowPreferring(dark: boolean) {
    const listeners: Array<() => void> = [];
    const query = {
      matches: dark,
      addEventListener: (_type: string, listener: () => void) => listeners.push(listener),
    };
    const win = { matchMedia: () => query } as unknown as Window;
    const change = (to: boolean) => {
      query.matches = to;
      for (const l of listeners) l();
    };
    return { win, change };
  }

  it("keeps what the shell marked and follows the system's scheme where nothing was marked", () => {
    const doc = document.implementation.createHTMLDocument("page");
    // Marked by the shell from GTK's theme: the engine's query does not overrule it.
    doc.documentElement.dataset.appearance = "dark";
    const light = windowPreferring(false);
    followSystemAppearance(doc, light.win);
    light.change(false);
    expect(doc.documentElement.dataset.appearance).toBe("dark");

    // Unmarked (a browser): the query decides, now and when it changes.
    const other = document.implementation.createHTMLDocument("page");
    const system = windowPreferring(true);
    followSystemAppearance(other, system.win);
    expect(other.documentElement.dataset.appearance).toBe("dark");
    system.change(false);
    expect(other.documentElement.dataset.appearance).toBe("light");

    // No query at all: light.
    const bare = document.implementation.createHTMLDocument("page");
    followSystemAppearance(bare, {} as Window);
    expect(bare.documentElement.dataset.appearance).toBe("light");
  });
});

describe("context menu", () => {
  it("keeps the engine's menu to text fields and selected selectable text", () => {
    const doc = document;
    guardContextMenu(doc);
    const page = doc.createElement("div");
    doc.body.appendChild(page);
    page.innerHTML = `
      <div id="plain">Toolbar</div>
      <button id="button">Start</button>
      <input id="field" />
      <textarea id="area"></textarea>
      <div contenteditable="true"><span id="editable">x</span></div>
      <div class="mac-selectable"><p id="body">A transcript</p></div>`;
    const opens = (id: string) => doc.getElementById(id)!.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true }));
    expect(opens("plain")).toBe(false);
    expect(opens("button")).toBe(false);
    expect(opens("field")).toBe(true);
    expect(opens("area")).toBe(true);
    expect(opens("editable")).toBe(true);
    expect(opens("body")).toBe(false);
    const range = doc.createRange();
    range.selectNodeContents(doc.getElementById("body")!);
    doc.getSelection()!.addRange(range);
    expect(opens("body")).toBe(true);
    expect(opens("plain")).toBe(false);
    doc.getSelection()!.removeAllRanges();
    page.remove();
  });
});

describe("overlay page", () => {
  // The y of each point of the wave as last drawn, after the pending frame.
  const drawnWave = async () => {
    await nextFrame();
    return drawnYs(screen.getByTestId("overlay-wave"));
  };
  // A wave value as drawn: y = 9 - w^0.8 * 8, to a tenth of a unit.
  const yOf = (w: number) => Math.round((9 - Math.pow(w, 0.8) * 8) * 10) / 10;
  const resting = yOf(0.04);

  async function mountOverlay() {
    const bridge = new FakeBridge().install();
    const view = render(<OverlayWindow />);
    await settle();
    return { bridge, view };
  }

  it.each([
    ["ready", "Ready", "●", "Ready"],
    ["processing", "Transcribing", "⋯", "Transcribing"],
    ["done", "Copied", "✓", "Done"],
    ["error", "Dictation failed: no active recording", "!", "Error"],
  ])("shows phase %s (%s) as %s %s without the message", async (phase, message, icon, label) => {
    const { bridge } = await mountOverlay();
    bridge.fire("dictation://state-changed", { phase, message });
    expect(screen.getByText(icon)).toBeTruthy();
    expect(screen.getByText(label)).toBeTruthy();
    expect(screen.queryByRole("button")).toBeNull();
    if (message !== label) expect(screen.queryByText(message)).toBeNull();
  });

  // A press while transcribing records nothing: the card says so, as the core words it.
  it.each([
    ["Still transcribing the last dictation", "Still transcribing the last dictation"],
    ["", "Transcribing"],
  ])("shows the processing message %j as %j", async (message, label) => {
    const { bridge } = await mountOverlay();
    bridge.fire("dictation://state-changed", { phase: "processing", message });
    expect(screen.getByText(label)).toBeTruthy();
  });

  it("offers the stop button only while listening and sends stop_dictation, ignoring a refusal", async () => {
    const { bridge } = await mountOverlay();
    bridge.refused.add("stop_dictation");
    bridge.fire("dictation://state-changed", { phase: "listening", message: "Listening" });
    const stop = screen.getByRole("button", { name: "Stop dictation" });
    expect(stop.getAttribute("title")).toBe("Stop dictation");
    fireEvent.click(stop);
    await settle();
    expect(bridge.calls("stop_dictation")).toEqual([{ command: "stop_dictation", args: undefined }]);
    expect(screen.getByRole("button", { name: "Stop dictation" })).toBeTruthy();
    bridge.fire("dictation://state-changed", { phase: "processing", message: "Transcribing" });
    expect(screen.queryByRole("button")).toBeNull();
  });

  it("smooths the wave towards the gained level and resets it when listening ends", async () => {
    const { bridge } = await mountOverlay();
    bridge.fire("dictation://state-changed", { phase: "listening", message: "Listening" });
    let ys = await drawnWave();
    expect(ys).toHaveLength(38);
    for (const y of ys) expect(y).toBe(resting);
    expect(resting).toBe(8.4);
    bridge.fire("dictation://waveform", new Array(20).fill(0.5));
    const loud = await drawnWave();
    // 0.04 * 0.54 + 1 * 0.46 = 0.4816 -> y = 9 - 0.4816^0.8 * 8
    expect(loud[0]).toBe(yOf(0.4816));
    bridge.fire("dictation://waveform", {});
    bridge.fire("dictation://waveform", []);
    expect(await drawnWave()).toEqual(loud);
    // Every event is one smoothing step, however many come within one frame.
    for (let i = 0; i < 40; i++) bridge.fire("dictation://waveform", new Array(20).fill(0));
    let level = 0.4816;
    for (let i = 0; i < 40; i++) level = level * 0.54 + 0.06 * 0.46;
    // silence settles at 0.06, never at 0
    expect((await drawnWave())[0]).toBe(yOf(level));
    bridge.fire("dictation://state-changed", { phase: "done", message: "Done" });
    bridge.fire("dictation://state-changed", { phase: "listening", message: "Listening" });
    ys = await drawnWave();
    for (const y of ys) expect(y).toBe(resting);
  });

  it("draws at most once a frame, nothing while hidden, and the current wave when shown again", async () => {
    const { bridge } = await mountOverlay();
    bridge.fire("dictation://state-changed", { phase: "listening", message: "Listening" });
    await nextFrame();
    const canvas = screen.getByTestId("overlay-wave");
    const before = drawn(canvas).frames;
    for (let i = 0; i < 5; i++) bridge.fire("dictation://waveform", new Array(20).fill(0.5));
    await nextFrame();
    expect(drawn(canvas).frames).toBe(before + 1);

    setPageVisible(false);
    for (let i = 0; i < 5; i++) bridge.fire("dictation://waveform", new Array(20).fill(1));
    await nextFrame();
    await nextFrame();
    expect(drawn(canvas).frames).toBe(before + 1);

    setPageVisible(true);
    await nextFrame();
    expect(drawn(canvas).frames).toBe(before + 2);
    let level = 0.04;
    for (let i = 0; i < 5; i++) level = level * 0.54 + 1 * 0.46;
    for (let i = 0; i < 5; i++) level = level * 0.54 + 1 * 0.46;
    expect(drawnYs(canvas)[0]).toBe(yOf(level));
  });

  it("draws no frame while the line stays where it is drawn, and the next change at once", async () => {
    const { bridge } = await mountOverlay();
    bridge.fire("dictation://state-changed", { phase: "listening", message: "Listening" });
    await nextFrame();
    const canvas = screen.getByTestId("overlay-wave");
    // Silence: the points settle at 0.06 within a tenth of a unit after a few steps.
    let frames = -1;
    for (let i = 0; i < 30 && drawn(canvas).frames !== frames; i++) {
      frames = drawn(canvas).frames;
      for (let j = 0; j < 3; j++) bridge.fire("dictation://waveform", new Array(20).fill(0));
      await nextFrame();
    }
    expect(drawn(canvas).frames).toBe(frames);
    // Within a pixel of where it settles (the canvas is 10 px high for 14 units).
    expect(Math.abs(drawnYs(canvas)[0] - yOf(0.06)) * (10 / 14)).toBeLessThan(1);
    for (let i = 0; i < 5; i++) {
      bridge.fire("dictation://waveform", new Array(20).fill(0));
      await nextFrame();
    }
    expect(drawn(canvas).frames).toBe(frames);
    // Nor does it ask for a frame: each one asked for is a rendering update of the page.
    const asked = vi.spyOn(window, "requestAnimationFrame");
    try {
      for (let i = 0; i < 5; i++) {
        for (let j = 0; j < 3; j++) bridge.fire("dictation://waveform", new Array(20).fill(0));
        await settle();
      }
      expect(asked).not.toHaveBeenCalled();
      bridge.fire("dictation://waveform", new Array(20).fill(0.3));
      await settle();
      expect(asked).toHaveBeenCalledTimes(1);
    } finally {
      asked.mockRestore();
    }
    bridge.fire("dictation://waveform", new Array(20).fill(0.3));
    await nextFrame();
    expect(drawn(canvas).frames).toBe(frames + 1);
    expect(drawnYs(canvas)[0]).toBeLessThan(yOf(0.06));
  });

  it("asks for no frame while a room's noise moves the line by less than a pixel, and draws a pixel's move", async () => {
    const { bridge } = await mountOverlay();
    bridge.fire("dictation://state-changed", { phase: "listening", message: "Listening" });
    const canvas = screen.getByTestId("overlay-wave");
    for (let i = 0; i < 20; i++) bridge.fire("dictation://waveform", new Array(20).fill(0.05));
    await nextFrame();
    const frames = drawn(canvas).frames;
    const asked = vi.spyOn(window, "requestAnimationFrame");
    try {
      // The bars of a quiet room tremble around a low level with every buffer.
      for (let i = 0; i < 12; i++) {
        bridge.fire("dictation://waveform", new Array(20).fill(0).map((_, j) => ((i + j) % 2 ? 0.04 : 0.06)));
        await settle();
      }
      expect(asked).not.toHaveBeenCalled();
      // Up to 0.1: the line rises by half a unit, a third of a pixel: still nothing.
      bridge.fire("dictation://waveform", new Array(20).fill(0.1));
      await settle();
      expect(asked).not.toHaveBeenCalled();
      bridge.fire("dictation://waveform", new Array(20).fill(0.3));
      await settle();
      expect(asked).toHaveBeenCalledTimes(1);
    } finally {
      asked.mockRestore();
    }
    await nextFrame();
    expect(drawn(canvas).frames).toBe(frames + 1);
  });

  it("adds its document classes on mount and removes them with its listeners on unmount", async () => {
    const { bridge, view } = await mountOverlay();
    expect(document.documentElement.classList.contains("overlay-root")).toBe(true);
    expect(document.body.classList.contains("overlay-body")).toBe(true);
    expect(bridge.listenerCount("dictation://state-changed")).toBe(1);
    expect(bridge.listenerCount("dictation://waveform")).toBe(1);
    view.unmount();
    expect(document.documentElement.classList.contains("overlay-root")).toBe(false);
    expect(document.body.classList.contains("overlay-body")).toBe(false);
    expect(bridge.listenerCount("dictation://state-changed")).toBe(0);
    expect(bridge.listenerCount("dictation://waveform")).toBe(0);
  });

  it("releases a subscription whose handle arrives after unmount", async () => {
    const bridge = new FakeBridge().install();
    const view = render(<OverlayWindow />);
    view.unmount();
    await settle();
    expect(bridge.listenerCount("dictation://state-changed")).toBe(0);
  });

  it("sends no command of its own", async () => {
    const { bridge } = await mountOverlay();
    expect(bridge.invocations).toEqual([]);
  });
});

describe("About page", () => {
  it("keeps its own name and version when the shell refuses both calls", async () => {
    const bridge = new FakeBridge();
    bridge.appName = new Error("not allowed");
    bridge.appVersion = new Error("not allowed");
    bridge.install();
    render(<AboutWindow />);
    await settle();
    expect(screen.getByRole("heading", { name: "Tessaroune" })).toBeTruthy();
    expect(screen.getByText("Version 0.1.0")).toBeTruthy();
  });

  it("shows what the shell answers, and works without any bridge", async () => {
    const bridge = new FakeBridge();
    bridge.appName = "Tessaroune Dev";
    bridge.appVersion = "0.2.0-rc.1";
    bridge.install();
    const view = render(<AboutWindow />);
    await settle();
    expect(screen.getByRole("heading", { name: "Tessaroune Dev" })).toBeTruthy();
    expect(screen.getByText("Version 0.2.0-rc.1")).toBeTruthy();
    view.unmount();
    delete window.tessaroune;
    render(<AboutWindow />);
    await settle();
    expect(screen.getByText("Version 0.1.0")).toBeTruthy();
  });

  it("switches only the panel between its three tabs", async () => {
    new FakeBridge().install();
    render(<AboutWindow />);
    await settle();
    const tabs = screen.getAllByRole("tab");
    expect(tabs.map((t) => t.textContent)).toEqual(["Overview", "Credits", "Licenses"]);
    expect(tabs[0].getAttribute("aria-selected")).toBe("true");
    expect(screen.getByText(/Tessaroune is a local-first dictation app for Linux\./)).toBeTruthy();
    fireEvent.click(tabs[1]);
    expect(screen.getByText("Speech engine")).toBeTruthy();
    expect(screen.getByText("On-device speech recognition and local model execution.")).toBeTruthy();
    expect(screen.queryByText(/local-first dictation app/)).toBeNull();
    fireEvent.click(tabs[2]);
    expect(screen.getByText("Project distribution")).toBeTruthy();
    expect(screen.getByText("whisper.cpp")).toBeTruthy();
    expect(screen.getByText("Private, local dictation for Linux.")).toBeTruthy();
    expect(screen.getAllByRole("tab")[2].getAttribute("aria-selected")).toBe("true");
  });
});
