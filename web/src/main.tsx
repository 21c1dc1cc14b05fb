import { StrictMode, type ReactElement } from "react";
import { createRoot } from "react-dom/client";
import { AboutWindow } from "./AboutWindow";
import { followSystemAppearance } from "./appearance";
import { OverlayWindow } from "./OverlayWindow";
import { engineMenuAllowed } from "./logic";
import { SettingsApp } from "./SettingsApp";
import "./styles.css";

export type PageKind = "overlay" | "about" | "main";

/** The query decides which page this window shows; the overlay wins over About. */
export function pageKind(search: string): PageKind {
  const params = new URLSearchParams(search);
  if (params.get("overlay") === "1") return "overlay";
  if (params.get("about") === "1") return "about";
  return "main";
}

/** Keeps the web engine's context menu to text: a page's own menus cancel the event themselves. */
export function guardContextMenu(doc: Document) {
  doc.addEventListener("contextmenu", (event) => {
    const selection = doc.getSelection()?.toString() ?? "";
    if (!engineMenuAllowed(event.target, selection)) event.preventDefault();
  });
}

export function mountPage(root: HTMLElement, search: string) {
  const kind = pageKind(search);
  guardContextMenu(document);
  followSystemAppearance(document, window);
  let page: ReactElement;
  if (kind === "overlay") {
    // The overlay window is transparent: nothing but the card may show.
    document.documentElement.style.background = "transparent";
    document.body.style.background = "transparent";
    page = <OverlayWindow />;
  } else if (kind === "about") {
    page = <AboutWindow />;
  } else {
    page = <SettingsApp />;
  }
  const reactRoot = createRoot(root);
  reactRoot.render(<StrictMode>{page}</StrictMode>);
  return reactRoot;
}

const root = document.getElementById("root");
if (root && !import.meta.env.VITEST) mountPage(root, window.location.search);
