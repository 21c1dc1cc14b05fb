// A control that becomes disabled while it has the focus hands the focus on:
// left on a disabled control, the keyboard's Tab reaches nothing more.
import { fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { BootstrapState, InstalledModel } from "../src/types";
import { FakeBridge, bootstrap, settings, settle } from "./fakeBridge";
import { openView, renderApp, toolbar } from "./helpers";

const firstRun = (overrides: Partial<BootstrapState> = {}) => bootstrap({ settings: settings({ onboardingCompleted: false }), ...overrides });
const inactiveBase: InstalledModel[] = [
  { id: "base.en", displayName: "Base (English)", fileName: "ggml-base.en.bin", localPath: "/m/b.bin", sizeBytes: 1, isActive: false },
];
const button = (name: string) => screen.getByRole("button", { name });
const focused = () => document.activeElement as HTMLElement;
const firstInPanel = () => within(screen.getByRole("tabpanel")).getAllByRole("button")[0];

/** Return on a focused button: the engine clicks the button that has the focus. */
function pressReturnOn(element: HTMLElement) {
  element.focus();
  expect(focused()).toBe(element);
  fireEvent.click(element);
}

afterEach(() => {
  vi.restoreAllMocks();
});

describe("the set-up's Continue pressed with the keyboard", () => {
  it.each([
    ["the model step, its model not yet active", firstRun({ installedModels: inactiveBase }), 1, "Model", "Tiny (English)"],
    ["the practice step, not yet practised", firstRun(), 2, "Practice", "Schedule a design review"],
  ])("onto %s hands the focus to the step's first control", async (_, state, presses, stepTitle, firstControl) => {
    await renderApp(new FakeBridge(state));
    for (let i = 0; i < presses; i++) pressReturnOn(button("Continue"));
    expect(screen.getByRole("tab", { selected: true }).getAttribute("aria-label")).toContain(stepTitle);
    const footer = document.querySelector(".mac-setup-footer") as HTMLElement;
    expect(within(footer).getByRole("button", { name: presses === 2 ? "Finish Setup" : "Continue" }).hasAttribute("disabled")).toBe(true);
    expect(focused()).toBe(firstInPanel());
    expect(focused().textContent).toContain(firstControl);
  });

  it("keeps the focus on Continue when the next step is complete too", async () => {
    await renderApp(new FakeBridge(firstRun()));
    pressReturnOn(button("Continue"));
    expect(screen.getByRole("tab", { selected: true }).getAttribute("aria-label")).toBe("2. Model");
    expect(focused()).toBe(button("Continue"));
  });

  it("hands the focus on where the engine has already dropped it to the page", async () => {
    // An engine that takes the focus from a control as it is disabled, as the
    // focus fix-up rule asks, leaves the page with no focused control at all.
    const setAttribute = Element.prototype.setAttribute;
    vi.spyOn(Element.prototype, "setAttribute").mockImplementation(function (this: Element, name: string, value: string) {
      setAttribute.call(this, name, value);
      if (name !== "disabled" || this !== document.activeElement) return;
      const away = document.createElement("span");
      away.tabIndex = -1;
      document.body.append(away);
      away.focus();
      away.remove();
    });
    await renderApp(new FakeBridge(firstRun({ installedModels: inactiveBase })));
    pressReturnOn(button("Continue"));
    expect(button("Continue").hasAttribute("disabled")).toBe(true);
    expect(focused()).toBe(firstInPanel());
  });
});

describe("a focused control disabled by the core's answer", () => {
  const processing = (bridge: FakeBridge) => bridge.fire("dictation://state-changed", { phase: "processing", message: "Transcribing" });
  it.each([
    ["the Dictation view's orb", async () => document.querySelector(".mac-mic-orb") as HTMLElement, processing],
    ["the Dictation view's toolbar Start", async () => within(toolbar()).getByRole("button", { name: "Start" }), processing],
    [
      "the Transcripts view's Clear All",
      async () => {
        openView("Transcripts");
        await settle();
        return within(toolbar()).getByRole("button", { name: "Clear All" });
      },
      (bridge: FakeBridge) => bridge.fire("history://updated", []),
    ],
  ])("hands the focus on from %s", async (_, control, disable) => {
    const { bridge } = await renderApp();
    const element = await control();
    pressReturnOn(element);
    await settle();
    disable(bridge);
    expect(element.hasAttribute("disabled")).toBe(true);
    expect(focused()).not.toBe(element);
    expect(focused()).not.toBe(document.body);
    expect(focused().matches(":disabled")).toBe(false);
  });

  it("hands the focus on from Start Practice while the phrase is checked", async () => {
    const { bridge } = await renderApp(new FakeBridge(firstRun()));
    fireEvent.click(button("Continue"));
    fireEvent.click(button("Continue"));
    pressReturnOn(button("Start Practice"));
    await settle();
    bridge.fire("dictation://state-changed", { phase: "listening", message: "Listening" });
    expect(focused()).toBe(button("Stop Practice"));
    bridge.fire("dictation://state-changed", { phase: "processing", message: "Transcribing" });
    expect(button("Start Practice").hasAttribute("disabled")).toBe(true);
    expect(focused().matches(":disabled")).toBe(false);
    expect(focused()).not.toBe(document.body);
  });
});
