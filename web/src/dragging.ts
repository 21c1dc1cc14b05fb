import type { MouseEvent } from "react";
import { currentWindow } from "./bridge";
import { isInteractive, isTextEntry } from "./logic";

/** Starts a window drag from a toolbar's own surface, never from its controls. */
export function dragFromToolbar(event: MouseEvent) {
  if (event.button !== 0 || isTextEntry(event.target) || isInteractive(event.target)) return;
  currentWindow.startDragging().catch(() => undefined);
}
