// The list side of the master-detail views: rows that are chosen by a click,
// by focus or by the arrow, Home and End keys, which also move the focus.

import { useRef, type KeyboardEvent } from "react";
import { focusNextFrame } from "../components";
import { listKeyTarget } from "../logic";

export function useSelectableRows(
  items: readonly { id: string }[],
  selectedId: string | null | undefined,
  choose: (id: string) => void,
) {
  const rows = useRef(new Map<string, HTMLButtonElement>());

  const select = (id: string) => {
    if (selectedId !== id) choose(id);
  };

  /** Takes a list key (true then): the row it leads to is chosen and focused. */
  const moveByKey = (event: KeyboardEvent) => {
    const target = listKeyTarget(event.key, items.findIndex((i) => i.id === selectedId), items.length);
    if (target === null) return false;
    event.preventDefault();
    const item = items[target];
    if (item) {
      select(item.id);
      focusNextFrame(() => rows.current.get(item.id));
    }
    return true;
  };

  /** The props of one row's button; only the selected row is in the tab order. */
  const rowProps = (id: string, isSelected: boolean) => ({
    type: "button" as const,
    role: "option",
    "aria-selected": isSelected,
    tabIndex: isSelected ? 0 : -1,
    className: isSelected ? "mac-list-row mac-list-row--selected" : "mac-list-row",
    ref: (el: HTMLButtonElement | null) => {
      if (el) rows.current.set(id, el);
      else rows.current.delete(id);
    },
    onClick: () => select(id),
    onFocus: () => select(id),
  });

  return { select, moveByKey, rowProps };
}
