import { fireEvent, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { DownloadProgressEvent, InstalledModel } from "../src/types";
import { CATALOGUE, FakeBridge, bootstrap, fixtureLines, settings, settle } from "./fakeBridge";
import { openView, renderApp, toolbar } from "./helpers";

const field = () => screen.getByRole("textbox", { name: "Dictation shortcut" }) as HTMLInputElement;
const patches = (bridge: FakeBridge) => bridge.calls("update_settings").map((c) => c.args!.patch);

async function input(bridge = new FakeBridge()) {
  const app = await renderApp(bridge);
  openView("Input");
  return app;
}

describe("shortcut recorder", () => {
  it("records modifiers as a draft and saves the first full combination", async () => {
    const { bridge } = await input();
    expect(field().value).toBe("Super+L");
    expect(screen.getByText("Click to record a new shortcut")).toBeTruthy();
    fireEvent.focus(field());
    expect(field().value).toBe("Press keys...");
    expect(screen.getByText("Press a key combination")).toBeTruthy();
    fireEvent.keyDown(field(), { key: "Meta", code: "MetaLeft", metaKey: true, shiftKey: true });
    expect(field().value).toBe("Super+Shift");
    expect(bridge.calls("update_settings")).toHaveLength(0);
    const cancelled = !fireEvent.keyDown(field(), { key: "K", code: "KeyK", metaKey: true, shiftKey: true });
    expect(cancelled).toBe(true);
    await settle();
    expect(patches(bridge)).toEqual([{ shortcut: "Cmd+Shift+K" }]);
    expect(field().value).toBe("Super+Shift+K");
    expect(screen.getByText("Click to record a new shortcut")).toBeTruthy();
  });

  // Every way an engine reports Super: WebKitGTK sends the key "Super" (code
  // OSLeft/OSRight) and no metaKey on the keys pressed with it; Chromium sends
  // "Meta" (MetaLeft/MetaRight) with metaKey.
  const superForms: Array<[string, { key: string; code: string; metaKey?: boolean }, boolean]> = [
    ["WebKitGTK left Super", { key: "Super", code: "OSLeft" }, false],
    ["WebKitGTK right Super", { key: "Super", code: "OSRight" }, false],
    ["Meta key without the flag", { key: "Meta", code: "MetaLeft" }, false],
    ["Chromium right Meta", { key: "Meta", code: "MetaRight", metaKey: true }, true],
    ["a Super key with an unnamed code", { key: "Super", code: "" }, false],
    ["only the flag", { key: "Unidentified", code: "", metaKey: true }, true],
  ];
  it.each(superForms)("records Super from %s as Cmd", async (_name, superKey, flagOnKeys) => {
    const { bridge } = await input();
    fireEvent.focus(field());
    fireEvent.keyDown(field(), superKey);
    expect(field().value).toBe("Super");
    expect(bridge.calls("update_settings")).toHaveLength(0);
    fireEvent.keyDown(field(), { key: "k", code: "KeyK", metaKey: flagOnKeys });
    await settle();
    expect(patches(bridge)).toEqual([{ shortcut: "Cmd+K" }]);
    expect(field().value).toBe("Super+K");
    // The default can be recorded again, Super still held.
    fireEvent.click(field());
    fireEvent.keyDown(field(), { key: "l", code: "KeyL", metaKey: flagOnKeys });
    await settle();
    expect(patches(bridge)).toEqual([{ shortcut: "Cmd+K" }, { shortcut: "Cmd+L" }]);
    expect(field().value).toBe("Super+L");
  });

  it("forgets Super once it is released or the field loses the focus", async () => {
    const { bridge } = await input();
    fireEvent.focus(field());
    fireEvent.keyDown(field(), { key: "Super", code: "OSLeft" });
    fireEvent.keyUp(field(), { key: "Super", code: "OSLeft" });
    fireEvent.keyDown(field(), { key: "Alt", code: "AltLeft", altKey: true });
    expect(field().value).toBe("Alt");
    fireEvent.keyDown(field(), { key: "Super", code: "OSLeft", altKey: true });
    fireEvent.blur(field());
    fireEvent.focus(field());
    fireEvent.keyDown(field(), { key: "k", code: "KeyK", ctrlKey: true });
    await settle();
    expect(patches(bridge)).toEqual([{ shortcut: "Ctrl+K" }]);
    expect(field().value).toBe("Ctrl+K");
  });

  it("keeps the old shortcut and shows Invalid shortcut when the core refuses", async () => {
    const bridge = new FakeBridge();
    bridge.handlers.update_settings = () => {
      throw "shortcut requires at least one non-modifier key";
    };
    await input(bridge);
    fireEvent.click(field());
    fireEvent.keyDown(field(), { key: "q", code: "KeyQ", ctrlKey: true });
    await settle();
    expect(field().value).toBe("Invalid shortcut");
    fireEvent.blur(field());
    expect(field().value).toBe("Super+L");
  });

  it("cancels with Escape, even with modifiers, without saving", async () => {
    const { bridge } = await input();
    fireEvent.focus(field());
    fireEvent.keyDown(field(), { key: "Escape", code: "Escape", metaKey: true });
    expect(field().value).toBe("Super+L");
    expect(screen.getByText("Click to record a new shortcut")).toBeTruthy();
    fireEvent.keyDown(field(), { key: "k", code: "KeyK", metaKey: true });
    await settle();
    expect(bridge.calls("update_settings")).toHaveLength(0);
  });
});

describe("the recorder's hold on the keys", () => {
  const captures = (bridge: FakeBridge) => bridge.windowCalls.filter((c) => c[0] === "captureKeys").map((c) => c[1]);

  it("takes every key while recording and lets go when recording ends", async () => {
    const { bridge } = await input();
    expect(captures(bridge)).toEqual([]);
    // Saved: recording ends with the core's answer.
    fireEvent.focus(field());
    await settle();
    expect(captures(bridge)).toEqual([1]);
    fireEvent.keyDown(field(), { key: "n", code: "KeyN", ctrlKey: true });
    await settle();
    expect(patches(bridge)).toEqual([{ shortcut: "Ctrl+N" }]);
    expect(captures(bridge)).toEqual([1, 0]);
    // Cancelled with Escape.
    fireEvent.click(field());
    await settle();
    fireEvent.keyDown(field(), { key: "Escape", code: "Escape" });
    await settle();
    expect(captures(bridge)).toEqual([1, 0, 1, 0]);
    // The focus leaving.
    fireEvent.click(field());
    await settle();
    fireEvent.blur(field());
    await settle();
    expect(captures(bridge)).toEqual([1, 0, 1, 0, 1, 0]);
  });

  it("keeps the keys while a refused shortcut leaves it recording", async () => {
    const bridge = new FakeBridge();
    bridge.handlers.update_settings = () => {
      throw "invalid shortcut";
    };
    await input(bridge);
    fireEvent.focus(field());
    fireEvent.keyDown(field(), { key: "q", code: "KeyQ", ctrlKey: true });
    await settle();
    expect(field().value).toBe("Invalid shortcut");
    expect(captures(bridge)).toEqual([1]);
  });
});

describe("trigger mode and microphone", () => {
  it("sends the trigger mode, also when it is already current", async () => {
    const { bridge } = await input();
    const group = screen.getByRole("group", { name: "Trigger mode" });
    const [push, toggle] = within(group).getAllByRole("button");
    expect(toggle.getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(toggle);
    fireEvent.click(push);
    await settle();
    expect(patches(bridge)).toEqual([{ triggerMode: "toggle" }, { triggerMode: "pushToTalk" }]);
    expect(push.getAttribute("aria-pressed")).toBe("true");
  });

  it("lists the microphones and sends null for System Default", async () => {
    const { bridge } = await input(new FakeBridge(bootstrap({ settings: settings({ micDeviceId: "1:USB" }) })));
    const select = screen.getByRole("combobox", { name: "Microphone" }) as HTMLSelectElement;
    expect([...select.options].map((o) => o.text)).toEqual(["System Default", "Built-in (default)", "USB"]);
    expect(select.value).toBe("1:USB");
    fireEvent.change(select, { target: { value: "" } });
    await settle();
    expect(patches(bridge)).toEqual([{ micDeviceId: null }]);
    expect(select.value).toBe("");
  });

  it("snaps a refused microphone change back to the stored value", async () => {
    const bridge = new FakeBridge();
    bridge.refused.add("update_settings");
    await input(bridge);
    const select = screen.getByRole("combobox", { name: "Microphone" }) as HTMLSelectElement;
    fireEvent.change(select, { target: { value: "1:USB" } });
    await settle();
    expect(select.value).toBe("");
  });
});

describe("Models view", () => {
  const installed = (id: string, isActive: boolean): InstalledModel => ({ id, displayName: id, fileName: `${id}.bin`, localPath: `/m/${id}.bin`, sizeBytes: 1, isActive });

  async function models(state = bootstrap()) {
    const bridge = new FakeBridge(state);
    const app = await renderApp(bridge);
    openView("Models");
    await settle();
    return app;
  }
  const row = (name: string) => screen.getAllByRole("option").find((r) => r.textContent!.includes(name))!;
  const detailBadge = () => document.querySelector(".mac-detail-head .mac-badge")!.textContent;

  it("opens on the active model and shows its state", async () => {
    await models();
    expect(screen.getByRole("listbox", { name: "Speech models" })).toBeTruthy();
    expect(row("Base (English)").getAttribute("aria-selected")).toBe("true");
    expect(detailBadge()).toBe("Active");
    expect(screen.getByText("Installed and active")).toBeTruthy();
    expect(row("Large v3 Turbo").textContent).toContain("1.4 GB");
    expect(row("Small (English)").textContent).toContain("466 MB");
    expect(within(toolbar()).getByRole("button", { name: "Delete" })).toBeTruthy();
    expect(within(toolbar()).queryByRole("button", { name: "Set Active" })).toBeNull();
  });

  it("shows the empty catalogue state", async () => {
    await models(bootstrap({ recommendedModels: [] }));
    expect(screen.getByText("No models available")).toBeTruthy();
    expect(within(toolbar()).getByText("No model selected")).toBeTruthy();
  });

  it.each([
    ["the active model does nothing", "base.en", null, null],
    ["a model that is not installed downloads it", "tiny.en", null, "download_model"],
    ["an installed inactive model activates it", "small.en", null, "set_active_model"],
    ["a downloading model cancels it", "tiny.en", { modelId: "tiny.en", receivedBytes: 1, totalBytes: 10, progress: 0.1, done: false, error: null }, "cancel_model_download"],
  ])("Return on %s", async (_name, id, progress, command) => {
    const { bridge } = await models(bootstrap({ installedModels: [installed("base.en", true), installed("small.en", false)] }));
    if (progress) bridge.fire("models://download-progress", progress);
    const target = screen.getAllByRole("option")[CATALOGUE.findIndex((m) => m.id === id)];
    fireEvent.click(target);
    fireEvent.keyDown(target, { key: "Enter" });
    await settle();
    const sent = bridge.invocations.filter((i) => ["download_model", "set_active_model", "cancel_model_download", "delete_model"].includes(i.command));
    expect(sent).toEqual(command ? [{ command, args: { modelId: id } }] : []);
  });

  it("follows a download from progress to the refreshed installed list", async () => {
    const { bridge } = await models();
    fireEvent.click(row("Tiny (English)"));
    fireEvent.click(within(toolbar()).getByRole("button", { name: "Download" }));
    await settle();
    expect(bridge.calls("download_model")).toEqual([{ command: "download_model", args: { modelId: "tiny.en" } }]);
    const events = fixtureLines<DownloadProgressEvent>("download_progress.jsonl").map((e) => ({ ...e, modelId: "tiny.en" }));
    bridge.fire("models://download-progress", events[3]);
    expect(detailBadge()).toBe("Downloading");
    const meta = [...row("Tiny (English)").querySelectorAll(".mac-list-row-meta > span")].map((s) => s.textContent);
    expect(meta).toEqual(["Downloading", "25%", "tiny.en"]);
    expect(screen.getByText("Download Progress")).toBeTruthy();
    expect(within(toolbar()).getByRole("button", { name: "Cancel" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Cancel Download" })).toBeTruthy();
    bridge.handlers.list_installed_models = () => [installed("base.en", true), installed("tiny.en", false)];
    bridge.fire("models://download-progress", events[5]);
    await settle();
    expect(detailBadge()).toBe("Downloaded");
    expect(screen.queryByText("Download Progress")).toBeNull();
    expect(screen.getAllByRole("button", { name: "Set Active" })).toHaveLength(2);
  });

  it.each([
    ["a failure", "HTTP 404 Not Found"],
    ["a cancellation", "Cancelled"],
  ])("keeps the last percentage beside the error after %s, until the next attempt", async (_name, error) => {
    const { bridge } = await models();
    fireEvent.click(row("Tiny (English)"));
    const events = fixtureLines<DownloadProgressEvent>("download_progress.jsonl");
    bridge.fire("models://download-progress", { ...events[4], modelId: "tiny.en" });
    // The core's last event of a broken-off download: progress 0.
    bridge.fire("models://download-progress", { ...events[6], error });
    await settle();
    expect(detailBadge()).toBe("Available");
    expect(screen.getByText(error).className).toBe("mac-danger-text");
    const shownPercent = () => document.querySelector(".mac-detail-pane .mac-group-note")?.textContent;
    expect(shownPercent()).toBe("33%");
    expect(screen.getAllByRole("button", { name: "Download" })).toHaveLength(2);
    // A new attempt starts from its own figure; one that fails at once has none to keep.
    bridge.fire("models://download-progress", { ...events[0], modelId: "tiny.en" });
    await settle();
    expect(shownPercent()).toBe("0%");
    expect(screen.queryByText(error)).toBeNull();
    bridge.fire("models://download-progress", { ...events[6], error });
    bridge.fire("models://download-progress", { ...events[6], error: "again" });
    await settle();
    expect(screen.getByText("again").className).toBe("mac-danger-text");
    expect(shownPercent()).toBe("0%");
  });

  it("activates a model, refreshes the list and takes the id into its settings copy", async () => {
    const { bridge } = await models(bootstrap({ installedModels: [installed("base.en", true), installed("small.en", false)] }));
    bridge.handlers.list_installed_models = () => [installed("base.en", false), installed("small.en", true)];
    fireEvent.click(row("Small (English)"));
    fireEvent.click(within(toolbar()).getByRole("button", { name: "Set Active" }));
    await settle();
    expect(bridge.calls("set_active_model")).toEqual([{ command: "set_active_model", args: { modelId: "small.en" } }]);
    expect(detailBadge()).toBe("Active");
  });

  it("keeps naming a deleted active model by its id", async () => {
    const { bridge } = await models();
    bridge.handlers.list_installed_models = () => [];
    fireEvent.click(screen.getByRole("button", { name: "Delete Local Copy" }));
    await settle();
    expect(bridge.calls("delete_model")).toEqual([{ command: "delete_model", args: { modelId: "base.en" } }]);
    expect(detailBadge()).toBe("Available");
    expect(toolbar().textContent).toContain("Base (English)");
    openView("Input");
    expect(toolbar().querySelector(".mac-summary-model")!.textContent).toBe("base.en");
  });

  it("does not refresh after a refused deletion", async () => {
    const bridge = new FakeBridge();
    bridge.refused.add("delete_model");
    await renderApp(bridge);
    openView("Models");
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Delete Local Copy" }));
    await settle();
    expect(bridge.calls("list_installed_models")).toHaveLength(0);
  });
});
