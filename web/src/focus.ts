// Keeping the keyboard's place when the control that has the focus becomes
// disabled. The web engine leaves the focus on the disabled control (or drops
// it to the page), from where Tab reaches nothing: the focus is handed on.

import { useLayoutEffect, useRef, type RefObject } from "react";

const CONTROLS = "button, input, select, textarea, a[href], [tabindex]";

/** Whether Tab can reach the element now. */
function reachable(element: Element): element is HTMLElement {
  return (
    element instanceof HTMLElement &&
    element.tabIndex >= 0 &&
    !element.matches(":disabled") &&
    element.closest("[hidden], [inert]") === null
  );
}

/** The first control of `root` that Tab can reach. */
export function firstControlIn(root: Element | null | undefined): HTMLElement | null {
  if (!root) return null;
  return Array.from(root.querySelectorAll(CONTROLS)).find(reachable) ?? null;
}

/** The reachable control nearest to `from` in the page's order: the next one, else the one before. */
export function nearestControl(from: Element): HTMLElement | null {
  const all = Array.from(from.ownerDocument.querySelectorAll(CONTROLS));
  const at = all.indexOf(from);
  return all.slice(at + 1).find(reachable) ?? all.slice(0, Math.max(at, 0)).reverse().find(reachable) ?? null;
}

/**
 * Hands the focus on when the control behind `ref` becomes disabled while it
 * has it: to `target()` when that names a reachable control, else to the
 * nearest one. The returned handlers go on the control, which so knows it had
 * the focus even where the engine has already moved it to the page.
 */
export function useFocusHandOff(
  ref: RefObject<HTMLElement | null>,
  disabled: boolean,
  target?: () => HTMLElement | null,
) {
  const focused = useRef(false);
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    const active = element.ownerDocument.activeElement;
    if (!disabled) {
      focused.current = active === element;
      return;
    }
    const dropped = active === null || active === element.ownerDocument.body;
    if (active !== element && !(focused.current && dropped)) return;
    focused.current = false;
    const chosen = target?.();
    (chosen && reachable(chosen) ? chosen : nearestControl(element))?.focus();
    // Only a change of `disabled` matters; the target is read at that moment.
  }, [disabled]);
  // An engine that drops the focus as it applies the disabled state does so
  // while React commits, which hears no blur then: `focused` still holds.
  return {
    onFocus: () => {
      focused.current = true;
    },
    onBlur: () => {
      focused.current = false;
    },
  };
}
