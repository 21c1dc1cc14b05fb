// Every text a Linux user reads, on every page, view and set-up step: nothing
// may name the Mac, macOS, its keys or its places.
import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { AboutWindow } from "../src/AboutWindow";
import { OverlayWindow } from "../src/OverlayWindow";
import { FakeBridge, bootstrap, settings, settle } from "./fakeBridge";
import { openView, renderApp } from "./helpers";

// The Mac's places and key names too: the menu bar (the app lives in the tray here), the Return key (Enter).
const FOREIGN = /\bmac(os| os)?\b|\bapple\b|\u2318|\u2325|\bcmd\b|\bcommand\b|\boption\b|\bfinder\b|\bmenu[ -]?bar\b|\breturn\b|\bdock\b/i;

/** What the page shows or announces: its text, titles, labels, placeholders and field values. */
function shownTexts(): string[] {
  const texts = [document.body.textContent ?? ""];
  for (const el of Array.from(document.body.querySelectorAll("*"))) {
    for (const attr of ["title", "aria-label", "placeholder", "alt"]) {
      const v = el.getAttribute(attr);
      if (v) texts.push(v);
    }
    if (el instanceof HTMLInputElement) texts.push(el.value);
  }
  return texts;
}

function expectLinuxWording(where: string) {
  for (const text of shownTexts()) expect(FOREIGN.test(text), `${where}: ${text}`).toBe(false);
}

describe("Linux wording", () => {
  it("holds in every view of the main window", async () => {
    const bridge = new FakeBridge();
    bridge.handlers.is_debug_build = () => true;
    await renderApp(bridge);
    for (const view of ["Dictation", "Transcripts", "Input", "Models", "Permissions", "General", "Rules", "Debug"]) {
      openView(view);
      await settle();
      expectLinuxWording(view);
    }
    openView("Permissions");
    fireEvent.click(screen.getAllByRole("button", { name: "Open Settings" })[0]);
    openView("Debug");
    await settle();
    expectLinuxWording("session log");
  });

  it("holds in every step of the set-up assistant", async () => {
    await renderApp(new FakeBridge(bootstrap({ settings: settings({ onboardingCompleted: false }) })));
    for (const step of ["Permissions", "Model", "Practice"]) {
      fireEvent.click(screen.getByRole("tab", { name: new RegExp(step) }));
      await settle();
      expectLinuxWording(step);
    }
  });

  it("holds on the About page and the overlay", async () => {
    new FakeBridge().install();
    const about = render(<AboutWindow />);
    await settle();
    for (const tab of ["Overview", "Credits", "Licenses"]) {
      fireEvent.click(screen.getByRole("tab", { name: tab }));
      expectLinuxWording(tab);
    }
    about.unmount();
    render(<OverlayWindow />);
    await settle();
    expectLinuxWording("overlay");
  });
});
