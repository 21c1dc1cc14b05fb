import { fireEvent, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { Settings } from "../src/types";
import { FakeBridge, bootstrap, settings, settle } from "./fakeBridge";
import { openView, renderApp } from "./helpers";

const patches = (bridge: FakeBridge) => bridge.calls("update_settings").map((c) => c.args!.patch);
const switchOf = (name: string) => screen.getByRole("switch", { name });

describe("an Open Settings that opens nothing", () => {
  const refusal = "failed to open system settings: no settings program is installed on this computer; install pavucontrol or gnome-control-center";
  const shown = "Failed to open system settings: no settings program is installed on this computer; install pavucontrol or gnome-control-center.";
  it.each([
    ["the Permissions view", settings(), () => openView("Permissions")],
    ["the set-up's first step", settings({ onboardingCompleted: false }), () => undefined],
  ])("says why in %s, until it is pressed again and opens", async (_, stored, open) => {
    const bridge = new FakeBridge(bootstrap({ settings: stored, permissions: { microphoneGranted: false, accessibilityGranted: false } }));
    bridge.handlers.open_permission_settings = () => {
      throw refusal;
    };
    await renderApp(bridge);
    open();
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Open Settings" }));
    await settle();
    expect(bridge.calls("open_permission_settings").map((c) => c.args)).toEqual([{ kind: "microphone" }]);
    expect(screen.getByRole("alert").textContent).toBe(shown);
    bridge.handlers.open_permission_settings = () => null;
    fireEvent.click(screen.getByRole("button", { name: "Open Settings" }));
    await settle();
    expect(bridge.calls("open_permission_settings")).toHaveLength(2);
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("Permissions view", () => {
  it("asks for a permission and refreshes the chips only after the request", async () => {
    const bridge = new FakeBridge(bootstrap({ permissions: { microphoneGranted: true, accessibilityGranted: false } }));
    await renderApp(bridge);
    openView("Permissions");
    expect(screen.getByText("Granted").className).toContain("mac-tone-success");
    expect(screen.getByText("Missing").className).toContain("mac-tone-error");
    const [, openMic, requestAx, fixAx] = screen
      .getAllByRole("button")
      .filter((b) => /^(Request|Open Settings|How to Fix)$/.test(b.textContent!));
    fireEvent.click(openMic);
    // No settings page can give XTEST, xdotool or xclip: the button says what does.
    expect(screen.queryByRole("note")).toBeNull();
    fireEvent.click(fixAx);
    await settle();
    expect(bridge.calls("open_permission_settings").map((c) => c.args)).toEqual([{ kind: "microphone" }]);
    expect(screen.getByRole("note").textContent).toContain("sudo apt install xdotool xclip");
    expect(bridge.calls("get_permissions_status")).toHaveLength(0);
    bridge.handlers.get_permissions_status = () => ({ microphoneGranted: true, accessibilityGranted: true });
    fireEvent.click(requestAx);
    await settle();
    expect(bridge.calls("request_permission").map((c) => c.args)).toEqual([{ kind: "accessibility" }]);
    expect(screen.getAllByText("Granted")).toHaveLength(2);
  });

  it("names what insertion lacks in the accessibility row", async () => {
    const missing = ['X display ":5" has no XTEST extension', "xdotool is not installed", "xclip is not installed"];
    await renderApp(
      new FakeBridge(
        bootstrap({ permissions: { microphoneGranted: true, accessibilityGranted: false, accessibilityMissing: missing } }),
      ),
    );
    openView("Permissions");
    expect(
      screen.getByText(
        'Required to insert dictated text into other apps. Missing on this computer: X display ":5" has no XTEST ' +
          "extension; xdotool is not installed; xclip is not installed.",
      ),
    ).toBeTruthy();
  });

  it("leaves the chips alone after a refused request", async () => {
    const bridge = new FakeBridge(bootstrap({ permissions: { microphoneGranted: false, accessibilityGranted: false } }));
    bridge.refused.add("request_permission");
    await renderApp(bridge);
    openView("Permissions");
    fireEvent.click(screen.getAllByRole("button", { name: "Request" })[0]);
    await settle();
    expect(bridge.calls("get_permissions_status")).toHaveLength(0);
    expect(screen.getAllByText("Missing")).toHaveLength(2);
  });
});

describe("General view", () => {
  it.each([
    ["Show Overlay", { overlayEnabled: false }],
    ["Launch at Login", { launchAtLoginPlaceholder: true }],
  ])("flips %s only when the reply arrives", async (name, patch) => {
    const bridge = new FakeBridge();
    let answer!: (s: Settings) => void;
    bridge.handlers.update_settings = () => new Promise((r) => (answer = r));
    await renderApp(bridge);
    openView("General");
    const before = switchOf(name).getAttribute("aria-checked");
    fireEvent.click(switchOf(name));
    fireEvent.click(switchOf(name));
    await settle();
    expect(patches(bridge)).toEqual([patch, patch]);
    expect(switchOf(name).getAttribute("aria-checked")).toBe(before);
    answer(settings(patch));
    await settle();
    expect(switchOf(name).getAttribute("aria-checked")).toBe(String(!(before === "true")));
  });

  it("sends the chosen insertion mode and retention", async () => {
    const { bridge } = await renderApp();
    openView("General");
    const retention = screen.getByRole("combobox", { name: "Transcript Retention" }) as HTMLSelectElement;
    expect([...retention.options].map((o) => [o.value, o.text])).toEqual([
      ["indefinite", "Keep indefinitely"],
      ["ninetyDays", "3 months"],
      ["thirtyDays", "1 month"],
      ["fourteenDays", "2 weeks"],
      ["sevenDays", "1 week"],
    ]);
    fireEvent.change(retention, { target: { value: "sevenDays" } });
    fireEvent.change(screen.getByRole("combobox", { name: "Insertion Mode" }), { target: { value: "type" } });
    await settle();
    expect(patches(bridge)).toEqual([{ transcriptRetention: "sevenDays" }, { insertionMode: "type" }]);
    expect(retention.value).toBe("sevenDays");
  });

  it("keeps a typed silence timeout and sends it clamped on Return or when the focus leaves", async () => {
    const { bridge } = await renderApp();
    openView("General");
    const field = screen.getByRole("spinbutton", { name: "Silence Timeout" }) as HTMLInputElement;
    expect(field.value).toBe("1200");
    expect([field.min, field.max]).toEqual(["300", "5000"]);
    // Backspace on 1200, then typing on: nothing is sent meanwhile.
    for (const text of ["120", "12", "", "2", "25", "250", "2500"]) {
      fireEvent.change(field, { target: { value: text } });
      await settle();
      expect(field.value).toBe(text);
    }
    expect(patches(bridge)).toEqual([]);
    fireEvent.keyDown(field, { key: "Enter" });
    await settle();
    expect(patches(bridge)).toEqual([{ silenceTimeoutMs: 2500 }]);
    expect(field.value).toBe("2500");
    fireEvent.change(field, { target: { value: "90000" } });
    fireEvent.blur(field);
    await settle();
    expect(field.value).toBe("5000");
    fireEvent.change(field, { target: { value: "12" } });
    fireEvent.keyDown(field, { key: "Escape" });
    fireEvent.blur(field);
    await settle();
    expect(field.value).toBe("5000");
    fireEvent.change(field, { target: { value: "" } });
    fireEvent.blur(field);
    await settle();
    expect(field.value).toBe("5000");
    expect(patches(bridge)).toEqual([{ silenceTimeoutMs: 2500 }, { silenceTimeoutMs: 5000 }]);
  });

  it("shows the stored silence timeout again when the core refuses it", async () => {
    const bridge = new FakeBridge();
    bridge.refused.add("update_settings");
    await renderApp(bridge);
    openView("General");
    const field = screen.getByRole("spinbutton", { name: "Silence Timeout" }) as HTMLInputElement;
    fireEvent.change(field, { target: { value: "2000" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await settle();
    expect(patches(bridge)).toEqual([{ silenceTimeoutMs: 2000 }]);
    expect(field.value).toBe("1200");
  });

  it("reopens the set-up assistant at its first step once the reply arrives", async () => {
    const { bridge } = await renderApp();
    openView("General");
    fireEvent.click(screen.getByRole("button", { name: "Open Setup" }));
    await settle();
    expect(patches(bridge)).toEqual([{ onboardingCompleted: false }]);
    expect(screen.getByRole("heading", { name: "Set up Tessaroune" })).toBeTruthy();
    expect(screen.getByRole("tab", { name: /Permissions/ }).getAttribute("aria-selected")).toBe("true");
  });

  it("stays on the main layout when Open Setup is refused", async () => {
    const bridge = new FakeBridge();
    bridge.refused.add("update_settings");
    await renderApp(bridge);
    openView("General");
    fireEvent.click(screen.getByRole("button", { name: "Open Setup" }));
    await settle();
    expect(screen.queryByRole("heading", { name: "Set up Tessaroune" })).toBeNull();
  });
});

describe("Rules view", () => {
  it("sends only the clicked flag, inverted from the stored value", async () => {
    const state = bootstrap({ settings: settings({ rules: { ...settings().rules, normalizeSpaces: false } }) });
    const { bridge } = await renderApp(new FakeBridge(state));
    openView("Rules");
    expect(screen.getAllByRole("switch")).toHaveLength(8);
    expect(screen.getByText('Repeated "um", "uh", and "like"')).toBeTruthy();
    fireEvent.click(switchOf("Normalize Spaces"));
    await settle();
    fireEvent.click(switchOf('Self-Correction ("delete that", "replace X with Y")'));
    await settle();
    expect(patches(bridge)).toEqual([{ rules: { normalizeSpaces: true } }, { rules: { selfCorrectionRules: false } }]);
    expect(switchOf("Normalize Spaces").getAttribute("aria-checked")).toBe("true");
    expect(switchOf("Smart Newline Handling").getAttribute("aria-checked")).toBe("true");
  });

  it("leaves a switch as it was when the patch is refused, with only the request in the log", async () => {
    const bridge = new FakeBridge();
    bridge.refused.add("update_settings");
    bridge.handlers.is_debug_build = () => true;
    await renderApp(bridge);
    openView("Rules");
    fireEvent.click(switchOf("Normalize Spaces"));
    await settle();
    expect(switchOf("Normalize Spaces").getAttribute("aria-checked")).toBe("true");
    openView("Debug");
    const messages = [...document.querySelectorAll(".mac-log-message")].map((m) => m.textContent);
    expect(messages).toEqual(['update requested {"rules":{"normalizeSpaces":false}}', "bootstrap completed"]);
  });
});
