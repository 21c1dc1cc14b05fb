// The list side of the master-detail views: rows that are chosen by a click,
// by focus or by the arrow, Home and End keys, which also move the focus. A
// row that has the focus from the keyboard shows the focus ring.

import { useRef, useState, type KeyboardEvent } from "react";
import { focusNextFrame } from "../components";
import { listKeyTarget } from "../logic";

/** What the user last used, the keys or a pointer; followed once per document. */
let lastInput: "keyboard" | "pointer" = "pointer";
const followedDocuments = new WeakSet<Document>();

function followInput(doc: Document) {
  if (followedDocuments.has(doc)) return;
  followedDocuments.add(doc);
  // Seen first (capture), before a handler moves the focus on this very key.
  doc.addEventListener("keydown", () => (lastInput = "keyboard"), true);
  for (const type of ["mousedown", "pointerdown", "touchstart"]) doc.addEventListener(type, () => (lastInput = "pointer"), true);
}

/** Whether a focus that arrives now comes from the keyboard (Tab, a list key, a key that deleted the row before it). */
function focusFromKeyboard() {
  return lastInput === "keyboard";
}

/**
 * The row that shows the focus ring: the focused row, while the focus came
 * from the keyboard. The web engine's own `:focus-visible` is not enough: it
 * does not follow a focus moved by script after a click, as the list keys do.
 */
function useFocusRing() {
  const [ringId, setRingId] = useState<string | null>(null);
  if (typeof document !== "undefined") followInput(document);
  const onFocus = (id: string) => setRingId(focusFromKeyboard() ? id : null);
  const onBlur = (id: string) => setRingId((current) => (current === id ? null : current));
  /** A key on a row focused by a click shows the ring from then on. */
  const onKey = (id: string) => setRingId(id);
  return { ringId, onFocus, onBlur, onKey };
}

/** Scrolls a list the least that shows the whole row (nothing when it shows already). */
export function revealRow(list: HTMLElement, row: HTMLElement) {
  const view = list.getBoundingClientRect();
  const box = row.getBoundingClientRect();
  if (box.top < view.top) list.scrollTop -= view.top - box.top;
  else if (box.bottom > view.bottom) list.scrollTop += Math.min(box.bottom - view.bottom, box.top - view.top);
}

export function useSelectableRows(
  items: readonly { id: string }[],
  selectedId: string | null | undefined,
  choose: (id: string) => void,
  /** Brings the row at an index into the list's view before it is focused (windowed lists). */
  reveal?: (index: number) => void,
) {
  const rows = useRef(new Map<string, HTMLButtonElement>());
  const ring = useFocusRing();

  const select = (id: string) => {
    if (selectedId !== id) choose(id);
  };

  /** Moves the focus to a row once it has been drawn. */
  const focusRow = (id: string) => focusNextFrame(() => rows.current.get(id));

  /** Takes a list key (true then): the row it leads to is chosen and focused. */
  const moveByKey = (event: KeyboardEvent) => {
    const target = listKeyTarget(event.key, items.findIndex((i) => i.id === selectedId), items.length);
    if (target === null) return false;
    event.preventDefault();
    const item = items[target];
    if (item) {
      select(item.id);
      reveal?.(target);
      focusRow(item.id);
    }
    return true;
  };

  /** The props of one row's button; only the selected row is in the tab order. */
  const rowProps = (id: string, isSelected: boolean) => {
    let className = isSelected ? "mac-list-row mac-list-row--selected" : "mac-list-row";
    if (ring.ringId === id) className += " mac-list-row--focus-ring";
    return {
      type: "button" as const,
      role: "option",
      "aria-selected": isSelected,
      tabIndex: isSelected ? 0 : -1,
      className,
      ref: (el: HTMLButtonElement | null) => {
        if (el) rows.current.set(id, el);
        else rows.current.delete(id);
      },
      onClick: () => select(id),
      onFocus: () => {
        ring.onFocus(id);
        select(id);
      },
      onBlur: () => ring.onBlur(id),
      onKeyDownCapture: () => ring.onKey(id),
    };
  };

  return { select, moveByKey, rowProps, focusRow, rows };
}
