import { fireEvent, render, screen, within } from "@testing-library/react";
import { SettingsApp } from "../src/SettingsApp";
import { FakeBridge, settle } from "./fakeBridge";

export async function renderApp(bridge: FakeBridge = new FakeBridge()) {
  bridge.install();
  const view = render(<SettingsApp />);
  await settle();
  return { bridge, view };
}

export function openView(label: string) {
  const nav = screen.getByRole("navigation", { name: "Sections" });
  fireEvent.click(within(nav).getByRole("button", { name: label }));
}

/** The session log as the Debug view would list it, newest first: "level scope message". */
export function toolbar() {
  return document.querySelector(".mac-toolbar") as HTMLElement;
}
