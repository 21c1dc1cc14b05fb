// The light or dark appearance of a page: its root element carries
// data-appearance="light" or "dark", which the stylesheet's dark values follow.
// In the app the shell sets it from GTK's theme before the page's scripts run
// (and again when the theme changes); anywhere else (a browser, the preview)
// the page sets it from prefers-color-scheme and follows that.

export function followSystemAppearance(doc: Document, win: Window) {
  const root = doc.documentElement;
  if (root.dataset.appearance === "dark" || root.dataset.appearance === "light") return;
  const query = typeof win.matchMedia === "function" ? win.matchMedia("(prefers-color-scheme: dark)") : null;
  const apply = () => {
    root.dataset.appearance = query?.matches ? "dark" : "light";
  };
  apply();
  query?.addEventListener?.("change", apply);
}
